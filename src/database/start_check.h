#pragma once

#include <string_view>

#include "database/service_context.h"

namespace kevrin {

// The database part of every service start: opens a data module with the settings in
// force (just reloaded by the start), checks the database version and destroys the
// module again (commit, disconnect), also when the check raised. When the version is too
// old, logs "Версията на базата данни е твърде стара! Минималната задължителна версия е
// 2.3.32.0." as `sender` and answers false. An error of the check (the database still
// cannot be reached) propagates and fails the start. When a stop of the service ended the
// connection retries, no further attempt is made: kevrin::Exception
// kStoppedWhileConnectingMessage fails the start.
inline constexpr std::string_view kStoppedWhileConnectingMessage =
    "The start was stopped while it waited for the database";
bool CheckDatabaseAtStart(const TServiceContext& context, std::string_view sender);

}  // namespace kevrin
