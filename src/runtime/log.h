#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kevrin {

// What stands in a log line for the line breaks of a message that has several lines (a
// database error with its SQL codes, a socket error with the server's text): every entry
// stays one line that starts with its time stamp, so the log can be read, searched and
// cut by lines, and nobody can make a line that looks like an entry of its own.
inline constexpr std::string_view kLogLineJoint = " | ";

// The daily service log: one file per day in the home folder, kevrin-service_yymmdd.log,
// lines "%s [%s] %s\r\n" (local date and time, sender class name, message). A message
// never breaks its line: a run of line breaks (CR, LF, VT, FF) inside it is written as
// kLogLineJoint (the blanks before it dropped), those at its start and end are left out.
// Lines are written only while the log is open; the controller's start opens it and its
// stop closes it. The lock lives as long as the object, so a close never pulls it from
// under a writer.
class TServiceLog {
 public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;

  // `folder` ends in "/", or is empty to follow HomeFolder() line by line; `base_name` is
  // the executable name the files are named after. The log starts closed.
  TServiceLog(std::string folder, std::string base_name);

  void Open();
  void Close();
  bool IsOpen() const;

  // Appends one line: the file is opened for appending (created with mode 0640 when
  // missing; a symbolic link in its place is not followed), written and closed again, so
  // it may be moved away between lines. Drops the line while closed. A file error loses
  // the line and never raises; the first failure after a good write (or after the start)
  // goes to the failure reporter, "Cannot write the log file <path>: <reason>", so a log
  // that cannot be written is reported once, not once per line. Thread-safe, also against
  // Close(). Returns whether the line was written.
  bool Write(std::string_view sender, std::string_view message);

  // Where a failing log is reported (the process sets the event log); empty: nowhere.
  using TFailureReporter = std::function<void(const std::string& text)>;
  void SetFailureReporter(TFailureReporter reporter);

  // The file a line written at `when` goes to.
  std::string LogFileName(std::chrono::system_clock::time_point when) const;
  // The folder of the daily files (ends in "/"), and whether `name` (no folder) is one of
  // them: the base name, "_", six digits, ".log", exactly as LogFileName builds it.
  std::string Folder() const;
  bool IsLogFileName(std::string_view name) const;

  // Tests inject the clock; an empty one restores the system clock.
  void SetClock(TClock clock);

  // Whether debug lines are written (UseDebugMode of the settings in force; the process
  // keeps it up to date on every reload). Off at first.
  void SetDebugMode(bool on) { debug_mode_.store(on); }
  bool DebugMode() const { return debug_mode_.load(); }

 private:
  std::string folder_;
  std::string base_name_;
  mutable std::mutex mutex_;
  bool open_ = false;
  bool failing_ = false;
  TFailureReporter failure_reporter_;
  TClock clock_;
  std::atomic<bool> debug_mode_{false};
};

// The local date and time of a log line, "dd.mm.yyyy hh:mm:ss"; only the date when the
// value is exactly midnight (to the millisecond).
std::string LogDateTimeText(std::chrono::system_clock::time_point when);

// The process-wide log, in the home folder.
TServiceLog& ServiceLog();

// Writes a line to the process-wide log with `sender` as the class name.
void WriteLog(std::string_view sender, std::string_view message);

// WriteLog only when the log's debug mode is on (UseDebugMode).
void WriteDebugLog(std::string_view sender, std::string_view message);

}  // namespace kevrin
