#pragma once

#include <cstdio>
#include <string>

namespace kevrin {

// The administrator's check of an installation (kevrin-service CHECK): the settings file,
// the folders, the metrics file, the service unit, the database, the replication objects,
// the central server, the FTP login and the archiver, one line each on `out`, then a
// summary line. Returns 0 when nothing failed, 1 otherwise. Reads the settings from
// `ini_path` (home folder `home_folder`, ending in "/"); writes nothing to the settings file.
int RunChecks(const std::string& ini_path, const std::string& home_folder, std::FILE* out);

}  // namespace kevrin
