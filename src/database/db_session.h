#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

  // A stop of the module's work cancelled the call under way, or (none running) the next.
  std::atomic<bool> cancel_sent{false};

  void BeforeStatement(std::string_view sql) {
    ClearCancel();
    if (before_statement) before_statement(sql);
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
