#pragma once

#include <array>
#include <string>
#include <string_view>

#include "database/data_module.h"
#include "database/server_users.h"

namespace kevrin {

// Tables never replicated (compared without regard to letter case), in their fixed order.
extern const std::array<std::string_view, 54> kReplicationExcludedTables;

// True for a name of the exclusion list (any letter case) or one beginning with "N_".
bool IsExcludedTable(std::string_view name);

// "RB" + letter + "_" + table: RBI_SALE, RBU_SALE, RBD_SALE.
std::string ReplicationTriggerName(std::string_view table, char letter);

// The CREATE TRIGGER statement of `letter` (I, U or D) for a table; table and trigger
// names are written as quoted identifiers.
std::string ReplicationTriggerSql(char letter, std::string_view table, std::string_view trigger,
                                  int32_t table_id);

// Adds the server user REPLICATOR (password: the setting ReplicatorPassword) when the
// server has none, then grants it all rights on every user table with grant option.
// User administration goes to the server on the loopback address with the module's
// account; its errors are ignored. `users` replaces that server (null: the server).
void CreateReplicatorUser(TDM& dm, TUserAdministration* users = nullptr);

// Creates whatever of the change-capture objects is missing; true on success. After an
// error the open transaction is rolled back and the result is false; what was committed
// before stays. `connection_string` is used only when the module is not connected.
bool InstallReplication(TDM& dm, const std::string& connection_string,
                        TUserAdministration* users = nullptr);

// Drops the change-capture objects; true on success. After an error the open transaction
// is rolled back, the error text goes to `error_text` (when null: to stderr) and the
// result is false. The user REPLICATOR stays.
bool UninstallReplication(TDM& dm, const std::string& connection_string,
                          std::string* error_text = nullptr);

}  // namespace kevrin
