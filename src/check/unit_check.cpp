#include "check/unit_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/process.h"
#include "platform/systemd_registration.h"
#include "runtime/paths.h"

namespace kevrin {
namespace {

// A unit is a few dozen lines; anything much larger is not one -install wrote.
constexpr off_t kLongestUnit = 1 << 20;

constexpr const char* kInstallAgain =
    "; run kevrin-service -install again (the service may write only in the folders its unit "
    "names)";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Why the unit text `found` is not `expected`: the first line where they part.
std::string Difference(const std::string& found, const std::string& expected) {
  const std::vector<std::string> have = Lines(found);
  const std::vector<std::string> want = Lines(expected);
  size_t at = 0;
  while (at < have.size() && at < want.size() && have[at] == want[at]) ++at;
  const std::string written = "it was written for other settings or another program: ";
  if (at < have.size() && at < want.size()) {
    return written + "its line \"" + have[at] + "\" would now be \"" + want[at] + "\"";
  }
  if (at < want.size()) return written + "it lacks the line \"" + want[at] + "\"";
  if (at < have.size()) {
    return written + "its line \"" + have[at] + "\" is one it would no longer have";
  }
  return written + "its line ends differ";
}

}  // namespace

TCheckLine CheckServiceUnit(const std::string& home_folder, const TSettingsValues& values) {
  const std::string path = UnitFolder() + kExecutableName + ".service";
  const std::string item = "Service unit " + path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {item, TCheckStatus::kNotUsed,
              "the service is not registered with systemd: run kevrin-service -install"};
    }
    return CheckFailed(item, std::string("cannot be looked at: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return CheckFailed(item, "is not a file: remove it and run kevrin-service -install");
  }
  if (st.st_size > kLongestUnit) {
    return CheckFailed(item,
                       "is far larger than a unit: remove it and run kevrin-service -install");
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return CheckFailed(item, std::string("cannot be read: ") + std::strerror(errno));
  const std::string found = text.str();

  const std::string expected =
      ServiceUnitText(CurrentExecutablePath(), ServiceWritableFolders(values, home_folder),
                      HomeFolderOwner(home_folder), home_folder);
  if (found == expected) return CheckOk(item);
  return CheckFailed(item, Difference(found, expected) + kInstallAgain);
}

}  // namespace kevrin
