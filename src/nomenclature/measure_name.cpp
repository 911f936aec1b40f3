#include "nomenclature/measure_name.h"

namespace kevrin {

TMeasureName::TMeasureName(TDM* dm) : TNomenklatureObject(dm) {
  TMeasureName::Clear();
}

void TMeasureName::Assign(const TNomenklatureObject& source) {
  const auto* other = dynamic_cast<const TMeasureName*>(&source);
  if (other == nullptr) throw Exception("Invalid assign operation on TMeasureName");
  if (other == this) return;
  TNomenklatureObject::Assign(source);
  name_ = other->name_;
  short_name_ = other->short_name_;
}

void TMeasureName::Clear() {
  TNomenklatureObject::Clear();
  name_.clear();
  short_name_.clear();
}

bool TMeasureName::Save() {
  try {
    TDM& dm = DM();
    const bool exists =
        dm.QueryHasRows("SELECT ID FROM MEASURE_NAME WHERE ID = " + std::to_string(ID()));
    if (CheckReason() == ncrUpdate && !exists) return true;
    if (CheckReason() == ncrInsert) {
      if (ID() == -1) SetID(dm.NextGeneratorValue("MEASURE_NAME_ID"));
      try {
        std::unique_ptr<TQuery> q = dm.CreateQuery(
            "INSERT INTO MEASURE_NAME (ID, NAME, SHORT_NAME) VALUES (:ID, :NAME, :SHORT_NAME)");
        q->ParamByName("ID").SetInteger(ID());
        q->ParamByName("NAME").SetString(name_);
        q->ParamByName("SHORT_NAME").SetString(short_name_);
        q->ExecSQL();
      } catch (...) {
        SetID(-1);
        throw;
      }
    } else {
      std::unique_ptr<TQuery> q = dm.CreateQuery(
          "UPDATE MEASURE_NAME SET NAME = :NAME, SHORT_NAME = :SHORT_NAME WHERE ID = :ID");
      q->ParamByName("NAME").SetString(name_);
      q->ParamByName("SHORT_NAME").SetString(short_name_);
      q->ParamByName("ID").SetInteger(ID());
      q->ExecSQL();
    }
    dm.CommitRetaining();
    return true;
  } catch (const std::exception& e) {
    return FailedWrite(DataModule(), e);
  }
}

bool TMeasureName::CanDelete(int32_t id) {
  return !DM().QueryHasRows("SELECT FIRST 1 ID FROM MEASURE WHERE MEASURE_NAME_ID = " +
                            std::to_string(id));
}

bool TMeasureName::Delete(TDM& dm, int32_t id) {
  return DeleteByProcedure(dm, "SP_DELETE_MEASURE_NAME", "AID", id);
}

void TMeasureName::ReadFrom(TQvReader& reader) {
  TNomenklatureObject::ReadFrom(reader);
  SetID(reader.ReadInteger());
  name_ = reader.ReadString();
  short_name_ = reader.ReadString();
}

void TMeasureName::WriteTo(TQvWriter& writer) const {
  writer.WriteInteger(ID());
  writer.WriteString(name_);
  writer.WriteString(short_name_);
}

}  // namespace kevrin
