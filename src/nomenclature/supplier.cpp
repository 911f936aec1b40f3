#include "nomenclature/supplier.h"

#include "nomenclature/catalogue_checks.h"

namespace kevrin {

namespace {
constexpr const char* kTable = "SUPPLIER";
}  // namespace

const TSqlStatement TSupplier::kInsertStatement{
    "INSERT INTO SUPPLIER (ID, STICKER, NAME, DISCOUNT_METHOD, ADDRESS, TEL, "
    "IS_TAX_REGISTERED, TAX_NO, BULSTAT, BANK_NAME, BANK_ACCOUNT, BRANCH_NO, BANK_ADDRESS, "
    "BANK_CODE, PHARMACY_CODE, IBAN_BANK_CODE, IBAN_VAT_ACCOUNT, IBAN_BANK_ACCOUNT, VAT_ID, "
    "EMAIL, IS_NZOK_SUPPLIER) VALUES (:ID, :STICKER, :NAME, :DISCOUNT_METHOD, :ADDRESS, :TEL, "
    ":IS_TAX_REGISTERED, :TAX_NO, :BULSTAT, :BANK_NAME, :BANK_ACCOUNT, :BRANCH_NO, "
    ":BANK_ADDRESS, :BANK_CODE, :PHARMACY_CODE, :IBAN_BANK_CODE, :IBAN_VAT_ACCOUNT, "
    ":IBAN_BANK_ACCOUNT, :VAT_ID, :EMAIL, :IS_NZOK_SUPPLIER)"};
// Everything but PHARMACY_CODE, which only the INSERT writes.
const TSqlStatement TSupplier::kUpdateStatement{
    "UPDATE SUPPLIER SET STICKER = :STICKER, NAME = :NAME, DISCOUNT_METHOD = :DISCOUNT_METHOD, "
    "ADDRESS = :ADDRESS, TEL = :TEL, IS_TAX_REGISTERED = :IS_TAX_REGISTERED, TAX_NO = :TAX_NO, "
    "BULSTAT = :BULSTAT, BANK_NAME = :BANK_NAME, BANK_ACCOUNT = :BANK_ACCOUNT, "
    "BRANCH_NO = :BRANCH_NO, BANK_ADDRESS = :BANK_ADDRESS, BANK_CODE = :BANK_CODE, "
    "IBAN_BANK_CODE = :IBAN_BANK_CODE, IBAN_VAT_ACCOUNT = :IBAN_VAT_ACCOUNT, "
    "IBAN_BANK_ACCOUNT = :IBAN_BANK_ACCOUNT, VAT_ID = :VAT_ID, EMAIL = :EMAIL, "
    "IS_NZOK_SUPPLIER = :IS_NZOK_SUPPLIER WHERE ID = :ID"};

// The rows stand in stored-form order, which ends with Modified.
const TFieldTable<TSupplier>& TSupplier::Fields() {
  using F = TFieldRow<TSupplier>;
  using S = TSupplier;
  static const TFieldTable<TSupplier> kFields(
      {
          F::Key(),
          F::Column("STICKER", &S::sticker_),
          F::Column("NAME", &S::name_),
          F::Column("DISCOUNT_METHOD", &S::discount_method_, 0),
          F::Column("ADDRESS", &S::address_),
          F::Column("TEL", &S::tel_),
          F::Column("TAX_NO", &S::tax_no_),
          F::Column("BULSTAT", &S::bulstat_),
          F::Column("BANK_NAME", &S::bank_name_),
          F::Column("BANK_ACCOUNT", &S::bank_account_),
          F::Column("BRANCH_NO", &S::branch_no_),
          F::Column("BANK_ADDRESS", &S::bank_address_),
          F::Column("BANK_CODE", &S::bank_code_),
          F::Column("IS_TAX_REGISTERED", &S::is_tax_registered_, true).Direct(),
          F::Column("PHARMACY_CODE", &S::pharmacy_code_, -1),
          F::Column("IBAN_BANK_CODE", &S::iban_bank_code_),
          F::Column("IBAN_BANK_ACCOUNT", &S::iban_bank_account_),
          F::Column("IBAN_VAT_ACCOUNT", &S::iban_vat_account_),
          F::Column("VAT_ID", &S::vat_id_),
          F::Column("EMAIL", &S::email_),
          F::Column("IS_NZOK_SUPPLIER", &S::is_nzok_supplier_, false).Direct(),
          F::Member(&S::modified_).KeepOnClear(),
      },
      {kInsertStatement, kUpdateStatement}, &S::modified_);
  return kFields;
}

TSupplier::TSupplier(TDM* dm) : TCatalogueObject(dm) {
  TSupplier::Clear();
  modified_ = false;
}

bool TSupplier::Save() {
  return SaveRow(kTable, "SUPPLIER_ID", TExistenceErrors::kCaught, [this](TDM& dm, bool update) {
    Fields().Exec(dm, *this, update ? kUpdateStatement : kInsertStatement);
  });
}

bool TSupplier::CanDelete(int32_t id) {
  const std::string key = std::to_string(id);
  return NothingRefersTo(
      DM(), "SELECT CASE WHEN EXISTS (SELECT FIRST 1 ID FROM DELIVERY WHERE SUPPLIER_ID = " + key +
                ") OR EXISTS (SELECT FIRST 1 ID FROM DELIVERY_ORDER WHERE SUPPLIER_ID = " + key +
                ") OR EXISTS (SELECT FIRST 1 ID FROM INVENTORY_TEMP WHERE SUPPLIER_ID = " + key +
                ") THEN 'F' ELSE 'T' END AS RES FROM DUMMY");
}

bool TSupplier::Delete(TDM& dm, int32_t id) {
  return DeleteByProcedure(dm, "SP_DELETE_SUPPLIER", "SUPPLIER_ID", id);
}

}  // namespace kevrin
