#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kevrin {

// Which numbered resource locks (rows of LOCKS) this process holds, kept in a small file so
// that a lock left taken by the death of the process, or by a data module that lost its
// connection before the release, can be released by the next data module of the program.
// A lock enters the file once its take has committed and leaves it just before its release
// is sent; so a lock in the file was taken by this program and its release never committed,
// and nobody else can have taken it since. Thread-safe: data modules of several threads
// share one record.
//
// The file holds one lock number per line. The first write of a run replaces it as a whole
// (a temporary file in the same folder, flushed, renamed over it, the folder flushed), so a
// symbolic link in its place is never followed; later writes rewrite that open file in
// place and flush it, while the path still names it. A file that is no regular file is not
// read.
class THeldLocksRecord {
 public:
  // Reads the locks a former run left in `path` (a missing file: none). Unreadable content
  // is reported through `problems` and the readable numbers are kept.
  explicit THeldLocksRecord(std::string path);
  THeldLocksRecord(const THeldLocksRecord&) = delete;
  THeldLocksRecord& operator=(const THeldLocksRecord&) = delete;

  const std::string& Path() const { return path_; }
  // What was wrong with the file when it was read (empty: nothing).
  const std::vector<std::string>& Problems() const { return problems_; }

  // A data module's take of `number` has committed: the lock is recorded and belongs to a
  // live module. Raises kevrin::Exception when the file cannot be written.
  void Taken(int32_t number);
  // The module is about to send the release of `number`: the lock leaves the file. A release
  // that then fails calls ReleaseFailed. Raises when the file cannot be written (the lock
  // stays recorded).
  void Releasing(int32_t number);
  // The release of `number` committed: the module no longer holds it.
  void Released(int32_t number);
  // The release of `number` did not commit: it is recorded again (still the module's).
  // Raises when the file cannot be written.
  void ReleaseFailed(int32_t number);
  // The module that holds `number` ends without having released it: the lock stays recorded
  // and any later module may release it (see Orphans).
  void Abandoned(int32_t number);
  // The recorded locks no live module of this process holds: left by an earlier run, or by a
  // module that lost its connection. Each one is taken over by the caller as if it had taken
  // it: Releasing, then Released or ReleaseFailed, or Abandoned.
  std::vector<int32_t> TakeOrphans();

  // The numbers in the file now (tests).
  std::set<int32_t> Recorded() const;

 private:
  void WriteLocked();
  // Whether file_ is open and the path still names it.
  bool StillOurFile() const;

  std::string path_;
  std::vector<std::string> problems_;
  mutable std::mutex mutex_;
  std::set<int32_t> recorded_;
  // Locks held by live modules, with the count of modules (a module of another thread may
  // hold the same number after an orphan's release).
  std::map<int32_t, int> live_;
  // The record file as this run wrote it first, for the writes in place.
  TUniqueFd file_;
  size_t file_size_ = 0;
};

// What a write in place puts at the start of a record file of `old_size` bytes to hold
// `lines`: the lines, then empty lines over the rest of the old ones (cut off afterwards).
std::string HeldLocksBlock(const std::string& lines, size_t old_size);

}  // namespace kevrin
