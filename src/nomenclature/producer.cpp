#include "nomenclature/producer.h"

namespace kevrin {

namespace {
constexpr const char* kTable = "PRODUCER";
}  // namespace

const TSqlStatement TProducer::kInsertStatement{TSqlVerb::kInsertRow, kTable, kInsert};
const TSqlStatement TProducer::kUpdateStatement{TSqlVerb::kUpdateRow, kTable, kUpdate};

// The rows stand in INSERT order; the stored form and the UPDATE put isActive elsewhere.
const TFieldTable<TProducer>& TProducer::Fields() {
  using F = TFieldRow<TProducer>;
  using P = TProducer;
  static const TFieldTable<TProducer> table(
      {
          F::Key().Stored(0),
          F::Column("NAME", &P::prod_name_).Stored(2).At(kUpdate, 0),
          F::Column("ADDRESS", &P::address_).Stored(3).At(kUpdate, 2),
          F::Column("TEL", &P::tel_).Stored(4).At(kUpdate, 3),
          F::Column("EMAIL", &P::email_).Stored(5).At(kUpdate, 4),
          F::Column("IS_ACTIVE", &P::is_active_).KeepOnClear().Stored(1).At(kUpdate, 1),
          F::Column("TAX_NO", &P::tax_no_).Stored(6).At(kUpdate, 5),
          F::Column("BULSTAT", &P::bulstat_).Stored(7).At(kUpdate, 6),
          F::Column("BANK_NAME", &P::bank_name_).Stored(8).At(kUpdate, 7),
          F::Column("BANK_ACCOUNT", &P::bank_account_).Stored(9).At(kUpdate, 8),
          F::Column("BANK_CODE", &P::bank_code_).Stored(10).At(kUpdate, 9),
          F::Column("IBAN_BANK_CODE", &P::iban_bank_code_).Stored(11).At(kUpdate, 10),
          F::Column("IBAN_BANK_ACCOUNT", &P::iban_bank_account_).Stored(12).At(kUpdate, 11),
          F::Column("IBAN_VAT_ACCOUNT", &P::iban_vat_account_).Stored(13).At(kUpdate, 12),
          F::Column("VAT_ID", &P::vat_id_).Stored(14).At(kUpdate, 13),
      },
      &P::modified_);
  return table;
}

TProducer::TProducer(TDM* dm) : TCatalogueObject(dm) {
  TProducer::Clear();
  modified_ = false;
}

bool TProducer::Save() {
  return SaveRow(kTable, "PRODUCER_ID", TExistenceErrors::kCaught, [this](TDM& dm, bool update) {
    Fields().Exec(dm, *this, update ? kUpdateStatement : kInsertStatement);
  });
}

bool TProducer::CanDelete(int32_t id) {
  return !DM().QueryHasRows("SELECT FIRST 1 ID FROM ARTICLE WHERE PRODUCER_ID = " +
                            std::to_string(id));
}

bool TProducer::Delete(TDM& dm, int32_t id) {
  return DeleteByProcedure(dm, "SP_DELETE_PRODUCER", "PRODUCER_ID", id);
}

}  // namespace kevrin
