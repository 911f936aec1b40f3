#pragma once

#include <string>
#include <vector>

#include "check/check_line.h"
#include "runtime/settings.h"

namespace kevrin {

// Three lines: the connection with the configured account (one attempt, its network
// connect bounded by TCPClientConnTimeOut), the database version against the minimum,
// and the change-capture objects; then a warning line when the account has rights over the
// whole database (CheckDatabaseAccount). `home_folder` names where install.repl goes.
std::vector<TCheckLine> CheckDatabase(const TSettingsValues& values,
                                      const std::string& home_folder);

}  // namespace kevrin
