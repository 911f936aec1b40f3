#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/data_module.h"
#include "protocol/memory_stream.h"
#include "protocol/message_catalogue.h"
#include "protocol/value_stream.h"

namespace kevrin {

// The text of the error raised when an object without a data module touches the database.
inline constexpr std::string_view kNoDataModuleMessage =
    "TNomenklatureObject.FDM not assigned! Check constructor parameters!";

// One record of the shared catalogue (or an SQL data pack of the central server), applied
// to the pharmacy database through one interface and carried in one stored form.
//
// An object never owns its data module. Save and Delete end their own database work with
// CommitRetaining or RollbackRetaining and report a failed write by their result, with the
// reason in LastError; CanDelete raises database errors to the caller.
class TNomenklatureObject {
 public:
  // Construction leaves the object cleared (ID -1, empty LastError) with CheckReason
  // ncrInsert. `dm` may be null; the first database access then raises.
  explicit TNomenklatureObject(TDM* dm);
  virtual ~TNomenklatureObject() = default;
  TNomenklatureObject(const TNomenklatureObject&) = delete;
  TNomenklatureObject& operator=(const TNomenklatureObject&) = delete;

  // The class name the type registry and the protocol know the object by.
  virtual const char* ClassName() const { return "TNomenklatureObject"; }

  // Copies ID and LastError. Overrides check the source's class and copy their own part.
  virtual void Assign(const TNomenklatureObject& source);

  virtual void SetID(int32_t value) { id_ = value; }
  virtual int32_t GetID() const { return id_; }
  int32_t ID() const { return GetID(); }

  // ID := -1, LastError := empty; overrides clear their own fields and call this.
  virtual void Clear();

  // Applies the object to the pharmacy database according to CheckReason (insert for
  // ncrInsert, update for ncrUpdate, each class's own rule). Commits (retaining) and returns
  // true on success; on a failed write rolls back (retaining), keeps the message in
  // LastError and returns false.
  virtual bool Save() = 0;
  // True when nothing in the pharmacy database refers to the record with key `id`.
  virtual bool CanDelete(int32_t id) = 0;
  // Deletes the record with key `id` through `dm`; commits on success, rolls back
  // otherwise; returns success.
  virtual bool Delete(TDM& dm, int32_t id) = 0;

  // Clears the object; overrides then read their fields in exactly the order WriteTo
  // writes them.
  virtual void ReadFrom(TQvReader& reader);
  // Writes the object's fields; the base part writes nothing.
  virtual void WriteTo(TQvWriter& writer) const = 0;

  TNomCheckReason CheckReason() const { return check_reason_; }
  void SetCheckReason(TNomCheckReason reason) { check_reason_ = reason; }
  const std::string& LastError() const { return last_error_; }
  void SetLastError(std::string message) { last_error_ = std::move(message); }

  // The data module given to the constructor; raises EAssertionFailed with
  // kNoDataModuleMessage when there is none.
  TDM& DM() const;
  TDM* DataModule() const { return fdm_; }

 protected:
  // The end of a failed write: rolls `dm` back (quietly), keeps the error's message in
  // LastError and returns false.
  bool FailedWrite(TDM* dm, const std::exception& error) noexcept;
  // Runs the deleting procedure `procedure` with input `key_param` = `id` and output ARES
  // on `dm`: "T" commits (retaining) and answers true; anything else rolls back and answers
  // false with the refusal in LastError; an error rolls back, goes to LastError and answers
  // false.
  bool DeleteByProcedure(TDM& dm, const char* procedure, const char* key_param, int32_t id);

  // Whether an error of SaveRow's existence query leaves Save as an error.
  enum class TExistenceErrors { kCaught, kRaised };
  // The catalogue's usual save of one row of `table` (key ID): an update (CheckReason
  // ncrUpdate) of a record unknown locally and an insert of one that exists are skipped
  // (true); an insert draws a key from `generator` when ID is -1; then `write(dm, update)`
  // runs the statement and the work is committed (retaining). A failure rolls back and
  // returns false with the message in LastError; so does an error of the existence query
  // unless `existence_errors` is kRaised.
  bool SaveRow(const char* table, const char* generator, TExistenceErrors existence_errors,
               const std::function<void(TDM& dm, bool update)>& write);

 private:
  TDM* fdm_;
  TNomCheckReason check_reason_ = ncrInsert;
  std::string last_error_;
  int32_t id_ = -1;
};

// The stored form: a 4-byte little-endian length L of the object's value stream, then one
// zlib stream (level 9) holding exactly those L bytes.

// Writes the stored form of `object` at `stream`'s position.
void SaveToStream(const TNomenklatureObject& object, TMemoryStream& stream);
// Makes the stored form the content of `path` (mode 0644), a file in a folder another user
// may write: written beside it and renamed into place, never through what stands there
// (ReplaceRegularFile). Raises kevrin::Exception naming the file when it cannot be
// written, also when something other than a regular file holds its name.
void SaveToFile(const TNomenklatureObject& object, const std::string& path);
// Reads the stored form at `stream`'s position into `object` (which is cleared first).
// Short input, damaged compressed data, a length that does not match the content, or a value
// of an unexpected kind raise (EReadError and its kinds).
void LoadFromStream(TNomenklatureObject& object, TMemoryStream& stream);

}  // namespace kevrin
