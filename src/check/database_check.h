#pragma once

#include <string>
#include <vector>

#include "check/check_line.h"
#include "runtime/settings.h"

namespace kevrin {

// The connection with the configured account (one attempt, its network
// connect bounded by TCPClientConnTimeOut), the database version against the minimum,
// the change-capture objects, and the replicated tables (each column of a table listed in
// REPL_TABLES that the data packets cannot hold, named with its table), then, once
// connected, a warning line when the account has rights over the whole database
// (CheckDatabaseAccount) and the resource locks the services use (CheckResourceLocks).
// `home_folder` names where install.repl goes.
std::vector<TCheckLine> CheckDatabase(const TSettingsValues& values,
                                      const std::string& home_folder);

}  // namespace kevrin
