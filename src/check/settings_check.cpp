#include "check/settings_check.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/string_helpers.h"
#include "base/unique_fd.h"
#include "runtime/archive_folder.h"
#include "runtime/home_folder_check.h"

namespace kevrin {
namespace {

// What the settings' own reading does not hold a value to, but the jobs need.
std::vector<std::string> UsageProblems(const TSettingsValues& v) {
  std::vector<std::string> problems;
  for (const std::string& key : EmptyRequiredSettings(v)) problems.push_back(key + " is empty");
  // The archive names are built the way the packet sender builds them, and two numbers
  // must give two names.
  const std::string& mask = v.RarFileMask;
  try {
    if (FormatArchiveMask(mask, 1) == FormatArchiveMask(mask, 2)) {
      problems.push_back("RarFileMask=" + mask + " must hold %d exactly once");
    }
  } catch (const std::exception& e) {
    problems.push_back("RarFileMask=" + mask + ": " + e.what());
  }
  return problems;
}

}  // namespace

std::string FolderWriteProblem(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return "cannot be reached: " + std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  std::string name = IncludeTrailingPathDelimiter(folder) + ".kevrin-check-XXXXXX";
  TUniqueFd fd(::mkstemp(name.data()));
  if (!fd.Valid()) return "cannot be written: " + std::string(std::strerror(errno));
  fd.Reset();
  ::unlink(name.c_str());
  return "";
}

TCheckLine CheckSettingsFile(const std::string& ini_path, const TOptions& settings) {
  const std::string item = "Settings file " + ini_path;
  struct stat st {};
  if (::stat(ini_path.c_str(), &st) != 0) {
    return CheckFailed(item, std::string(std::strerror(errno)) +
                                 "; every setting takes its default: write the file (see README)");
  }
  std::vector<std::string> problems = settings.Problems();
  for (std::string& problem : UsageProblems(*settings.Values())) {
    problems.push_back(std::move(problem));
  }
  if (problems.empty()) return CheckOk(item);
  std::string reason;
  for (const std::string& problem : problems) {
    if (!reason.empty()) reason += "; ";
    reason += OneLine(problem);
  }
  return CheckFailed(item, reason);
}

std::vector<TCheckLine> CheckFolders(const std::string& home_folder,
                                     const TSettingsValues& values) {
  struct TFolder {
    std::string what;
    std::string path;
    bool own;  // the service's own folder, which no other user may write
  };
  // Only the service's own folders must be closed to others: the database folder is the
  // database server's.
  std::vector<TFolder> folders = {{"Home folder", home_folder, true}};
  for (const auto& [key, folder] : OwnFolderSettings(values))
    folders.push_back({key, folder, true});
  if (values.DataBaseHost.empty()) {
    folders.push_back({"DataBaseFolder", values.DataBaseFolder, false});
  }
  std::vector<TCheckLine> lines;
  for (const TFolder& folder : folders) {
    const std::string item = folder.what + " " + folder.path;
    std::string problem = FolderWriteProblem(folder.path);
    if (problem.empty() && folder.own) {
      if (const std::string why = FolderSafetyProblem(folder.path); !why.empty()) {
        problem = why +
                  "; another user could plant links and files there, and the service "
                  "refuses to start";
      }
    }
    lines.push_back(problem.empty() ? CheckOk(item) : CheckFailed(item, problem));
  }
  return lines;
}

}  // namespace kevrin
