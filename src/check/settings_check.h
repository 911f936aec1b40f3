#pragma once

#include <string>
#include <vector>

#include "check/check_line.h"
#include "runtime/settings.h"

namespace kevrin {

// The settings file `ini_path`: present and readable, every value readable in its key's
// form and within what the key allows (ports, positive intervals and counts, an archive
// name pattern with one %d). `values` are the settings read from it.
TCheckLine CheckSettingsFile(const std::string& ini_path, const TSettingsValues& values);

// One line per folder the service writes in: the home folder, RarFilesDir,
// NomObjectDataDir, and DataBaseFolder when the database engine runs in the process
// (DataBaseHost empty). A folder passes when a file can be created in it and removed.
std::vector<TCheckLine> CheckFolders(const std::string& home_folder, const TSettingsValues& values);

}  // namespace kevrin
