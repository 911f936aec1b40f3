#pragma once

#include <string>

#include "base/unique_fd.h"

namespace kevrin {

// One process per home folder. The lock is an exclusive flock on the home folder itself,
// which the kernel releases with the process however it ends, and which no file removal
// can take away (a lock on a file in the folder would be lost with the file). The holder's
// PID is written to a file beside it, so that a second process can say who holds the
// folder; that file is informative only and stays behind. On a file system that cannot
// lock a folder, the lock is taken on that file instead.
class TInstanceLock {
 public:
  // Takes the lock on `folder` and writes this process's PID to `pid_file` (created mode
  // 0600, never through a symbolic link). Throws kevrin::Exception "Another kevrin-service
  // process (PID n) is running in <folder>" when a live process holds the folder ("PID
  // unknown" when its file cannot be read), or the reason the folder or the file cannot
  // be used.
  TInstanceLock(const std::string& folder, const std::string& pid_file);

  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

 private:
  TUniqueFd lock_fd_;  // the folder, or the PID file where the folder cannot be locked
};

}  // namespace kevrin
