#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop_flag.h"
#include "database/database_error.h"
#include "database/db_value.h"
#include "database/held_locks_record.h"
#include "database/query.h"
#include "runtime/settings.h"

namespace kevrin {

namespace detail {
struct TDbSession;
class TStatementCanceller;
}  // namespace detail

// The database version held in COMPANY_DATA, compared as four integers in order.
struct TDatabaseVersion {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t release = 0;
  int32_t build = 0;
  friend auto operator<=>(const TDatabaseVersion&, const TDatabaseVersion&) = default;
  std::string ToString() const;
};

// The oldest database version the services work with.
inline constexpr TDatabaseVersion kMinimumDatabaseVersion{2, 3, 32, 0};

// Seams of a data module; every member may stay empty.
struct TDMHooks {
  std::function<void(int attempt)> before_connect_attempt;
  std::function<void(std::chrono::milliseconds)> sleep;  // default: sleeps the thread
  // Where the final connection error goes (the host's error report); without it, stderr.
  std::function<void(const EDatabaseError&)> report_connect_error;
  std::function<void(std::string_view sql)> before_exec_sql;  // each ExecSQL text
  // Each statement the module or one of its queries sends to the server (ExecSQL, query
  // Open and ExecSQL, procedure calls, generator values, catalogue checks), with its text,
  // before it is sent. Raising from it fails that statement with the error raised, as a
  // failure of the server would: fault tests use it to fail the Nth statement.
  std::function<void(std::string_view sql)> before_statement;
  // Each act on the main transaction through StartTransaction, Commit, Rollback,
  // CommitRetaining and RollbackRetaining: "START", "START SNAPSHOT", "COMMIT", "ROLLBACK",
  // "COMMIT RETAINING", "ROLLBACK RETAINING" (calls that find nothing to do report nothing).
  std::function<void(std::string_view step)> on_transaction_step;
  int lock_attempts = 30;
  std::chrono::milliseconds lock_pause{500};
  // A stop of the work that opens the module: once set, no further connection attempt is
  // made and the wait between attempts ends, a wait for a resource lock ends, and a database
  // call under way (a statement waiting for a locked row) is cancelled: it fails with the
  // engine's "operation was cancelled" error, and the module's next calls work again. This
  // holds for the engine in the process; a server over TCP (Firebird 3) does not end the
  // wait on the cancel, and the lock time-out ends it. Empty: the
  // calling thread's CurrentStopFlag().
  const TStopFlag* stop = nullptr;
  // Bounds the network connect of each attempt to a server (0: the client's default).
  std::chrono::seconds connect_timeout{0};
  // How long a statement waits for a row another transaction keeps locked before it fails
  // with the server's lock time-out error (0: without end). A row the pharmacy application
  // keeps locked (an open edit) must not hold the thread that waits for it, and with it
  // every service's timer, for as long as the edit lasts. 30 s is twice the 15 s a resource
  // lock is waited for: ample for a short transaction of another program to end, while an
  // edit left open fails the statement with a clear error (the central server offers its
  // action again later).
  std::chrono::seconds lock_timeout{30};
  // The process's record of the resource locks it holds (see THeldLocksRecord), or none.
  // With it, every lock the module takes is recorded until its release, and the module,
  // once connected, releases the recorded locks no live module holds (each one logged).
  THeldLocksRecord* held_locks = nullptr;
};

// The data module: one connection to the pharmacy database with one main transaction
// (read committed, record versions, wait) that stays active for the module's life.
// Belongs to the thread that created it. Text is UTF-8; the connection speaks WIN1251.
// Queries, statements and procedure calls never commit: callers end each unit of work
// with CommitRetaining or RollbackRetaining. LockResource and UnlockResource commit
// (retaining) by themselves; Commit, Rollback and a script's COMMIT/ROLLBACK lines end
// the main transaction and need StartTransaction (or a query, which starts it) after.
class TResourceLock;

class TDM {
 public:
  // Connects to DatabaseConnectionString(settings) with the settings' user and password,
  // retrying ConnectToDBMaxTryCount times ConnectToDBAttemptIntervalInSec apart. The
  // creation never fails because of the database: the final error, its message prefixed
  // with "Грешка при свързване с базата данни: <connection string> !" and CR, goes to
  // the error report and the module stays unconnected.
  explicit TDM(const TSettingsValues& settings, TDMHooks hooks = {});
  // The same with an explicit connection string (a path: the embedded engine; "host:path":
  // the server over TCP).
  TDM(const TSettingsValues& settings, std::string connection_string, TDMHooks hooks = {});
  // Commits and disconnects; never throws.
  ~TDM();
  TDM(const TDM&) = delete;
  TDM& operator=(const TDM&) = delete;

  // Rolls back an active main transaction, closes, opens `connection_string`, starts the
  // main transaction.
  void Connect(const std::string& connection_string);
  // Commits an active main transaction (rolls back when the commit fails) and closes.
  void Disconnect();
  bool Connected() const;
  const std::string& ConnectionString() const { return connection_string_; }
  const TSettingsValues& SettingsValues() const { return settings_; }
  // True when the catalogue has RDB$BACKUP_HISTORY; set by the creation.
  bool HasBackupHistory() const { return has_backup_history_; }
  // The error the creation reported, if it ended unconnected.
  const std::optional<std::string>& ConnectionError() const { return connection_error_; }

  // Main transaction control.
  bool InTransaction() const;
  void StartTransaction();   // when not active
  void Commit();             // when active
  void Rollback();           // when active
  void CommitRetaining();    // when active
  void RollbackRetaining();  // when active
  // Rollback and RollbackRetaining on an error path: a failure of the rollback itself (the
  // connection is gone) is swallowed, so that the error that led to it is the one reported.
  void RollbackQuietly() noexcept;  // when connected and active
  void RollbackRetainingQuietly() noexcept;
  // Ends an active main transaction with a commit and starts it again as a snapshot
  // (concurrency, read-write, wait): from now on every statement and query of the module,
  // the paged exports included, sees the database as it was at this moment plus its own
  // changes. CommitRetaining and RollbackRetaining keep the snapshot; after Commit or
  // Rollback the next start is read committed again.
  void StartSnapshotTransaction();
  // True while the main transaction is active as a snapshot.
  bool InSnapshot() const;
  // The connection and main transaction, for the database layer's own streaming readers.
  detail::TDbSession& Session() { return *session_; }

  // Executes one statement without looking for parameters (":" passes unchanged). On a
  // connected module whose main transaction has ended, starts it first; an unconnected
  // module raises the client's error.
  void ExecSQL(std::string_view sql);
  // A new query on the main transaction, not opened; the caller owns it.
  std::unique_ptr<TQuery> CreateQuery(std::string_view sql);
  // CreateQuery and Open. Opening while unconnected connects once.
  std::unique_ptr<TQuery> OpenQuery(std::string_view sql);
  bool QueryHasRows(std::string_view sql);
  // The first row's values, one per column (null without rows).
  std::vector<TValue> QueryValues(std::string_view sql);
  // Runs a script in interactive-SQL syntax on the main transaction (see SplitScript);
  // its COMMIT and ROLLBACK lines end the main transaction and start it again.
  void RunScript(std::string_view script);

  // The next value of a generator (one request).
  int32_t NextGeneratorValue(std::string_view name);
  // Executes a stored procedure. values[i] belongs to the parameter names[i]: inputs get
  // it, outputs take it as their initial value. Returns, at position i, the value of
  // names[i] after the call (outputs deliver their results). Nothing is committed.
  std::vector<TValue> ExecProcedure(std::string_view name, const std::vector<std::string>& names,
                                    const std::vector<TValue>& values);

  // Takes numbered resource lock `number` through SP_LOCK_RESOURCE, trying up to 30 times
  // 500 ms apart while the thread's pending messages run; commits (retaining) in any case.
  // A stop of the module's work (TDMHooks::stop) ends the wait at once, the lock not
  // obtained. Returns whether the lock was obtained. With a record of held locks, an
  // obtained lock is recorded; when that fails the lock is released again and the error
  // raised.
  bool LockResource(int32_t number);
  // Releases a lock this module obtained and commits (retaining). A lock it does not hold
  // is left alone, so a caller that failed to obtain it cannot release another's lock.
  // The lock leaves the record of held locks before the release is sent.
  void UnlockResource(int32_t number);
  // Commits (retaining) the main transaction's work together with the release of a lock
  // this module obtained: one commit, so nobody who takes the lock afterwards can miss the
  // work. The lock leaves the record of held locks first. When the release or the commit
  // fails, the error is raised and the lock is still this module's (recorded again): the
  // caller rolls back, and its UnlockResource sends the release again on its own. A lock
  // the module does not hold: the work is committed alone.
  void CommitAndUnlockResource(int32_t number);
  // LockResource as a guard that releases the lock when it ends (see TResourceLock): the
  // way the services take a lock, so that no path leaves it held.
  [[nodiscard]] TResourceLock AcquireResourceLock(int32_t number);
  // Told of each LockResource: `taken` true when an attempt finds the lock taken by
  // someone else (once per call, at the first such attempt), then false when the call
  // obtains it.
  void SetLockObserver(std::function<void(int32_t number, bool taken)> observer);

  // The user tables, sorted, read once per module and never refreshed.
  const std::vector<std::string>& TableNames();
  // The user tables read from the catalogue now.
  std::vector<std::string> ReadTableNames();
  bool GeneratorExists(std::string_view name);
  bool IndexExists(std::string_view name);
  bool TriggerExists(std::string_view table, std::string_view trigger);
  bool TableExists(std::string_view name);

  TDatabaseVersion ReadDatabaseVersion();
  // True when the database version is kMinimumDatabaseVersion or later.
  bool CheckDatabaseVersion();

 private:
  struct TProcedureParams {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };

  void Create();
  void ReleaseOrphanedLocks();
  // The release of resource lock `number`, committed (retaining).
  void SendRelease(int32_t number);
  void RequireConnected() const;
  void TransactionStep(std::string_view step);
  bool ExecHasRow(std::string_view sql);
  const TProcedureParams& ProcedureParams(const std::string& name);

  TSettingsValues settings_;
  std::string connection_string_;
  TDMHooks hooks_;
  std::shared_ptr<detail::TDbSession> session_;
  std::unique_ptr<detail::TStatementCanceller> canceller_;  // while a stop listener is attached
  bool has_backup_history_ = false;
  std::optional<std::string> connection_error_;
  std::optional<std::vector<std::string>> table_names_;
  std::unique_ptr<TQuery> generator_query_;
  std::string generator_query_name_;
  std::map<std::string, TProcedureParams> procedures_;
  std::set<int32_t> held_locks_;
  std::function<void(int32_t number, bool taken)> lock_observer_;
  int stop_listener_ = 0;
};

// A numbered resource lock taken through TDM::AcquireResourceLock, held until Release or
// CommitAndRelease, or until the guard ends: its destructor releases a lock still held
// (TDM::UnlockResource) and swallows an error of that release, which leaves the lock in
// the record of held locks for a later module to release. A lock that was not obtained is
// never released. Belongs to the module's thread; must not outlive the module.
class TResourceLock {
 public:
  TResourceLock() = default;  // holds nothing
  ~TResourceLock();
  TResourceLock(TResourceLock&& other) noexcept;
  TResourceLock& operator=(TResourceLock&& other) noexcept;
  TResourceLock(const TResourceLock&) = delete;
  TResourceLock& operator=(const TResourceLock&) = delete;

  // Whether the lock was obtained and is not released yet.
  bool Held() const { return held_; }
  int32_t Number() const { return number_; }
  // Commits the module's work together with the lock's release
  // (TDM::CommitAndUnlockResource; a lock not obtained: the work alone). Raises when the
  // release or the commit fails; the lock is then still held, and the destructor sends
  // the release again.
  void CommitAndRelease();
  // Releases the lock now (TDM::UnlockResource), raising an error of the release; the lock
  // is then still held as above.
  void Release();

 private:
  friend class TDM;
  TResourceLock(TDM& dm, int32_t number, bool held) : dm_(&dm), number_(number), held_(held) {}
  void ReleaseQuietly() noexcept;

  TDM* dm_ = nullptr;
  int32_t number_ = 0;
  bool held_ = false;
};

// The module's main transaction as a snapshot for this object's lifetime (see
// TDM::StartSnapshotTransaction). Commit() commits the snapshot's work; the destructor rolls
// back a snapshot that was not committed. Both leave the module with its read-committed
// main transaction active again.
class TSnapshotTransaction {
 public:
  explicit TSnapshotTransaction(TDM& dm);
  ~TSnapshotTransaction();
  TSnapshotTransaction(const TSnapshotTransaction&) = delete;
  TSnapshotTransaction& operator=(const TSnapshotTransaction&) = delete;

  void Commit();
  void Rollback();

 private:
  TDM& dm_;
  bool open_ = true;
};

}  // namespace kevrin
