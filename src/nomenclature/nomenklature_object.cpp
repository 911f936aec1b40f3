/*
 * Holds the state and the database steps that catalogue objects share, and moves objects to and
 * from their compressed stored form. Save and delete helpers follow one path: do the work, commit
 * with CommitRetaining, or pass the exception to FailedWrite, which rolls back before it records
 * the message. Storing goes from WriteTo through an uncompressed buffer to the compressed stream,
 * and loading runs the same way back into ReadFrom.
 */
#include "nomenclature/nomenklature_object.h"

#include <string_view>

#include "nomenclature/catalogue_checks.h"
#include "protocol/errors.h"
#include "protocol/packed_block.h"
#include "runtime/file_helpers.h"

namespace kevrin {

TNomenklatureObject::TNomenklatureObject(TDM* dm) : fdm_(dm) {
  // A virtual call here could not reach an override, as the derived part does not exist yet; a
  // derived class with fields to clear has to call its own Clear in its constructor.
  TNomenklatureObject::Clear();
}

void TNomenklatureObject::Assign(const TNomenklatureObject& source) {
  if (&source == this) return;
  id_ = source.GetID();
  last_error_ = source.last_error_;
}

void TNomenklatureObject::Clear() {
  id_ = -1;
  last_error_.clear();
}

void TNomenklatureObject::ReadFrom(TQvReader& /*reader*/) {
  // This call is virtual, so an override's fields are emptied too before it reads its own values.
  Clear();
}

TDM& TNomenklatureObject::DM() const {
  if (fdm_ == nullptr) throw EAssertionFailed(std::string(kNoDataModuleMessage));
  return *fdm_;
}

bool TNomenklatureObject::FailedWrite(TDM* dm, const std::exception& error) noexcept {
  // A failure to roll back must not hide the error that led to it.
  if (dm != nullptr) dm->RollbackRetainingQuietly();
  try {
    SetLastError(error.what());
  } catch (...) {  // no memory for the text: the failure itself still reports false
  }
  return false;
}

bool TNomenklatureObject::DeleteByProcedure(TDM& dm, const char* procedure, const char* key_param,
                                            int32_t id) {
  try {
    const std::vector<TValue> result =
        dm.ExecProcedure(procedure, {key_param, "ARES"}, {id, TValue()});
    // Index 1 is ARES, the second name passed above. If the result is shorter, at() raises and the
    // catch below rolls back.
    if (CharToBool(result.at(1).AsString())) {
      dm.CommitRetaining();
      return true;
    }
    dm.RollbackRetaining();
    SetLastError("Записът " + std::to_string(id) +
                 " не е изтрит: базата данни отказа изтриването (" + procedure + ").");
    return false;
  } catch (const std::exception& e) {
    return FailedWrite(&dm, e);
  }
}

bool TNomenklatureObject::SaveRow(const char* table, const char* generator,
                                  TExistenceErrors existence_errors,
                                  const std::function<void(TDM& dm, bool update)>& write) {
  const bool update = CheckReason() == ncrUpdate;
  auto write_row = [&](TDM& dm, bool exists) {
    // Goes on only for an update of an existing row or an insert of a missing one. In the other
    // two cases nothing is written or committed, and SaveRow still returns true.
    if (update != exists) return;
    if (!update && GetID() == -1) SetID(dm.NextGeneratorValue(generator));
    write(dm, update);
    dm.CommitRetaining();
  };
  // Here DM() and the existence query stand outside the try, so their errors reach the caller;
  // only errors of the write itself become false.
  if (existence_errors == TExistenceErrors::kRaised) {
    TDM& dm = DM();
    const bool exists = RecordExists(dm, table, GetID());
    try {
      write_row(dm, exists);
      return true;
    } catch (const std::exception& e) {
      return FailedWrite(&dm, e);
    }
  }
  try {
    TDM& dm = DM();
    write_row(dm, RecordExists(dm, table, GetID()));
    return true;
  } catch (const std::exception& e) {
    return FailedWrite(DataModule(), e);
  }
}

void SaveToStream(const TNomenklatureObject& object, TMemoryStream& stream) {
  TMemoryStream values;
  TQvBinWriter writer(&values);
  object.WriteTo(writer);
  CompressStream(values, stream);
}

void SaveToFile(const TNomenklatureObject& object, const std::string& path) {
  TMemoryStream stored;
  SaveToStream(object, stored);
  const auto& bytes = stored.Bytes();
  ReplaceRegularFile(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0644);
}

void LoadFromStream(TNomenklatureObject& object, TMemoryStream& stream) {
  TMemoryStream values;
  // Decompression comes before ReadFrom, so damaged compressed data raises while the object still
  // has its old values. An error inside ReadFrom leaves it cleared or partly filled.
  DecompressStream(stream, values);
  values.SetPosition(0);
  TQvBinReader reader(&values);
  object.ReadFrom(reader);
}

}  // namespace kevrin
