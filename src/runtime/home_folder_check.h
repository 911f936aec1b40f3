#pragma once

#include <sys/types.h>

#include <string>

namespace kevrin {

// The service runs as root and writes its files in the home folder (the settings file,
// the daily log, the result file, the lock file) and follows symbolic links there, so a
// home folder that others may write would let them aim those writes anywhere. As OpenSSH
// does for its keys, the process refuses to start when the home folder, or one of the
// files it writes there (a symbolic link: its target), belongs to a user other than the
// process's own and root, or may be written by its group or by others.
//
// The permission bits of `mode` as four octal digits, as these texts show them ("0775").
std::string FileModeText(mode_t mode);

// Returns the reason, or "" when `home` (ending in "/") is safe to run in. Files that do
// not exist yet are not checked: the process creates them owner-only.
std::string HomeFolderSafetyProblem(const std::string& home);

// The same rule for one of the other folders the service writes in (the archive folder,
// the object data folder): another user who may write there could plant links, FIFOs or
// files under the names the service uses. Returns why others could change `folder` (a
// symbolic link: its target), "belongs to user N, not to this process's user" or "can be
// written by users other than its owner (mode NNNN)", or "" when it is safe or missing (a
// folder that does not exist is the concern of whoever uses it).
std::string FolderSafetyProblem(const std::string& folder);

}  // namespace kevrin
