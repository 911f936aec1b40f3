#pragma once

#include <string>

#include "check/check_line.h"
#include "runtime/settings.h"

namespace kevrin {

// The systemd unit the service is registered with (UnitFolder()/kevrin-service.service).
// It passes when it is the very unit -install would write now: for this program, the home
// folder `home_folder` and its owner, and the folders of the settings in force
// (ServiceWritableFolders). A unit written for other folders keeps the service from
// writing in the new ones, since everything else is read-only for it: the line names the
// first line of the unit that differs and says to run -install again. Not used when no unit
// is there (the service is not registered).
TCheckLine CheckServiceUnit(const std::string& home_folder, const TSettingsValues& values);

}  // namespace kevrin
