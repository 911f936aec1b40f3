#pragma once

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

  // `folder` ends in "/"; `base_name` is the executable name the files are named after.
  TServiceLog(std::string folder, std::string base_name);

  void Open();
  void Close();
  bool IsOpen() const;

  // Appends one line; drops it while closed; file errors are ignored.
  void Write(std::string_view sender, std::string_view message);

  // The file a line written at `when` goes to.
  std::string LogFileName(std::chrono::system_clock::time_point when) const;

  // Tests inject the clock.
  void SetClock(Clock clock);

 private:
  std::string folder_;
  std::string base_name_;
  mutable std::mutex mutex_;
  bool open_ = false;
  Clock clock_;
};

// The process-wide log, in the home folder.
TServiceLog& ServiceLog();

// Writes a line to the process-wide log with `sender` as the class name.
void WriteLog(std::string_view sender, std::string_view message);

// WriteLog only when the setting UseDebugMode is set.
void WriteDebugLog(std::string_view sender, std::string_view message);

}  // namespace kevrin
