#pragma once

#include <string>

namespace kevrin {

// The name every file of the program is named after: kevrin-service.ini,
// kevrin-service_yymmdd.log, kevrin-service.txt.
inline constexpr const char* kExecutableName = "kevrin-service";

// The home folder, ending in "/": $KEVRIN_HOME when set, otherwise the folder of the
// running executable. Everything "beside the executable" lives here.
std::string HomeFolder();

// Overrides the home folder for this process (tests). An empty text restores the default.
void SetHomeFolder(const std::string& folder);

// HomeFolder() + kExecutableName + extension, e.g. HomeFilePath(".ini").
std::string HomeFilePath(const std::string& extension);

// The same file in the given home folder (ending in "/").
std::string HomeFolderFile(const std::string& home, const std::string& extension);

}  // namespace kevrin
