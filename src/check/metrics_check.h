#pragma once

#include <string>

#include "check/check_line.h"
#include "runtime/settings.h"

namespace kevrin {

// The file MetricsTextFile names (MetricsFilePath in `home_folder`), which the service
// rewrites after every tick (WriteMetricsFile). Not used when the setting is empty.
// Otherwise it fails when its folder is missing or no folder, when something other than a
// regular file stands at the file's name, or when the user CHECK runs as cannot create the
// writer's temporary file there (MetricsTemporaryPath, CreateMetricsTemporary) and remove
// it again. A temporary name already taken (a write in progress, or one a stopped writer
// left) is left as it is: the folder is tried under a name of CHECK's own, and it fails only
// when the folder's sticky bit keeps this user from removing that name, as the writer must.
// A folder every user may write, or a name node_exporter's textfile collector does not read
// (not ending in ".prom"), gives a warning.
TCheckLine CheckMetricsFile(const std::string& home_folder, const TSettingsValues& values);

}  // namespace kevrin
