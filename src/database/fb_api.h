#pragma once

// A thin RAII layer over the Firebird client's C API. Text handed to this layer is already
// in the connection's character set (Windows-1251); values of string parameters and fields
// are UTF-8 and converted here.
//
// Internal to src/database: the client's C types stop here. Only the .cpp files of this
// folder and its internal db_session.h include this file (scripts/check-layers holds them to
// it), so no header another folder includes reaches <ibase.h>; other folders use TDM and
// TQuery (data_module.h, query.h). Tests that set up databases include it directly.

#include <ibase.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/column_info.h"
#include "database/database_error.h"
#include "database/db_value.h"

namespace kevrin {

namespace fb {

// Raises EDatabaseError when the status vector holds an error.
void Check(const ISC_STATUS* status);

struct TConnectParams {
  // "host:path": the server over TCP; a path beginning with "/": the engine in-process.
  std::string database;
  std::string user;
  std::string password;
  std::string charset = "WIN1251";
  // Bounds the network connect to a server, in seconds (0: the client's own default).
  uint32_t connect_timeout_seconds = 0;
  // How long a statement of a waiting transaction of this attachment waits for a row (or
  // table) lock another transaction holds before it fails with the server's lock time-out
  // error (0: without end).
  uint32_t lock_timeout_seconds = 0;
};

// One attachment to a database. Detaches on destruction, never throws there.
class TAttachment {
 public:
  TAttachment() = default;
  ~TAttachment();
  TAttachment(const TAttachment&) = delete;
  TAttachment& operator=(const TAttachment&) = delete;

  void Attach(const TConnectParams& params);
  // Creates the database file (dialect 3, the given default character set) and attaches.
  void Create(const TConnectParams& params, std::string_view default_charset, int page_size = 8192);
  void Detach();
  bool Connected() const { return handle_ != 0; }
  isc_db_handle* Handle() { return &handle_; }
  // The lock time-out of the last Attach or Create (seconds, 0: without end).
  uint32_t LockTimeoutSeconds() const { return lock_timeout_seconds_; }
  // From any thread: the call the attachment's thread waits in now (a statement waiting for
  // a locked row included) ends with the server's "operation was cancelled" error; when no
  // call runs, the next one does. Returns whether the request reached the attachment.
  bool Cancel();
  // The owner's thread: withdraws a cancel that found no call running.
  void ClearCancel();

 private:
  // Guards handle_ against Cancel from another thread; the owner's calls read it freely.
  std::mutex handle_mutex_;
  isc_db_handle handle_ = 0;
  uint32_t lock_timeout_seconds_ = 0;
};

enum class TTransactionKind {
  kReadCommittedWait,      // read committed, record versions, wait, read-write
  kReadCommittedReadOnly,  // read committed, record versions, read-only
  kSnapshotWait,           // snapshot (concurrency), wait, read-write
  kSnapshotReadOnly        // snapshot (concurrency), read-only
};

// One transaction. Rolls back on destruction when still active, never throws there.
class TTransaction {
 public:
  TTransaction() = default;
  ~TTransaction();
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;

  void Start(TAttachment& db, TTransactionKind kind = TTransactionKind::kReadCommittedWait);
  void Commit();
  void Rollback();
  void CommitRetaining();
  void RollbackRetaining();
  bool Active() const { return handle_ != 0; }
  // The kind of the last Start (retaining commits and rollbacks keep it).
  TTransactionKind Kind() const { return kind_; }
  isc_tr_handle* Handle() { return &handle_; }
  // Forgets the handle without a call to the server (after its attachment was lost).
  void Abandon() { handle_ = 0; }

 private:
  isc_tr_handle handle_ = 0;
  TTransactionKind kind_ = TTransactionKind::kReadCommittedWait;
};

using kevrin::TColumnInfo;

// The memory of one XSQLDA with a buffer per variable.
class TSqlDescriptor {
 public:
  TSqlDescriptor();
  ~TSqlDescriptor();
  TSqlDescriptor(const TSqlDescriptor&) = delete;
  TSqlDescriptor& operator=(const TSqlDescriptor&) = delete;

  void Resize(int count);
  XSQLDA* Get() { return da_; }
  int Count() const { return da_->sqld; }
  XSQLVAR& Var(int i) { return da_->sqlvar[i]; }
  // Allocates buffers that fit the described types.
  void AllocateBuffers();
  // Points variable i at `bytes`, owned by this descriptor.
  void SetData(int i, std::string bytes, short sql_type, short sub_type, short scale);
  void SetNull(int i, short sql_type);

 private:
  XSQLDA* da_ = nullptr;
  std::vector<std::string> buffers_;
  std::vector<short> indicators_;
};

enum class TStatementType { kSelect, kInsert, kUpdate, kDelete, kDdl, kExecProcedure, kOther };

// One prepared statement on an attachment. Frees itself on destruction, never throws there.
class TStatement {
 public:
  explicit TStatement(TAttachment& db);
  ~TStatement();
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  // `sql` is in the connection's character set; "?" marks the parameters.
  void Prepare(TTransaction& tr, std::string_view sql);
  bool Prepared() const { return prepared_; }
  TStatementType Type() const { return type_; }

  int InputCount() const { return static_cast<int>(inputs_.size()); }
  int OutputCount() const { return static_cast<int>(outputs_.size()); }
  const TColumnInfo& Output(int i) const { return outputs_[i]; }

  // Binds input i; strings go to the server in Windows-1251, blobs are written in `tr`.
  void Bind(int i, const TValue& value, TTransaction& tr);

  // Executes; a select opens its cursor; an executed procedure's outputs become the row.
  void Execute(TTransaction& tr);
  // Next row of an open cursor; false at the end (the cursor is then closed).
  bool Fetch();
  // The current row's value of column i (blobs are read in `tr`).
  TValue Value(int i, TTransaction& tr);
  void CloseCursor();
  // Rows inserted, updated and deleted by the last execution.
  int64_t RowsAffected();
  // The access plan the server chose for the prepared statement ("PLAN ..."; lines
  // separated by "\n", leading blank lines removed).
  std::string Plan();
  // The current row's column i as the client delivered it (type, scale, null indicator,
  // data in the connection's character set), for readers that format values themselves.
  const XSQLVAR& OutputVar(int i);
  // The bytes of the current row's blob column i, unconverted (text blobs stay in the
  // connection's character set); read in `tr`.
  std::string BlobBytes(int i, TTransaction& tr);
  // Forgets the handle without a call: the attachment it belonged to is gone, and its
  // number may already name another statement.
  void Abandon() {
    handle_ = 0;
    prepared_ = false;
    cursor_open_ = false;
  }

 private:
  void Describe();

  TAttachment& db_;
  isc_stmt_handle handle_ = 0;
  bool prepared_ = false;
  bool cursor_open_ = false;
  bool singleton_pending_ = false;
  TStatementType type_ = TStatementType::kOther;
  TSqlDescriptor in_;
  TSqlDescriptor out_;
  std::vector<TColumnInfo> inputs_;
  std::vector<TColumnInfo> outputs_;
};

// Executes one statement without parameters and without a result.
void ExecuteImmediate(TAttachment& db, TTransaction& tr, std::string_view sql);

}  // namespace fb
}  // namespace kevrin
