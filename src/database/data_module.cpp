/*
 * Keeps one Firebird connection with one main transaction and runs statements, scripts, procedure
 * calls and catalogue lookups over it for a single thread. The connection state sits in a session
 * shared with the queries the module hands out. ExecSQL and ExecProcedure start the main
 * transaction when it has ended and leave the commit to their caller, whereas taking or releasing
 * a resource lock commits everything pending. Lock numbers are tracked in the module's own set and
 * in an optional record of the process, so that a lock whose release fails can be released by a
 * later module.
 */
#include "database/data_module.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "base/string_helpers.h"
#include "base/text_encoding.h"
#include "database/db_session.h"
#include "database/fb_api.h"
#include "database/script_runner.h"
#include "database/sql_params.h"
#include "database/statement_canceller.h"
#include "platform/message_pump.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"

namespace kevrin {
namespace {

constexpr std::string_view kBackupHistorySql =
    "SELECT RDB$RELATION_NAME AS TABLE_NAME \r\nFROM RDB$RELATIONS \r\nWHERE RDB$SYSTEM_FLAG = 1 "
    "\r\n  AND RDB$RELATION_NAME = 'RDB$BACKUP_HISTORY'";

// A null RDB$VIEW_BLR leaves out the views, and RDB$SYSTEM_FLAG = 0 leaves out the server's own
// tables.
constexpr std::string_view kTableNamesSql =
    "Select RDB$RELATION_NAME from RDB$RELATIONS  where RDB$VIEW_BLR is NULL and "
    "RDB$SYSTEM_FLAG = 0 ORDER BY RDB$RELATION_NAME";

// The sender of the log lines about resource locks.
constexpr std::string_view kLockSender = "TDM";

// Sorting by type and then by number keeps each group in declared order, so a name's position in
// its list is also its index in the EXECUTE PROCEDURE statement.
constexpr std::string_view kProcedureParamsSql =
    "SELECT RDB$PARAMETER_NAME, RDB$PARAMETER_TYPE FROM RDB$PROCEDURE_PARAMETERS "
    "WHERE RDB$PROCEDURE_NAME = :NAME ORDER BY RDB$PARAMETER_TYPE, RDB$PARAMETER_NUMBER";

}  // namespace

std::string TDatabaseVersion::ToString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release) + "." +
         std::to_string(build);
}

TDM::TDM(const TSettingsValues& settings, TDMHooks hooks)
    : TDM(settings, DatabaseConnectionString(settings), std::move(hooks)) {}

TDM::TDM(const TSettingsValues& settings, std::string connection_string, TDMHooks hooks)
    : settings_(settings),
      connection_string_(std::move(connection_string)),
      hooks_(std::move(hooks)),
      session_(std::make_shared<detail::TDbSession>()) {
  if (hooks_.stop == nullptr) hooks_.stop = CurrentStopFlag();
  session_->params.database = connection_string_;
  session_->params.user = settings_.DataBaseUser;
  session_->params.password = settings_.DataBasePassword;
  // A negative duration is raised to 0 before the cast; -1 s would otherwise turn into 4294967295
  // s.
  session_->params.connect_timeout_seconds =
      static_cast<uint32_t>(std::max<int64_t>(0, hooks_.connect_timeout.count()));
  session_->params.lock_timeout_seconds =
      static_cast<uint32_t>(std::max<int64_t>(0, hooks_.lock_timeout.count()));
  session_->before_statement = hooks_.before_statement;
  if (hooks_.stop != nullptr) {
    // A stop ends a database call the module waits in (a row another program keeps locked).
    canceller_ = std::make_unique<detail::TStatementCanceller>(*session_);
    // Attached before Create, so a stop also cancels statements of the creation itself. The
    // destructor calls the flag again to remove the listener, so the flag must outlive the module.
    stop_listener_ =
        hooks_.stop->AddListener([canceller = canceller_.get()] { canceller->CancelRunning(); });
  }
  Create();
}

void TDM::Create() {
  has_backup_history_ = false;
  int attempt = 0;
  while (settings_.ConnectToDBMaxTryCount >= attempt) {
    ++attempt;
    if (hooks_.before_connect_attempt) hooks_.before_connect_attempt(attempt);
    try {
      Connect(connection_string_);
      // A failure of this query counts as a failed attempt, and the next pass connects anew.
      has_backup_history_ = QueryHasRows(kBackupHistorySql);
      connection_error_.reset();
      ReleaseOrphanedLocks();
      return;
    } catch (const EDatabaseError& e) {
      // With ConnectToDBMaxTryCount = 2, failed attempts 1 and 2 go on to the pause; attempt 3
      // meets this test (2 < 3), is reported and ends the loop. The count is thus the number of
      // retries after the first attempt.
      if (settings_.ConnectToDBMaxTryCount < attempt) {
        std::string message =
            "Грешка при свързване с базата данни: " + connection_string_ + " !\r" + e.what();
        connection_error_ = message;
        EDatabaseError reported(message, e.SqlCode(), e.GdsCode());
        try {
          if (hooks_.report_connect_error) {
            hooks_.report_connect_error(reported);
          } else {
            std::fprintf(stderr, "%s\n", message.c_str());
          }
        } catch (...) {
          // A failing report must not make the creation fail.
        }
        return;
      }
      std::chrono::milliseconds pause(int64_t{settings_.ConnectToDBAttemptIntervalInSec} * 1000);
      bool stopped = false;
      // A sleep hook returns nothing about a stop, so the flag is read after it; SleepFor tells by
      // its result.
      if (hooks_.sleep) {
        hooks_.sleep(pause);
        stopped = hooks_.stop != nullptr && hooks_.stop->IsSet();
      } else if (hooks_.stop != nullptr) {
        stopped = hooks_.stop->SleepFor(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
      if (stopped) {
        // The work was asked to stop: the module stays unconnected, and that is no error
        // to report.
        connection_error_ =
            "Грешка при свързване с базата данни: " + connection_string_ + " !\r" + e.what();
        return;
      }
    }
  }
}

// Takes over the recorded locks that no live module holds. Each number enters held_locks_ first
// because UnlockResource ignores a number that is not there. When a release fails the number stays
// in the set, and the destructor hands it back to the record through Abandoned.
void TDM::ReleaseOrphanedLocks() {
  if (hooks_.held_locks == nullptr) return;
  for (int32_t number : hooks_.held_locks->TakeOrphans()) {
    // Nobody else can have taken it: the take committed and the release never did.
    held_locks_.insert(number);
    const std::string lock = "Resource lock " + std::to_string(number);
    try {
      UnlockResource(number);
      WriteLog(kLockSender, lock +
                                ", left taken by this program when it ended or lost the "
                                "database while holding it, is released.");
    } catch (const std::exception& e) {
      // Still recorded: a later module tries again.
      WriteLog(kLockSender, lock + ", left taken by this program, could not be released: " +
                                std::string(e.what()));
    }
  }
}

// The listener goes first because its callback points to the canceller, and the canceller in turn
// refers to the session. The locks are handed over only after Disconnect, so a later module that
// releases them does not meet this module's open transaction.
TDM::~TDM() {
  if (stop_listener_ != 0) hooks_.stop->RemoveListener(stop_listener_);
  canceller_.reset();
  generator_query_.reset();
  try {
    Disconnect();
  } catch (...) {
  }
  // A lock whose release did not commit stays recorded for the next module to release.
  if (hooks_.held_locks != nullptr) {
    for (int32_t number : held_locks_) hooks_.held_locks->Abandoned(number);
  }
  // Queries that outlive the module must not open the connection again.
  session_->params.database.clear();
  session_->closed = true;
}

// The generator query and the cached procedure parameters belong to the connection being left, so
// both are dropped first. Only a copy of the parameters gets the new string; session_->params
// keeps its own.
void TDM::Connect(const std::string& connection_string) {
  generator_query_.reset();
  procedures_.clear();
  fb::TConnectParams p = session_->params;
  p.database = connection_string;
  session_->Connect(p);
}

// Pending work is committed, so a caller that wants it dropped rolls back first. A database error
// of the commit is swallowed, since it must not keep the connection from being closed.
void TDM::Disconnect() {
  generator_query_.reset();
  if (session_->main.Active()) {
    try {
      session_->main.Commit();
    } catch (const EDatabaseError&) {
      session_->RollbackOrAbandon();
    }
  }
  session_->db.Detach();
}

bool TDM::Connected() const {
  return session_->db.Connected();
}

bool TDM::InTransaction() const {
  return session_->main.Active();
}

void TDM::RequireConnected() const {
  if (!session_->db.Connected()) {
    throw EDatabaseError("invalid database handle (no active connection)");
  }
}

// Runs before the act itself, so a hook that throws keeps the act from being sent and leaves the
// transaction as it was.
void TDM::TransactionStep(std::string_view step) {
  session_->ClearCancel();
  if (hooks_.on_transaction_step) hooks_.on_transaction_step(step);
}

// Leaves an active transaction untouched, a snapshot included, so the statement methods can call
// it without changing the isolation.
void TDM::StartTransaction() {
  RequireConnected();
  if (session_->main.Active()) return;
  TransactionStep("START");
  session_->main.Start(session_->db);
}

void TDM::Commit() {
  if (!session_->main.Active()) return;
  TransactionStep("COMMIT");
  session_->main.Commit();
}

void TDM::Rollback() {
  if (!session_->main.Active()) return;
  TransactionStep("ROLLBACK");
  session_->main.Rollback();
}

void TDM::RollbackQuietly() noexcept {
  try {
    if (Connected() && InTransaction()) Rollback();
  } catch (...) {
  }
}

void TDM::RollbackRetainingQuietly() noexcept {
  try {
    RollbackRetaining();
  } catch (...) {
  }
}

void TDM::CommitRetaining() {
  if (!session_->main.Active()) return;
  TransactionStep("COMMIT RETAINING");
  session_->main.CommitRetaining();
}

void TDM::RollbackRetaining() {
  if (!session_->main.Active()) return;
  TransactionStep("ROLLBACK RETAINING");
  session_->main.RollbackRetaining();
}

// Isolation is fixed when a transaction starts, so the active one has to end first. If its commit
// throws, no snapshot is started.
void TDM::StartSnapshotTransaction() {
  RequireConnected();
  Commit();
  TransactionStep("START SNAPSHOT");
  session_->main.Start(session_->db, fb::TTransactionKind::kSnapshotWait);
}

bool TDM::InSnapshot() const {
  return session_->main.Active() && session_->main.Kind() == fb::TTransactionKind::kSnapshotWait;
}

TSnapshotTransaction::TSnapshotTransaction(TDM& dm) : dm_(dm) {
  dm_.StartSnapshotTransaction();
}

TSnapshotTransaction::~TSnapshotTransaction() {
  if (!open_) return;
  try {
    Rollback();
  } catch (...) {
  }
}

// open_ is cleared only once the commit has passed: a commit that throws leaves it set, and the
// destructor then rolls back.
void TSnapshotTransaction::Commit() {
  dm_.Commit();
  open_ = false;
  dm_.StartTransaction();
}

// open_ is cleared first, so a rollback that throws is not tried again by the destructor.
void TSnapshotTransaction::Rollback() {
  open_ = false;
  dm_.Rollback();
  dm_.StartTransaction();
}

// Prepares, runs and closes a statement of its own on each call. before_exec_sql comes ahead of
// the connection test, so it is told even of a text that is then refused for want of a connection.
void TDM::ExecSQL(std::string_view sql) {
  if (hooks_.before_exec_sql) hooks_.before_exec_sql(sql);
  RequireConnected();
  StartTransaction();
  auto statement_scope = session_->BeginStatement(sql);
  fb::TStatement st(session_->db);
  st.Prepare(session_->main, Utf8ToCp1251(sql));
  st.Execute(session_->main);
  st.CloseCursor();
}

// Works like ExecSQL but fetches at most one row and does not call before_exec_sql. Unlike
// QueryHasRows, it throws on an unconnected module instead of connecting.
bool TDM::ExecHasRow(std::string_view sql) {
  RequireConnected();
  StartTransaction();
  auto statement_scope = session_->BeginStatement(sql);
  fb::TStatement st(session_->db);
  st.Prepare(session_->main, Utf8ToCp1251(sql));
  st.Execute(session_->main);
  bool row = st.Fetch();
  st.CloseCursor();
  return row;
}

std::unique_ptr<TQuery> TDM::CreateQuery(std::string_view sql) {
  auto q = std::make_unique<TQuery>(session_);
  q->SetSQL(sql);
  return q;
}

std::unique_ptr<TQuery> TDM::OpenQuery(std::string_view sql) {
  auto q = CreateQuery(sql);
  q->Open();
  return q;
}

bool TDM::QueryHasRows(std::string_view sql) {
  return !OpenQuery(sql)->Eof();
}

std::vector<TValue> TDM::QueryValues(std::string_view sql) {
  auto q = OpenQuery(sql);
  std::vector<TValue> values;
  for (int i = 0; i < q->FieldCount(); ++i) values.push_back(q->Field(i).Value());
  return values;
}

// The script is split before anything is sent, so a text that fails to split changes nothing. A
// statement that throws ends the run; what ran since the last COMMIT line is still pending, and
// the caller decides on it.
void TDM::RunScript(std::string_view script) {
  std::vector<TScriptStatement> steps = SplitScript(script);
  RequireConnected();
  StartTransaction();
  for (const TScriptStatement& step : steps) {
    switch (step.kind) {
      case TScriptStatement::TKind::kSql:
        ExecSQL(step.text);
        break;
      // Acts on the transaction directly, so on_transaction_step is not told. The first COMMIT
      // also takes in work that was pending before the script began. The restart keeps a
      // transaction active for a COMMIT or ROLLBACK line that follows at once.
      case TScriptStatement::TKind::kCommit:
        session_->main.Commit();
        session_->main.Start(session_->db);
        break;
      case TScriptStatement::TKind::kRollback:
        session_->main.Rollback();
        session_->main.Start(session_->db);
        break;
    }
  }
}

// Keeps the query of the last name for reuse: the names A, A, B, A build it three times. The
// closer closes it on the way out, so the next call opens it again and GEN_ID steps anew.
// Generators stand outside transactions, so a rollback does not give a number back.
int32_t TDM::NextGeneratorValue(std::string_view name) {
  std::string sql_name = SqlName(name);
  if (!generator_query_ || generator_query_name_ != sql_name) {
    generator_query_ =
        CreateQuery("SELECT GEN_ID(\r\n" + sql_name + "\r\n, 1) AS NEXTID\r\nFROM DUMMY");
    generator_query_name_ = sql_name;
  }
  TQueryCloser closer(*generator_query_);
  generator_query_->Open();
  if (generator_query_->Eof()) throw EDatabaseError("DUMMY has no row");
  return generator_query_->FieldByName("NEXTID").AsInteger();
}

// Reads a procedure's parameter names once per connection and caches them; the map keeps returned
// references valid until Connect clears it. The names are trimmed because the catalogue pads them
// with blanks.
const TDM::TProcedureParams& TDM::ProcedureParams(const std::string& name) {
  auto it = procedures_.find(name);
  if (it != procedures_.end()) return it->second;
  auto q = CreateQuery(kProcedureParamsSql);
  q->ParamByName("NAME").SetString(name);
  q->Open();
  TProcedureParams params;
  for (; !q->Eof(); q->Next()) {
    std::string pname = TrimRight(q->Field(0).AsString());
    (q->Field(1).AsInteger() == 0 ? params.inputs : params.outputs).push_back(pname);
  }
  // A procedure without parameters gives no rows above, so only then is RDB$PROCEDURES asked
  // whether it exists. An unknown name throws and is not cached.
  bool exists = !params.inputs.empty() || !params.outputs.empty() ||
                QueryHasRows("SELECT 1 FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = " +
                             QuoteSqlLiteral(name));
  if (!exists) throw EDatabaseError("Procedure unknown\n" + name);
  return procedures_.emplace(name, std::move(params)).first->second;
}

std::vector<TValue> TDM::ExecProcedure(std::string_view name, const std::vector<std::string>& names,
                                       const std::vector<TValue>& values) {
  if (names.size() != values.size()) {
    throw EDatabaseError("ExecProcedure: " + std::to_string(names.size()) + " names but " +
                         std::to_string(values.size()) + " values");
  }
  RequireConnected();
  StartTransaction();
  // The catalogue stores unquoted names in upper case, so sp_x is looked up as SP_X. A name that
  // is not a plain identifier keeps its case, and the quoting below preserves it.
  std::string catalogue_name = IsPlainIdentifier(name) ? AsciiUpper(name) : std::string(name);
  const TProcedureParams& params = ProcedureParams(catalogue_name);

  std::string sql = "EXECUTE PROCEDURE " + QuoteSqlIdentifier(catalogue_name);
  // Two inputs give " (?, ?)"; without inputs the parentheses are left out altogether.
  if (!params.inputs.empty()) {
    sql += " (";
    for (size_t i = 0; i < params.inputs.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
  }
  auto statement_scope = session_->BeginStatement(sql);
  fb::TStatement st(session_->db);
  st.Prepare(session_->main, Utf8ToCp1251(sql));

  auto index_of = [](const std::vector<std::string>& list, const std::string& n) -> int {
    for (size_t i = 0; i < list.size(); ++i)
      if (AsciiUpper(list[i]) == n) return static_cast<int>(i);
    return -1;
  };
  std::vector<TValue> result(names.size());
  std::vector<int> output_index(names.size(), -1);
  // Sorts the caller's names into inputs and outputs, ignoring ASCII case; a name found in both
  // counts as an input. With inputs {A}, outputs {B, C} and names {"c", "a"}, values[1] is bound
  // to input 0 and returned unchanged, while result[0] is read from output 1.
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n = AsciiUpper(names[i]);
    int in = index_of(params.inputs, n);
    if (in >= 0) {
      st.Bind(in, values[i], session_->main);
      result[i] = values[i];
      continue;
    }
    output_index[i] = index_of(params.outputs, n);
    // Thrown before Execute, so a wrong name does not run the procedure.
    if (output_index[i] < 0) throw EDatabaseError("Parameter " + names[i] + " not found");
    // Stands as the result when the procedure delivers no row.
    result[i] = values[i];
  }
  st.Execute(session_->main);
  if (st.OutputCount() > 0 && st.Fetch()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (output_index[i] >= 0) result[i] = st.Value(output_index[i], session_->main);
    }
  }
  st.CloseCursor();
  return result;
}

// All attempts run in the same main transaction. The commit after the loop is reached on success,
// exhaustion and stop alike; it makes a taken lock count for others and also commits whatever the
// caller had pending.
bool TDM::LockResource(int32_t number) {
  bool locked = false;
  // With 30 attempts and 500 ms, a lock that stays taken costs about 15 s, the pause after the
  // last attempt included.
  for (int attempt = 0; attempt < hooks_.lock_attempts; ++attempt) {
    std::vector<TValue> r =
        ExecProcedure("SP_LOCK_RESOURCE", {"ARESOURCE_ID", "ALOCK_SUCCESS"}, {number, TValue()});
    if (CharToBool(r[1].AsString())) {
      locked = true;
      break;
    }
    if (attempt == 0 && lock_observer_) lock_observer_(number, true);
    // Message handlers of this thread can therefore run while the call is still waiting.
    ProcessPendingMessages();
    bool stopped = false;
    if (hooks_.sleep) {
      hooks_.sleep(hooks_.lock_pause);
      stopped = hooks_.stop != nullptr && hooks_.stop->IsSet();
    } else if (hooks_.stop != nullptr) {
      stopped = hooks_.stop->SleepFor(hooks_.lock_pause);
    } else {
      std::this_thread::sleep_for(hooks_.lock_pause);
    }
    if (stopped) break;
  }
  CommitRetaining();
  if (!locked) return false;
  held_locks_.insert(number);
  if (hooks_.held_locks != nullptr) {
    try {
      hooks_.held_locks->Taken(number);
    } catch (const std::exception&) {
      // A lock the program could not heal after its death is not kept.
      held_locks_.erase(number);
      // A failed release is swallowed here, so the bare throw below raises the record's error and
      // not this one.
      try {
        SendRelease(number);
      } catch (const std::exception&) {
      }
      throw;
    }
  }
  if (lock_observer_) lock_observer_(number, false);
  return true;
}

// Sends nothing for a lock not held, not even a commit. For a held lock the release commits all
// pending work too, so work that must not be kept has to be rolled back first, also before a
// TResourceLock guard ends.
void TDM::UnlockResource(int32_t number) {
  if (held_locks_.count(number) == 0) return;
  CommitAndUnlockResource(number);
}

// Out of the record before the release is sent: a release that committed is never sent
// again by a later run, when the lock may be someone else's.
void TDM::CommitAndUnlockResource(int32_t number) {
  if (held_locks_.count(number) == 0) {
    CommitRetaining();
    return;
  }
  if (hooks_.held_locks != nullptr) hooks_.held_locks->Releasing(number);
  try {
    SendRelease(number);
  } catch (...) {
    if (hooks_.held_locks != nullptr) {
      try {
        hooks_.held_locks->ReleaseFailed(number);
      } catch (...) {
      }
    }
    throw;
  }
  // Until the release has committed the number stays in the set, so after an error another
  // UnlockResource sends the release again.
  held_locks_.erase(number);
  if (hooks_.held_locks != nullptr) hooks_.held_locks->Released(number);
}

// The guard is returned whether or not the lock was obtained, so callers must test Held().
TResourceLock TDM::AcquireResourceLock(int32_t number) {
  const bool held = LockResource(number);
  return TResourceLock(*this, number, held);
}

TResourceLock::~TResourceLock() {
  ReleaseQuietly();
}

// The source is left without a module and with held_ false, so only one guard releases the lock.
TResourceLock::TResourceLock(TResourceLock&& other) noexcept
    : dm_(std::exchange(other.dm_, nullptr)),
      number_(other.number_),
      held_(std::exchange(other.held_, false)) {}

TResourceLock& TResourceLock::operator=(TResourceLock&& other) noexcept {
  // Without this test a self-move would release the very lock it should keep.
  if (this != &other) {
    ReleaseQuietly();
    dm_ = std::exchange(other.dm_, nullptr);
    number_ = other.number_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

// held_ is cleared only after the module's call returns, so when that throws the destructor tries
// once more. A default-built or moved-from guard has no module to commit and throws.
void TResourceLock::CommitAndRelease() {
  if (dm_ == nullptr) throw Exception("No data module for the resource lock");
  dm_->CommitAndUnlockResource(number_);
  held_ = false;
}

void TResourceLock::Release() {
  // held_ is true only while dm_ is set, so this test also keeps an empty guard from using a null
  // module.
  if (!held_) return;
  dm_->UnlockResource(number_);
  held_ = false;
}

// Tries once and clears held_ even after a failure; the number then remains in the module's
// held_locks_, whose destructor passes it on to the record.
void TResourceLock::ReleaseQuietly() noexcept {
  if (!held_) return;
  try {
    dm_->UnlockResource(number_);
  } catch (...) {
  }
  held_ = false;
}

// The update does not test who holds the lock, so callers must already know it is theirs.
void TDM::SendRelease(int32_t number) {
  ExecSQL("UPDATE LOCKS SET IS_LOCKED = 'F' WHERE ID=" + std::to_string(number));
  CommitRetaining();
}

void TDM::SetLockObserver(std::function<void(int32_t number, bool taken)> observer) {
  lock_observer_ = std::move(observer);
}

// Reads in a read-only transaction of its own, so the main transaction is neither started nor
// ended, and an open snapshot does not hide newer tables.
std::vector<std::string> TDM::ReadTableNames() {
  if (!session_->db.Connected()) session_->EnsureConnected();
  auto statement_scope = session_->BeginStatement(kTableNamesSql);
  fb::TTransaction tr;
  tr.Start(session_->db, fb::TTransactionKind::kReadCommittedReadOnly);
  fb::TStatement st(session_->db);
  st.Prepare(tr, Utf8ToCp1251(kTableNamesSql));
  st.Execute(tr);
  std::vector<std::string> names;
  while (st.Fetch()) names.push_back(TrimRight(st.Value(0, tr).AsString()));
  st.CloseCursor();
  tr.Commit();
  return names;
}

// When the read throws, the cache stays unset and the next call tries again; an empty list is
// cached like any other.
const std::vector<std::string>& TDM::TableNames() {
  if (!table_names_) table_names_ = ReadTableNames();
  return *table_names_;
}

// The name is compared as stored in the catalogue, so one created without quotes must be passed in
// upper case. The same holds for the checks below.
bool TDM::GeneratorExists(std::string_view name) {
  return ExecHasRow("SELECT * FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = " +
                    QuoteSqlLiteral(name));
}

bool TDM::IndexExists(std::string_view name) {
  return ExecHasRow("SELECT * FROM RDB$INDICES WHERE RDB$INDEX_NAME = " + QuoteSqlLiteral(name));
}

bool TDM::TriggerExists(std::string_view table, std::string_view trigger) {
  return ExecHasRow(
      "SELECT *\rFROM RDB$TRIGGERS\rWHERE RDB$RELATION_NAME = " + QuoteSqlLiteral(table) +
      "\rAND RDB$TRIGGER_NAME = " + QuoteSqlLiteral(trigger));
}

// Looks for a column of the relation, so a view's name is found as well.
bool TDM::TableExists(std::string_view name) {
  return QueryHasRows(
      "SELECT \r\n  FIRST 1 RF.RDB$RELATION_NAME \r\nFROM RDB$RELATION_FIELDS RF \r\nWHERE "
      "RF.RDB$RELATION_NAME = " +
      QuoteSqlLiteral(name));
}

TDatabaseVersion TDM::ReadDatabaseVersion() {
  auto q = OpenQuery("SELECT VER_MAJOR, VER_MINOR, VER_RELEASE, VER_BUILD FROM COMPANY_DATA");
  TDatabaseVersion v;
  if (q->Eof()) return v;
  v.major = q->Field(0).AsInteger();
  v.minor = q->Field(1).AsInteger();
  v.release = q->Field(2).AsInteger();
  v.build = q->Field(3).AsInteger();
  return v;
}

bool TDM::CheckDatabaseVersion() {
  return ReadDatabaseVersion() >= kMinimumDatabaseVersion;
}

}  // namespace kevrin
