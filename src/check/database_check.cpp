#include "check/database_check.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "base/string_helpers.h"
#include "check/database_account_check.h"
#include "check/resource_lock_check.h"
#include "database/data_module.h"
#include "database/database_error.h"
#include "database/packet_columns.h"
#include "database/replication_installer.h"
#include "protocol/exchange.h"

namespace kevrin {
namespace {

// What an administrator can do about a failed connection, by the engine's error code.
std::string ConnectionHint(int64_t code, const std::string& message,
                           const TSettingsValues& values) {
  const std::string held_elsewhere =
      "another process holds the file with the engine in its process (a running "
      "kevrin-service?): stop it first or set DataBaseHost to the server";
  switch (code) {
    case db_error::kLogin:
      return "check DataBaseUser and DataBasePassword";
    case db_error::kIoError:
      // The engine cannot lock a file that another process's engine has open.
      if (message.find("\"lock\" operation") != std::string::npos) return held_elsewhere;
      return "check DataBaseFolder: the file must exist and be readable and writable by the "
             "database engine";
    case db_error::kNetworkError:
    case db_error::kNetConnectError:
    case db_error::kNetListenError:
      return "check DataBaseHost and that the Firebird server runs there";
    case db_error::kLockTimeout:
    case db_error::kNoLockManager:
      return values.DataBaseHost.empty() ? held_elsewhere : "";
    default:
      return "";
  }
}

constexpr size_t kListedObjects = 8;

// Every table listed in REPL_TABLES can be written as data packets: each column the packet
// cannot hold is named with its table, since the archive run fails on it every time.
TCheckLine CheckReplicatedTables(TDM& dm, const std::string& item) {
  try {
    std::vector<std::string> tables;
    for (auto q = dm.OpenQuery("SELECT TABLE_NAME FROM REPL_TABLES ORDER BY TABLE_NAME"); !q->Eof();
         q->Next()) {
      tables.push_back(TrimRight(q->Field(0).AsString()));
    }
    std::string found;
    for (const std::string& table : tables) {
      for (const TPacketColumnProblem& problem : PacketColumnProblems(dm, table)) {
        if (!found.empty()) found += "; ";
        found += problem.column.empty()
                     ? table + ": " + OneLine(problem.reason)
                     : table + "." + problem.column + " (" + OneLine(problem.reason) + ")";
      }
    }
    if (found.empty()) return CheckOk(item, std::to_string(tables.size()) + " tables");
    return CheckFailed(item, found +
                                 ": every archive run fails on these; drop or change such "
                                 "columns, or take their tables out of REPL_TABLES");
  } catch (const std::exception& e) {
    return CheckFailed(item, "cannot be read: " + OneLine(e.what()));
  }
}

// The version the database reports against the least one the services work with.
TCheckLine CheckDatabaseVersion(TDM& dm, const std::string& item) {
  try {
    const TDatabaseVersion version = dm.ReadDatabaseVersion();
    if (version >= kMinimumDatabaseVersion) return CheckOk(item, version.ToString());
    return CheckFailed(item, version.ToString() + " is older than " +
                                 kMinimumDatabaseVersion.ToString() +
                                 ": the services stay idle until the pharmacy system updates "
                                 "the database");
  } catch (const std::exception& e) {
    return CheckFailed(item, "cannot be read: " + OneLine(e.what()));
  }
}

// The change-capture objects the installer creates, the first kListedObjects missing ones
// named. `have_table_list` tells whether REPL_TABLES is there to be checked.
TCheckLine CheckReplicationObjects(TDM& dm, const std::string& item, const std::string& home_folder,
                                   bool& have_table_list) {
  try {
    const std::vector<std::string> missing = MissingReplicationObjects(dm);
    have_table_list =
        std::find(missing.begin(), missing.end(), "TABLE REPL_TABLES") == missing.end();
    if (missing.empty()) return CheckOk(item);
    std::string list;
    for (size_t i = 0; i < missing.size() && i < kListedObjects; ++i) {
      if (!list.empty()) list += ", ";
      list += missing[i];
    }
    if (missing.size() > kListedObjects) {
      list += " and " + std::to_string(missing.size() - kListedObjects) + " more";
    }
    return CheckFailed(item, "missing " + list + ": put a file install.repl into " + home_folder +
                                 " and restart the service");
  } catch (const std::exception& e) {
    return CheckFailed(item, "cannot be read: " + OneLine(e.what()));
  }
}

}  // namespace

std::vector<TCheckLine> CheckDatabase(const TSettingsValues& values,
                                      const std::string& home_folder) {
  TSettingsValues once = values;
  once.ConnectToDBMaxTryCount = 0;  // one attempt: the check waits for nobody
  const std::string connection_string = DatabaseConnectionString(values);
  const std::string item = "Database " + connection_string + " as " + values.DataBaseUser;
  const std::string version_item = "Database version";
  const std::string objects_item = "Replication objects";
  const std::string tables_item = "Replicated tables";

  std::optional<EDatabaseError> connect_error;
  TDMHooks hooks;
  hooks.report_connect_error = [&](const EDatabaseError& e) { connect_error = e; };
  hooks.connect_timeout = std::chrono::seconds((ConnectTimeoutMs(values) + 999) / 1000);
  std::vector<TCheckLine> lines;
  std::unique_ptr<TDM> dm;
  try {
    dm = std::make_unique<TDM>(once, connection_string, hooks);
  } catch (const std::exception& e) {
    lines.push_back(CheckFailed(item, OneLine(e.what())));
  }
  if (dm && !dm->Connected()) {
    std::string reason = "cannot connect";
    if (connect_error) {
      // The engine's own message follows the data module's prefix line.
      std::string message = connect_error->what();
      const size_t cr = message.find('\r');
      if (cr != std::string::npos) message.erase(0, cr + 1);
      reason += ": " + OneLine(message);
      const std::string hint = ConnectionHint(connect_error->GdsCode(), message, values);
      if (!hint.empty()) reason += " - " + hint;
    }
    lines.push_back(CheckFailed(item, reason));
  }
  if (!dm || !dm->Connected()) {
    lines.push_back({version_item, TCheckStatus::kNotChecked, "no database connection"});
    lines.push_back({objects_item, TCheckStatus::kNotChecked, "no database connection"});
    lines.push_back({tables_item, TCheckStatus::kNotChecked, "no database connection"});
    for (TCheckLine& line : ResourceLocksNotChecked("no database connection"))
      lines.push_back(std::move(line));
    return lines;
  }
  lines.push_back(CheckOk(item));

  lines.push_back(CheckDatabaseVersion(*dm, version_item));

  bool have_table_list = false;
  lines.push_back(CheckReplicationObjects(*dm, objects_item, home_folder, have_table_list));

  if (have_table_list) {
    lines.push_back(CheckReplicatedTables(*dm, tables_item));
  } else {
    lines.push_back({tables_item, TCheckStatus::kNotChecked, "no table REPL_TABLES"});
  }
  if (std::optional<TCheckLine> account = CheckDatabaseAccount(*dm)) lines.push_back(*account);
  for (TCheckLine& line : CheckResourceLocks(*dm)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace kevrin
