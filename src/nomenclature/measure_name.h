#pragma once

#include <string>

#include "nomenclature/catalogue_object.h"

namespace kevrin {

// A measure name (table MEASURE_NAME). Properties are stored directly. Fields() has the
// columns, the stored form and the statements.
class TMeasureName : public TCatalogueObject<TMeasureName> {
 public:
  explicit TMeasureName(TDM* dm);
  const char* ClassName() const override { return "TMeasureName"; }

  // The source must be a TMeasureName, else kevrin::Exception
  // "Invalid assign operation on TMeasureName".
  void Assign(const TNomenklatureObject& source) override;
  // ncrInsert inserts whether or not the key exists (drawing one from MEASURE_NAME_ID when
  // ID is -1); a failed insert sets ID back to -1. ncrUpdate of an unknown record is skipped
  // (true); any other reason updates. Never raises: failures roll back and return false
  // with the message in LastError.
  bool Save() override;
  bool CanDelete(int32_t id) override;
  // SP_DELETE_MEASURE_NAME(AID): true when it answers "T". An error's message goes to
  // LastError.
  bool Delete(TDM& dm, int32_t id) override;

  const std::string& ANAME() const { return name_; }
  void SetANAME(std::string value) { name_ = std::move(value); }
  const std::string& SHORT_NAME() const { return short_name_; }
  void SetSHORT_NAME(std::string value) { short_name_ = std::move(value); }

  // The fields, in stored-form order; the table binds the two statements below by name.
  static const TFieldTable<TMeasureName>& Fields();
  static const TSqlStatement kInsertStatement;
  static const TSqlStatement kUpdateStatement;

 private:
  std::string name_;
  std::string short_name_;
};

}  // namespace kevrin
