/*
 * Applies producer records to the PRODUCER table. The field table ties each column to its member,
 * and SaveRow decides whether a row is written at all, draws a missing key and commits; this class
 * only supplies the statement to run. A deletion is left to a stored procedure whose answer
 * decides between commit and rollback.
 */
#include "nomenclature/producer.h"

namespace kevrin {

namespace {
constexpr const char* kTable = "PRODUCER";
}  // namespace

// Parameters are bound by name, so their order need not follow the field table: IS_ACTIVE is
// second there and sixth here. A new column needs a row in Fields() and a place in both
// statements.
const TSqlStatement TProducer::kInsertStatement{
    "INSERT INTO PRODUCER (ID, NAME, ADDRESS, TEL, EMAIL, IS_ACTIVE, TAX_NO, BULSTAT, "
    "BANK_NAME, BANK_ACCOUNT, BANK_CODE, IBAN_BANK_CODE, IBAN_BANK_ACCOUNT, IBAN_VAT_ACCOUNT, "
    "VAT_ID) VALUES (:ID, :NAME, :ADDRESS, :TEL, :EMAIL, :IS_ACTIVE, :TAX_NO, :BULSTAT, "
    ":BANK_NAME, :BANK_ACCOUNT, :BANK_CODE, :IBAN_BANK_CODE, :IBAN_BANK_ACCOUNT, "
    ":IBAN_VAT_ACCOUNT, :VAT_ID)"};
const TSqlStatement TProducer::kUpdateStatement{
    "UPDATE PRODUCER SET NAME = :NAME, IS_ACTIVE = :IS_ACTIVE, ADDRESS = :ADDRESS, TEL = :TEL, "
    "EMAIL = :EMAIL, TAX_NO = :TAX_NO, BULSTAT = :BULSTAT, BANK_NAME = :BANK_NAME, "
    "BANK_ACCOUNT = :BANK_ACCOUNT, BANK_CODE = :BANK_CODE, IBAN_BANK_CODE = :IBAN_BANK_CODE, "
    "IBAN_BANK_ACCOUNT = :IBAN_BANK_ACCOUNT, IBAN_VAT_ACCOUNT = :IBAN_VAT_ACCOUNT, "
    "VAT_ID = :VAT_ID WHERE ID = :ID"};

// The rows stand in stored-form order.
const TFieldTable<TProducer>& TProducer::Fields() {
  using F = TFieldRow<TProducer>;
  using P = TProducer;
  // Built once, on the first call, and shared by all producers. Moving a row changes the stored
  // form, so data written earlier would no longer read back correctly. KeepOnClear exempts
  // IS_ACTIVE from Clear, and modified_ is the flag the setters raise on a change.
  static const TFieldTable<TProducer> kFields(
      {
          F::Key(),
          F::Column("IS_ACTIVE", &P::is_active_).KeepOnClear(),
          F::Column("NAME", &P::prod_name_),
          F::Column("ADDRESS", &P::address_),
          F::Column("TEL", &P::tel_),
          F::Column("EMAIL", &P::email_),
          F::Column("TAX_NO", &P::tax_no_),
          F::Column("BULSTAT", &P::bulstat_),
          F::Column("BANK_NAME", &P::bank_name_),
          F::Column("BANK_ACCOUNT", &P::bank_account_),
          F::Column("BANK_CODE", &P::bank_code_),
          F::Column("IBAN_BANK_CODE", &P::iban_bank_code_),
          F::Column("IBAN_BANK_ACCOUNT", &P::iban_bank_account_),
          F::Column("IBAN_VAT_ACCOUNT", &P::iban_vat_account_),
          F::Column("VAT_ID", &P::vat_id_),
      },
      {kInsertStatement, kUpdateStatement}, &P::modified_);
  return kFields;
}

TProducer::TProducer(TDM* dm) : TCatalogueObject(dm) {
  TProducer::Clear();
  // A new producer starts out with no changes to report.
  modified_ = false;
}

bool TProducer::Save() {
  // SaveRow has already set a drawn key when it calls the lambda, so :ID can be taken from the
  // object. With kCaught, a failed existence query also returns false instead of raising.
  return SaveRow(kTable, "PRODUCER_ID", TExistenceErrors::kCaught, [this](TDM& dm, bool update) {
    Fields().Exec(dm, *this, update ? kUpdateStatement : kInsertStatement);
  });
}

bool TProducer::CanDelete(int32_t id) {
  return !DM().QueryHasRows("SELECT FIRST 1 ID FROM ARTICLE WHERE PRODUCER_ID = " +
                            std::to_string(id));
}

bool TProducer::Delete(TDM& dm, int32_t id) {
  // PRODUCER_ID is the procedure's input parameter here; in Save the same name is the key
  // generator.
  return DeleteByProcedure(dm, "SP_DELETE_PRODUCER", "PRODUCER_ID", id);
}

}  // namespace kevrin
