#include "runtime/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/string_helpers.h"
#include "base/unique_fd.h"
#include "runtime/archive_folder.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

constexpr time_t kSecondsPerDay = 24 * 60 * 60;

// The modification time a file kept for `days` must be older than to be removed at `now`
// (a file exactly `days` old stays), or nothing when such files are kept for ever.
std::optional<time_t> RemoveBefore(int32_t days, time_t now) {
  if (days <= 0) return std::nullopt;
  return now - static_cast<time_t>(days) * kSecondsPerDay;
}

// Removes `name` of the open folder `dir_fd` (shown as `path`) when it is still the regular
// file `inode` of `size` bytes it was listed as: a name replaced meanwhile is left alone.
// Counts it into `count` and `result`.
void RemoveListed(int dir_fd, const std::string& path, const std::string& name, ino_t inode,
                  uint64_t& count, TSweepResult& result) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) result.failures.push_back(path + ": " + std::strerror(errno));
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_ino != inode) return;
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
    if (errno != ENOENT) result.failures.push_back(path + ": " + std::strerror(errno));
    return;
  }
  ++count;
  result.bytes += static_cast<uint64_t>(st.st_size);
}

TUniqueDir OpenFolder(const std::string& folder) {
  return TUniqueDir(::opendir(folder.empty() ? "." : folder.c_str()));
}

void SweepArchiveFolder(const TSettingsValues& settings, time_t now, TSweepResult& result) {
  const std::optional<time_t> sent_before = RemoveBefore(settings.SentArchivesKeepDays, now);
  const std::optional<time_t> set_aside_before = RemoveBefore(settings.SetAsideFilesKeepDays, now);
  if (!sent_before && !set_aside_before) return;
  const TArchiveFolder archives = ArchiveFolderOf(settings);
  const TUniqueDir dir = OpenFolder(archives.Listed());
  if (!dir.Valid()) return;
  for (const TArchiveFolderEntry& entry : archives.List()) {
    const TArchiveState state = entry.archive.state;
    const bool sent = state == TArchiveState::kSent;
    const std::optional<time_t>& before = sent ? sent_before : set_aside_before;
    if ((!sent && !IsSetAside(state)) || !before || entry.modified >= *before) continue;
    RemoveListed(::dirfd(dir.Get()), archives.Listed() + entry.name, entry.name, entry.inode,
                 sent ? result.sent_archives : result.set_aside_files, result);
  }
}

void SweepLogs(const TSettingsValues& settings, const TServiceLog& log, time_t now,
               TSweepResult& result) {
  const std::optional<time_t> before = RemoveBefore(settings.LogFilesKeepDays, now);
  if (!before) return;
  const std::string folder = log.Folder();
  const TUniqueDir dir = OpenFolder(folder);
  if (!dir.Valid()) return;
  struct TOld {
    std::string name;
    ino_t inode;
  };
  std::vector<TOld> old;
  while (const dirent* entry = ::readdir(dir.Get())) {
    if (!log.IsLogFileName(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.Get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_mtime < *before) old.push_back({entry->d_name, st.st_ino});
  }
  // Removed after the listing: a folder changed while it is read may list a name twice or
  // not at all.
  for (const TOld& file : old) {
    RemoveListed(::dirfd(dir.Get()), folder + file.name, file.name, file.inode, result.log_files,
                 result);
  }
}

}  // namespace

std::string TSweepResult::LogLine() const {
  if (Removed() == 0 && failures.empty()) return "";
  std::string line = "Removed " + std::to_string(Removed()) + " old files (" + ByteSizeText(bytes) +
                     "): " + std::to_string(sent_archives) + " sent archives, " +
                     std::to_string(set_aside_files) + " set-aside files, " +
                     std::to_string(log_files) + " daily logs";
  if (!failures.empty()) {
    line += "; could not remove " + std::to_string(failures.size()) + ":";
    for (size_t i = 0; i < failures.size(); ++i) line += (i == 0 ? " " : ", ") + failures[i];
  }
  return line;
}

TSweepResult SweepOldFiles(const TSettingsValues& settings, const TServiceLog& log, time_t now) {
  TSweepResult result;
  try {
    SweepArchiveFolder(settings, now, result);
    SweepLogs(settings, log, now, result);
  } catch (const std::exception& e) {
    result.failures.push_back(std::string("the sweep: ") + e.what());
  }
  return result;
}

}  // namespace kevrin
