#include "database/held_locks_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "runtime/file_helpers.h"

namespace kevrin {
namespace {

// The file is a few lines; anything longer is not this program's record.
constexpr size_t kMostBytes = 4096;

}  // namespace

std::string HeldLocksBlock(const std::string& lines, size_t old_size) {
  std::string block = lines;
  if (block.size() < old_size) block.append(old_size - block.size(), '\n');
  return block;
}

THeldLocksRecord::THeldLocksRecord(std::string path) : path_(std::move(path)) {
  struct stat entry {};
  // A missing file is the usual case: the last run released everything.
  if (::lstat(path_.c_str(), &entry) != 0 && errno == ENOENT) return;
  std::string why;
  TUniqueFd fd = OpenRegularFile(path_, O_RDONLY, why);
  if (fd.Get() < 0) {
    problems_.push_back("The record of held resource locks " + path_ + " is not read: " + why);
    return;
  }
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problems_.push_back("Cannot read " + path_ + ": " + std::strerror(errno));
      return;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMostBytes) {
      problems_.push_back("The record of held resource locks " + path_ +
                          " is longer than a record can be; it is not read");
      return;
    }
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    int32_t number = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), number);
    if (error != std::errc() || rest != line.data() + line.size() || number <= 0) {
      problems_.push_back("The record of held resource locks " + path_ +
                          " holds a line that is no lock number: \"" + std::string(line) + "\"");
      continue;
    }
    recorded_.insert(number);
  }
}

void THeldLocksRecord::Taken(int32_t number) {
  std::lock_guard lock(mutex_);
  ++live_[number];
  const bool added = recorded_.insert(number).second;
  try {
    WriteLocked();
  } catch (...) {
    if (added) recorded_.erase(number);
    if (--live_[number] == 0) live_.erase(number);
    throw;
  }
}

void THeldLocksRecord::Releasing(int32_t number) {
  std::lock_guard lock(mutex_);
  if (recorded_.erase(number) == 0) return;
  try {
    WriteLocked();
  } catch (...) {
    recorded_.insert(number);
    throw;
  }
}

void THeldLocksRecord::Released(int32_t number) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(number);
  if (it != live_.end() && --it->second == 0) live_.erase(it);
}

void THeldLocksRecord::ReleaseFailed(int32_t number) {
  std::lock_guard lock(mutex_);
  if (!recorded_.insert(number).second) return;
  WriteLocked();
}

void THeldLocksRecord::Abandoned(int32_t number) {
  Released(number);
}

std::vector<int32_t> THeldLocksRecord::TakeOrphans() {
  std::lock_guard lock(mutex_);
  std::vector<int32_t> orphans;
  for (int32_t number : recorded_) {
    if (live_.count(number) != 0) continue;
    ++live_[number];
    orphans.push_back(number);
  }
  return orphans;
}

std::set<int32_t> THeldLocksRecord::Recorded() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

void THeldLocksRecord::WriteLocked() {
  std::string text;
  for (int32_t number : recorded_) text += std::to_string(number) + "\n";
  if (!StillOurFile()) {
    // The first write of the run (or after the file was taken away): whatever stands at the
    // path is replaced as a whole, never written through, and the new file kept open.
    file_ = {};
    ReplaceFile(path_, text, 0600);
    SyncFolder(ExtractFilePath(path_));
    std::string why;
    file_ = OpenRegularFile(path_, O_RDWR, why);
    if (!file_.Valid()) throw Exception("Cannot open the file \"" + path_ + "\": " + why);
    file_size_ = text.size();
    return;
  }
  // Later writes go into the open file: no new file and no rename, so a take or release
  // costs one flush of a single block (the record is far shorter than a disk sector). The
  // new lines are written over the old ones with empty lines over the rest, then the file
  // is cut: a process that dies in between leaves the new lines and empty ones, never a
  // number made of the ends of old lines.
  const auto fail = [this](int error) {
    file_ = {};
    throw Exception("Cannot write the file \"" + path_ + "\": " + std::strerror(error));
  };
  const std::string block = HeldLocksBlock(text, file_size_);
  if (::pwrite(file_.Get(), block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) {
    fail(errno == 0 ? EIO : errno);
  }
  if (::ftruncate(file_.Get(), static_cast<off_t>(text.size())) != 0) fail(errno);
  file_size_ = text.size();
  if (::fdatasync(file_.Get()) != 0) fail(errno);
}

bool THeldLocksRecord::StillOurFile() const {
  if (!file_.Valid()) return false;
  struct stat open {};
  struct stat named {};
  return ::fstat(file_.Get(), &open) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
         S_ISREG(named.st_mode) && open.st_ino == named.st_ino && open.st_dev == named.st_dev;
}

}  // namespace kevrin
