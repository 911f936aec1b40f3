/*
 * Builds the lines of the service log and appends them to a file named after the local date. Write
 * does the whole job under the mutex: it reads the clock, formats the stamp, folds the message
 * into one line, derives the path and passes both to AppendToFile. No descriptor is kept between
 * lines, so a new day's file needs no switching step. Open, Close and the setters take the same
 * mutex and so wait for a line in progress, while the debug flag is atomic and read without it.
 */
#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/paths.h"

namespace kevrin {
namespace {

// localtime_r fills the caller's own struct; plain localtime shares one static buffer between
// threads.
std::tm LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// Appends `data` to `path`; returns 0 or the errno of the failure. A symbolic link in
// the file's place is not followed. A line that cannot be written whole (a full disk) is
// cut off again, so the next line does not continue a torn one.
int AppendToFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return errno;
  struct stat before {};
  // The size before the write is where a torn line is cut off; when it is unknown, nothing is cut.
  const bool size_known = ::fstat(fd, &before) == 0;
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // A return of 0 sets no errno, so EIO stands in for it and the loop cannot spin without
    // progress.
    if (n == 0) {
      error = EIO;
      break;
    }
    // write may take only a part: if 60 of 100 bytes were accepted, the next round offers the
    // remaining 40.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (error != 0 && size_known) {
    while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
  }
  // An earlier error is kept over that of close. EINTR is neither retried nor reported, since
  // Linux has already released the descriptor by then.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

bool IsLineBreak(char c) {
  return c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Appends `message` to `line` with each run of line breaks inside it written as " | " (the
// blanks that ended the line before it dropped) and those at its ends left out.
void AppendOnOneLine(std::string& line, std::string_view message) {
  while (!message.empty() && IsLineBreak(message.front())) message.remove_prefix(1);
  while (!message.empty() && IsLineBreak(message.back())) message.remove_suffix(1);
  // Marks where the message begins, so dropping blanks before a joint never eats the "] " in front
  // of it.
  const size_t start = line.size();
  bool in_break = false;
  for (char c : message) {
    if (IsLineBreak(c)) {
      in_break = true;
      continue;
    }
    // The joint waits for the next ordinary character, so a whole run gives one: "a \r\n\nb"
    // becomes "a | b".
    if (in_break) {
      while (line.size() > start && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      line += kLogLineJoint;
    }
    in_break = false;
    line += c;
  }
}

}  // namespace

std::string LogDateTimeText(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // to_time_t truncates towards the second; floor keeps times before 1970 exact too.
  const auto whole_seconds = floor<seconds>(when);
  // Milliseconds are never printed; they only choose the form. 00:00:00.000 gives the date alone,
  // 00:00:00.001 gives the date with "00:00:00".
  const auto millis = duration_cast<milliseconds>(when - whole_seconds).count();
  const std::tm local = LocalTime(whole_seconds);
  char text[64];
  if (local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0 && millis == 0) {
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900);
  } else {
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec);
  }
  return text;
}

TServiceLog::TServiceLog(std::string folder, std::string base_name)
    : folder_(std::move(folder)), base_name_(std::move(base_name)) {}

void TServiceLog::Open() {
  std::lock_guard lock(mutex_);
  open_ = true;
}

void TServiceLog::Close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool TServiceLog::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Takes no lock, because Write calls it with the non-recursive mutex held; it reads only members
// set by the constructor.
std::string TServiceLog::LogFileName(std::chrono::system_clock::time_point when) const {
  const std::tm local = LocalTime(std::chrono::floor<std::chrono::seconds>(when));
  char date[64];
  // tm_year counts from 1900, so 2024 is 124 and gives 24. The added 100 keeps years before 1900
  // in range: -1 gives 99.
  std::snprintf(date, sizeof date, "%02d%02d%02d", (local.tm_year % 100 + 100) % 100,
                local.tm_mon + 1, local.tm_mday);
  return Folder() + base_name_ + "_" + date + ".log";
}

std::string TServiceLog::Folder() const {
  return folder_.empty() ? HomeFolder() : folder_;
}

bool TServiceLog::IsLogFileName(std::string_view name) const {
  constexpr std::string_view kExtension = ".log";
  constexpr size_t kDateDigits = 6;
  const std::string prefix = base_name_ + "_";
  // The exact length comes first, so the substr below covers just the six digits. They need not
  // form a real date: 999999 passes.
  if (name.size() != prefix.size() + kDateDigits + kExtension.size() || !name.starts_with(prefix) ||
      !name.ends_with(kExtension)) {
    return false;
  }
  const std::string_view date = name.substr(prefix.size(), kDateDigits);
  return std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool TServiceLog::Write(std::string_view sender, std::string_view message) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  try {
    // One reading serves both stamp and file name, so a line written around midnight lands in the
    // file of its own date.
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    std::string line = LogDateTimeText(now);
    // The 6 is " [", "] " and "\r\n", two characters each.
    line.reserve(line.size() + sender.size() + message.size() + 6);
    line += " [";
    line += sender;
    line += "] ";
    AppendOnOneLine(line, message);
    line += "\r\n";
    const std::string path = LogFileName(now);
    const int error = AppendToFile(path, line);
    if (error == 0) {
      failing_ = false;
      return true;
    }
    if (!failing_) {
      // Set before the reporter runs, so one that throws is not called again for the next line.
      // The reporter runs under the mutex and must not call this log's locking methods.
      failing_ = true;
      if (failure_reporter_) {
        failure_reporter_("Cannot write the log file " + path + ": " + std::strerror(error));
      }
    }
  } catch (...) {
    // Writing the log never raises: the line is lost (out of memory, a failing clock).
  }
  return false;
}

void TServiceLog::SetFailureReporter(TFailureReporter reporter) {
  std::lock_guard lock(mutex_);
  failure_reporter_ = std::move(reporter);
}

void TServiceLog::SetClock(TClock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

TServiceLog& ServiceLog() {
  static TServiceLog log("", kExecutableName);
  return log;
}

void WriteLog(std::string_view sender, std::string_view message) {
  ServiceLog().Write(sender, message);
}

void WriteDebugLog(std::string_view sender, std::string_view message) {
  if (!ServiceLog().DebugMode()) return;
  WriteLog(sender, message);
}

}  // namespace kevrin
