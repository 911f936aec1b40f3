#pragma once

#include <string>
#include <vector>

#include "check/check_line.h"
#include "database/data_module.h"

namespace kevrin {

// One line for each numbered resource lock the services use (4: article saves, 16: the
// queue of catalogue change requests): OK while its LOCKS row is free (or missing), failed
// while it is taken, saying what waits for it and where the administrator finds how to free
// it. A lock the check sees taken may be a save or a mark in progress: a second check a
// minute later tells a stuck lock from a busy one.
std::vector<TCheckLine> CheckResourceLocks(TDM& dm);
// The same items, not checked for `reason` (no database connection).
std::vector<TCheckLine> ResourceLocksNotChecked(const std::string& reason);

}  // namespace kevrin
