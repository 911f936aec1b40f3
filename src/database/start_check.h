#pragma once

#include "runtime/settings.h"

namespace kevrin {

// The database part of a service start: creates a data module from `settings` (it
// connects with the retries; its final connection error goes to the data module's error
// report and does not end the check), answers CheckDatabaseVersion, and destroys the
// module again (commit, disconnect), also when the check raised. An error of the check
// (the database still cannot be reached) propagates to the caller.
bool CheckDatabaseAtStart(const TSettingsValues& settings);

// Registers CheckDatabaseAtStart on the process-wide settings as the start check of every
// service (SetDatabaseStartCheck). The settings object must exist when a service starts.
void RegisterDatabaseStartCheck();

}  // namespace kevrin
