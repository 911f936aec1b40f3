#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kevrin {

class TServiceLog;
struct TSettingsValues;

// What one sweep of old files removed, and what it could not.
struct TSweepResult {
  uint64_t sent_archives = 0;
  uint64_t set_aside_files = 0;
  uint64_t log_files = 0;
  uint64_t bytes = 0;
  // "<path>: <reason>" of each old file that could not be removed.
  std::vector<std::string> failures;

  uint64_t Removed() const { return sent_archives + set_aside_files + log_files; }
  // The one log line of the sweep, or "" when it removed nothing and nothing failed.
  std::string LogLine() const;
};

// Removes the old files the service itself made, by their modification time against `now`:
//  - in the archive folder (RarFilesDir, RarFileMask, AlreadySentExt), the sent archives
//    older than SentArchivesKeepDays and the set-aside files (".prev", ".tmp.prev") older
//    than SetAsideFilesKeepDays, every copy form included;
//  - in the folder of `log`, its daily files older than LogFilesKeepDays.
// Only regular files under the names the archive folder or the log builds: a waiting or
// in-progress archive, a file of another name, a symbolic link (never followed) or a
// folder stays, whatever its age. "Older than" is strict: a file exactly the limit's days
// old stays, one second more and it goes. A limit of 0 or less keeps those files for ever.
// Never throws; a file that cannot be removed is counted in `failures`.
TSweepResult SweepOldFiles(const TSettingsValues& settings, const TServiceLog& log, time_t now);

}  // namespace kevrin
