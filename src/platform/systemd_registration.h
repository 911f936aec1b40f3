#pragma once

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
// RestartSec).
std::vector<TRegistrationFailure> InstallServices(const std::string& unit_name,
                                                  const std::string& executable_path,
                                                  const std::vector<TServiceRecord>& services);
std::vector<TRegistrationFailure> UninstallServices(const std::string& unit_name,
                                                    const std::vector<TServiceRecord>& services);

// The ExecStart value for `path`: quoted and escaped as systemd requires when the path
// holds blanks, quotes, backslashes, "%" or "$".
std::string SystemdExecPath(const std::string& path);

}  // namespace kevrin
