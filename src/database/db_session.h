#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "database/fb_api.h"

// Internal to src/database, like fb_api.h: only the .cpp files of this folder include it.

namespace kevrin::detail {

// The connection and main transaction of one data module, shared with the queries the
// module created so that a query never outlives the handles it uses.
struct TDbSession {
  fb::TConnectParams params;  // the last connection (database name as given, UTF-8)
  fb::TAttachment db;
  fb::TTransaction main;
  uint64_t generation = 0;  // changes with every attach; prepared statements belong to one
  bool closed = false;      // the module is gone: nothing opens the connection again
  // The module's hook that sees (and may fail) each statement before it is sent.
  std::function<void(std::string_view sql)> before_statement;

  // A stop of the module's work cancelled the call under way (TStatementCanceller).
  std::atomic<bool> cancel_sent{false};

  // The statement under way, for the canceller: BeginStatement opens it, and it ends when the
  // returned scope does (the statement has returned).
  std::mutex call_mutex;
  std::condition_variable call_changed;
  uint64_t statement_serial = 0;  // guarded by call_mutex, as is in_statement
  bool in_statement = false;

  class TStatementScope {
   public:
    explicit TStatementScope(TDbSession& session) : session_(&session) {}
    TStatementScope(TStatementScope&& other) noexcept : session_(other.session_) {
      other.session_ = nullptr;
    }
    TStatementScope(const TStatementScope&) = delete;
    TStatementScope& operator=(const TStatementScope&) = delete;
    TStatementScope& operator=(TStatementScope&&) = delete;
    ~TStatementScope() {
      if (session_ == nullptr) return;
      {
        std::lock_guard lock(session_->call_mutex);
        session_->in_statement = false;
      }
      session_->call_changed.notify_all();
    }

   private:
    TDbSession* session_;
  };

  // Before each statement the module sends; keep the scope until the statement has returned.
  [[nodiscard]] TStatementScope BeginStatement(std::string_view sql) {
    {
      std::lock_guard lock(call_mutex);
      ClearCancel();
      ++statement_serial;
      in_statement = true;
    }
    TStatementScope scope(*this);
    if (before_statement) before_statement(sql);
    return scope;
  }
  // Before the module's next call after a stop's cancel: a cancel that found no call running
  // must not fail the work that ends the interrupted unit (its rollback, a lock's release).
  void ClearCancel() {
    if (cancel_sent.exchange(false)) db.ClearCancel();
  }

  // Rolls back an active main transaction; when the rollback fails (the attachment is
  // lost) the transaction's handle is forgotten.
  void RollbackOrAbandon() {
    if (!main.Active()) return;
    try {
      main.Rollback();
    } catch (const EDatabaseError&) {
      main.Abandon();
    }
  }

  // Rolls back an active main transaction, closes the connection, opens `params` and
  // starts the main transaction.
  void Connect(const fb::TConnectParams& p) {
    RollbackOrAbandon();
    if (db.Connected()) {
      try {
        db.Detach();
      } catch (const EDatabaseError&) {
      }
    }
    params = p;
    db.Attach(params);
    ++generation;
    main.Start(db);
  }

  // A closed connection is opened once (no retries); the main transaction is started when
  // it is not active.
  void EnsureConnected() {
    if (closed) throw EDatabaseError("The data module of this query no longer exists");
    if (!db.Connected()) {
      if (main.Active()) main.Abandon();
      db.Attach(params);
      ++generation;
    }
    if (!main.Active()) main.Start(db);
  }
};

}  // namespace kevrin::detail
