#include "check/metrics_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/unique_fd.h"
#include "check/settings_check.h"
#include "platform/acting_user.h"
#include "platform/status_metrics.h"
#include "runtime/file_helpers.h"
#include "runtime/home_folder_check.h"

namespace kevrin {
namespace {

constexpr const char* kChangeSetting = "or change MetricsTextFile";

// The user CHECK runs as, as the administrator knows it: "user <name>" or "user <uid>".
std::string ThisUser() {
  const uid_t uid = ::geteuid();
  const std::optional<TUserEntry> user = FindUser(uid);
  return "user " + (user ? user->name : std::to_string(uid));
}

// Why the service cannot keep its file under a name where `st` (not a regular file) stands.
std::string NotAFile(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    return "a symbolic link stands at that name, which the service replaces with its file "
           "instead of writing through it: remove the link, or name the file it leads to in "
           "MetricsTextFile";
  }
  if (S_ISDIR(st.st_mode)) {
    return std::string(
               "a folder stands at that name, which the service cannot replace with its "
               "file: remove it, ") +
           kChangeSetting;
  }
  const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  return std::string(kind) +
         " stands at that name, not a file, and the service replaces it with its file: "
         "remove it, " +
         kChangeSetting;
}

// Whether the sticky bit of the folder `dir` keeps this process from removing the name
// `taken` stands at, as the writer removes a temporary name it finds taken.
bool StickyKeepsFromRemoving(const struct stat& dir, const struct stat& taken) {
  const uid_t uid = ::geteuid();
  return (dir.st_mode & S_ISVTX) != 0 && uid != 0 && dir.st_uid != uid && taken.st_uid != uid;
}

}  // namespace

TCheckLine CheckMetricsFile(const std::string& home_folder, const TSettingsValues& values) {
  const std::string path = MetricsFilePath(values, home_folder);
  if (path.empty()) {
    return {"Metrics file", TCheckStatus::kNotUsed,
            "MetricsTextFile is empty, no status file is written for Prometheus"};
  }
  const std::string item = "Metrics file " + path;
  const std::string folder = MetricsFileFolder(path);
  const std::string let_write = "let the service's user create files in " + folder +
                                " (its owner, or a group it belongs to), " + kChangeSetting;

  struct stat dir {};
  const int error = ::stat(folder.c_str(), &dir) == 0 ? 0 : errno;
  if (error == ENOENT) {
    return CheckFailed(item, "the folder " + folder +
                                 " does not exist: create it, writable by the service's user, " +
                                 kChangeSetting);
  }
  if (error == ENOTDIR || (error == 0 && !S_ISDIR(dir.st_mode))) {
    return CheckFailed(item, folder + " is not a folder: change MetricsTextFile");
  }
  if (error != 0) {
    return CheckFailed(item, "the folder " + folder + " cannot be reached by " + ThisUser() + ": " +
                                 std::strerror(error) + ": let the service's user reach it, " +
                                 kChangeSetting);
  }

  struct stat file {};
  if (::lstat(path.c_str(), &file) == 0) {
    if (!S_ISREG(file.st_mode)) return CheckFailed(item, NotAFile(file));
  } else if (const int look_error = errno; look_error != ENOENT) {
    return CheckFailed(item, "cannot be looked at by " + ThisUser() + ": " +
                                 std::strerror(look_error) + ": " + let_write);
  }

  // The writer's own first step, under its own name; what CHECK made it removes again, and
  // only that (the service, running, may have taken the name over meanwhile).
  std::string note;
  const std::string temporary = MetricsTemporaryPath(path);
  if (const TUniqueFd probe = CreateMetricsTemporary(temporary); probe.Valid()) {
    if (const int remove_error = RemoveIfStillOpenFile(temporary, probe.Get()); remove_error != 0) {
      return CheckFailed(item, ThisUser() + " cannot remove " + temporary + ": " +
                                   std::strerror(remove_error) + ": " + let_write);
    }
  } else if (const int create_error = errno; create_error != EEXIST) {
    return CheckFailed(
        item, ThisUser() + " cannot create " + temporary + ": " + std::strerror(create_error) +
                  ": " +
                  (create_error == ENAMETOOLONG ? "choose a shorter name in MetricsTextFile"
                                                : let_write));
  } else {
    struct stat taken {};
    if (::lstat(temporary.c_str(), &taken) == 0 && StickyKeepsFromRemoving(dir, taken)) {
      return CheckFailed(item, temporary + " belongs to user " + std::to_string(taken.st_uid) +
                                   " and the sticky bit of " + folder + " keeps " + ThisUser() +
                                   " from removing it, so no status is written: remove it as "
                                   "root, and let only the service's user write in the folder");
    }
    if (const std::string why = FolderWriteProblem(folder); !why.empty()) {
      return CheckFailed(item, "the folder " + folder + " " + why + ": " + let_write);
    }
    note = temporary +
           " is taken: a write in progress, or one a stopped service left, which the next write "
           "replaces";
  }

  std::vector<std::string> warnings;
  if ((dir.st_mode & S_IWOTH) != 0) {
    warnings.push_back(folder + " can be written by every user (mode " + FileModeText(dir.st_mode) +
                       "): another user can put figures of their own beside the service's or "
                       "keep it from writing; let only the service's user (or its group) write "
                       "there");
  }
  if (!path.ends_with(".prom")) {
    warnings.push_back("node_exporter's textfile collector reads only names ending in .prom");
  }
  if (warnings.empty()) return CheckOk(item, note);
  std::string reason;
  for (const std::string& warning : warnings) {
    if (!reason.empty()) reason += "; ";
    reason += warning;
  }
  return CheckWarning(item, reason);
}

}  // namespace kevrin
