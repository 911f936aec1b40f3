#include "nomenclature/supplier.h"

#include "nomenclature/catalogue_checks.h"

namespace kevrin {

namespace {
constexpr const char* kTable = "SUPPLIER";
}  // namespace

const TSqlStatement TSupplier::kInsertStatement{TSqlVerb::kInsertRow, kTable, kInsert};
const TSqlStatement TSupplier::kUpdateStatement{TSqlVerb::kUpdateRow, kTable, kUpdate};

// The rows stand in statement order. The stored form carries IsTaxRegistered after
// BankCode, swaps the two IBAN accounts and ends with Modified; PHARMACY_CODE is written only
// by the INSERT.
const TFieldTable<TSupplier>& TSupplier::Fields() {
  using F = TFieldRow<TSupplier>;
  using S = TSupplier;
  static const TFieldTable<TSupplier> table(
      {
          F::Key().Stored(0),
          F::Column("STICKER", &S::sticker_).Stored(1),
          F::Column("NAME", &S::name_).Stored(2),
          F::Column("DISCOUNT_METHOD", &S::discount_method_, 0).Stored(3),
          F::Column("ADDRESS", &S::address_).Stored(4),
          F::Column("TEL", &S::tel_).Stored(5),
          F::Column("IS_TAX_REGISTERED", &S::is_tax_registered_, true).Direct().Stored(13),
          F::Column("TAX_NO", &S::tax_no_).Stored(6),
          F::Column("BULSTAT", &S::bulstat_).Stored(7),
          F::Column("BANK_NAME", &S::bank_name_).Stored(8),
          F::Column("BANK_ACCOUNT", &S::bank_account_).Stored(9),
          F::Column("BRANCH_NO", &S::branch_no_).Stored(10),
          F::Column("BANK_ADDRESS", &S::bank_address_).Stored(11),
          F::Column("BANK_CODE", &S::bank_code_).Stored(12),
          F::Column("PHARMACY_CODE", &S::pharmacy_code_, -1).In(kInsert).Stored(14),
          F::Column("IBAN_BANK_CODE", &S::iban_bank_code_).Stored(15),
          F::Column("IBAN_VAT_ACCOUNT", &S::iban_vat_account_).Stored(17),
          F::Column("IBAN_BANK_ACCOUNT", &S::iban_bank_account_).Stored(16),
          F::Column("VAT_ID", &S::vat_id_).Stored(18),
          F::Column("EMAIL", &S::email_).Stored(19),
          F::Column("IS_NZOK_SUPPLIER", &S::is_nzok_supplier_, false).Direct().Stored(20),
          F::Member(&S::modified_).KeepOnClear().Stored(21),
      },
      &S::modified_);
  return table;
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
