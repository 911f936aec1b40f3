#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kevrin {

// Registration with systemd. The process is one unit, <unit_name>.service, in the unit
// folder ($KEVRIN_UNIT_DIR, default /etc/systemd/system); ExecStart is the executable's
// full path without arguments, so systemd starts the process with all its services. Each
// service gets a record of its own, a drop-in <unit_name>.service.d/<ServiceName>.conf
// carrying X-KevrinServiceName and X-KevrinDisplayName in its [Unit] section (systemd
// ignores X- keys). When systemd runs (/run/systemd/system exists) and the unit folder is
// the default one, the unit is enabled on install and disabled on uninstall.
// Who the unit runs as: a user and its group by name; both empty for root. The ids are
// those of the folder owner it was found as (0 for root).
struct TServiceUser {
  std::string name;
  std::string group;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct TServiceRecord {
  std::string name;
  std::string display_name;
};

// One failing service: its display name and the system's error text.
struct TRegistrationFailure {
  std::string display_name;
  std::string error;
};

std::string UnitFolder();

// Returns one entry per failing service; an empty list means success. A failure of one
// service does not stop the others from being processed. An install that fails takes back
// what it wrote: the files it created are removed, the files it replaced get their old
// text again. The unit restarts the process when it fails (Restart=on-failure, after
// RestartSec). The unit is confined (see the unit's text): it may write only in
// `writable_folders` (the home folder and the folders the settings name, taken at
// install: install again after changing them) and the database engine's own folders. It
// runs as `user` (User=, Group=) with no capabilities at all, or as root when `user` is
// empty. A `home_folder` (ending in "/") other than the executable's own folder goes into
// the unit as the process's KEVRIN_HOME.
std::vector<TRegistrationFailure> InstallServices(
    const std::string& unit_name, const std::string& executable_path,
    const std::vector<TServiceRecord>& services,
    const std::vector<std::string>& writable_folders = {}, const TServiceUser& user = {},
    const std::string& home_folder = "");
std::vector<TRegistrationFailure> UninstallServices(const std::string& unit_name,
                                                    const std::vector<TServiceRecord>& services);

// The ExecStart value for `path`: quoted and escaped as systemd requires when the path
// holds blanks, quotes, backslashes, "%" or "$".
std::string SystemdExecPath(const std::string& path);

// The user the unit of a service with home folder `home_folder` runs as: the folder's owner
// and that user's group; empty (root) when root owns it or it cannot be read. The files the
// service writes in its home belong to that user, so the service is that user.
TServiceUser HomeFolderOwner(const std::string& home_folder);

// The unit's text as InstallServices writes it (the package ships it).
std::string ServiceUnitText(const std::string& executable_path,
                            const std::vector<std::string>& writable_folders,
                            const TServiceUser& user = {}, const std::string& home_folder = "");

}  // namespace kevrin
