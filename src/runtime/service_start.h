#pragma once

#include <functional>
#include <string_view>

namespace kevrin {

// The database part of every service start: create a data module, check the database
// version, destroy the module. `sender` is the class name of the starting service. The
// check returns whether the database is recent enough and throws when the database
// cannot be reached (the error then ends the start).
using TDatabaseStartCheck = std::function<bool(std::string_view sender)>;

// Registers the check (process-wide; an empty function unregisters it).
void SetDatabaseStartCheck(TDatabaseStartCheck check);

// Runs the registered check. When it answers false, logs "Версията на базата данни е
// твърде стара! Минималната задължителна версия е 2.3.32.0." with `sender`. Without a
// registered check: false, and nothing is logged. Errors of the check propagate.
bool RunDatabaseStartCheck(std::string_view sender);

}  // namespace kevrin
