/*
 * Applies measure name records to the MEASURE_NAME table, with one field table describing the
 * columns, the stored form and both statements. Save picks its statement from CheckReason, skips
 * an update when the existence query finds no record, and commits after the write. A
 * std::exception raised on the way ends in FailedWrite, which rolls back and keeps the message.
 */
#include "nomenclature/measure_name.h"

#include "nomenclature/catalogue_checks.h"

namespace kevrin {

namespace {
constexpr const char* kTable = "MEASURE_NAME";
}  // namespace

const TSqlStatement TMeasureName::kInsertStatement{
    "INSERT INTO MEASURE_NAME (ID, NAME, SHORT_NAME) VALUES (:ID, :NAME, :SHORT_NAME)"};
const TSqlStatement TMeasureName::kUpdateStatement{
    "UPDATE MEASURE_NAME SET NAME = :NAME, SHORT_NAME = :SHORT_NAME WHERE ID = :ID"};

const TFieldTable<TMeasureName>& TMeasureName::Fields() {
  using F = TFieldRow<TMeasureName>;
  static const TFieldTable<TMeasureName> kFields(
      {
          F::Key(),
          F::Column("NAME", &TMeasureName::name_),
          F::Column("SHORT_NAME", &TMeasureName::short_name_),
      },
      {kInsertStatement, kUpdateStatement});
  return kFields;
}

TMeasureName::TMeasureName(TDM* dm) : TCatalogueObject(dm) {
  TMeasureName::Clear();
}

void TMeasureName::Assign(const TNomenklatureObject& source) {
  AssignFields(source);
}

bool TMeasureName::Save() {
  // The try also covers DM() and the existence query, so a null data module gives false as well;
  // FailedWrite then receives nullptr and skips the rollback.
  try {
    TDM& dm = DM();
    const bool exists = RecordExists(dm, kTable, ID());
    if (CheckReason() == ncrUpdate && !exists) return true;
    if (CheckReason() == ncrInsert) {
      if (ID() == -1) SetID(dm.NextGeneratorValue("MEASURE_NAME_ID"));
      try {
        Fields().Exec(dm, *this, kInsertStatement);
      } catch (...) {
        // With -1 back in place the next insert draws a new key. The rethrow leaves the rollback
        // and the message to the outer catch.
        SetID(-1);
        throw;
      }
    } else {
      Fields().Exec(dm, *this, kUpdateStatement);
    }
    dm.CommitRetaining();
    return true;
  } catch (const std::exception& e) {
    return FailedWrite(DataModule(), e);
  }
}

bool TMeasureName::CanDelete(int32_t id) {
  // One referring MEASURE row is enough to refuse, hence FIRST 1.
  return !DM().QueryHasRows("SELECT FIRST 1 ID FROM MEASURE WHERE MEASURE_NAME_ID = " +
                            std::to_string(id));
}

bool TMeasureName::Delete(TDM& dm, int32_t id) {
  return DeleteByProcedure(dm, "SP_DELETE_MEASURE_NAME", "AID", id);
}

}  // namespace kevrin
