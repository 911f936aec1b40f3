#pragma once

#include <string>
#include <vector>

#include "check/check_line.h"
#include "runtime/settings.h"

namespace kevrin {

// The settings file `ini_path`, read into `settings`: present, and every problem its
// reading found (TOptions::Problems: values that cannot be read or lie outside what their
// key allows, lines that are no settings), plus what the jobs need of the values (a
// central server address, a database user, an archive name pattern with one %d).
TCheckLine CheckSettingsFile(const std::string& ini_path, const TOptions& settings);

// "" when `folder` is a folder in which a file of a name of its own can be created
// (exclusively) and removed again; otherwise why not ("cannot be reached: <reason>", "is not
// a folder", "cannot be written: <reason>").
std::string FolderWriteProblem(const std::string& folder);

// One line per folder the service writes in: the home folder, RarFilesDir,
// NomObjectDataDir, and DataBaseFolder when the database engine runs in the process
// (DataBaseHost empty). A folder passes when a file can be created in it and removed, and
// (all but DataBaseFolder) when no other user owns it or may write to it
// (FolderSafetyProblem), as the service itself refuses to start otherwise.
std::vector<TCheckLine> CheckFolders(const std::string& home_folder, const TSettingsValues& values);

}  // namespace kevrin
