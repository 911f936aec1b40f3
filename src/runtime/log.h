#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kevrin {

// The daily service log: one file per day in the home folder, kevrin-service_yymmdd.log,
// lines "%s [%s] %s\r\n" (local date and time, sender class name, message).
// Lines are written only while the log is open; the controller's start opens it and its
// stop closes it. The lock lives as long as the object, so a close never pulls it from
// under a writer.
class TServiceLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `folder` ends in "/", or is empty to follow HomeFolder() line by line; `base_name` is
  // the executable name the files are named after. The log starts closed.
  TServiceLog(std::string folder, std::string base_name);

  void Open();
  void Close();
  bool IsOpen() const;

  // Appends one line: the file is opened for appending (created with mode 0640 when
  // missing), written and closed again, so it may be moved away between lines. Drops the
  // line while closed; file errors are ignored (the line is lost). Thread-safe, also
  // against Close().
  void Write(std::string_view sender, std::string_view message);

  // The file a line written at `when` goes to.
  std::string LogFileName(std::chrono::system_clock::time_point when) const;

  // Tests inject the clock; an empty one restores the system clock.
  void SetClock(Clock clock);

  // Whether debug lines are written (UseDebugMode of the settings in force; the process
  // keeps it up to date on every reload). Off at first.
  void SetDebugMode(bool on) { debug_mode_.store(on); }
  bool DebugMode() const { return debug_mode_.load(); }

 private:
  std::string folder_;
  std::string base_name_;
  mutable std::mutex mutex_;
  bool open_ = false;
  Clock clock_;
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
