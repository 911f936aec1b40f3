#pragma once

#include <chrono>
#include <string>

#include "check/check_line.h"
#include "runtime/settings.h"

namespace kevrin {

// The archiver `rar` in the home folder: present, executable, and able to do what the
// archive run asks of it: the archive generator's own call (ArchiverCall) packs a small
// file into an archive and removes the file, within `limit`. Runs in a scratch folder of its own
// (removed afterwards). Not used (and not tried) while the first replication type is blocked.
TCheckLine CheckArchiver(const std::string& home_folder, const TSettingsValues& values,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kevrin
