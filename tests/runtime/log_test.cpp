/*
 * Checks the service's daily log files: their names, time stamps, line format and behaviour on
 * failure. The tests replace the log's clock with a callback, so the date that picks the file and
 * the stamp in the line are known in advance. Write produces one line only while the log is open,
 * and it neither throws nor stops the caller when the file cannot be written. Most tests use a log
 * object of their own; the last one uses the shared ServiceLog() and therefore has to put its
 * state back.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/file_checks.h"
#include "runtime/paths.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

using std::chrono::system_clock;
using testkit::FileMode;
using testkit::PathExists;
using testkit::ReadFile;
using testkit::TTempFolder;
using testkit::WriteFile;

// A local date and time as a time point.
system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                                   int millis = 0) {
  // tm counts years from 1900 and months from 0, so December 2026 is stored as year 126 and month
  // 11.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether summer time applies on that date. A fixed 0 would shift summer
  // times by an hour where it does.
  tm.tm_isdst = -1;
  // mktime works in whole seconds, so the milliseconds are added afterwards.
  return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

// Exactly midnight is written as the date alone, but one millisecond later the time appears, as
// 00:00:00. Fractions are cut and not rounded: 23:59:59.999 stays on its own day.
TEST(ServiceLog, DateTimeText) {
  const struct {
    system_clock::time_point when;
    const char* text;
  } cases[] = {
      {LocalTime(2026, 12, 15, 14, 3, 7), "15.12.2026 14:03:07"},
      {LocalTime(2026, 1, 2, 0, 0, 0), "02.01.2026"},
      {LocalTime(2026, 1, 2, 0, 0, 0, 1), "02.01.2026 00:00:00"},
      {LocalTime(2026, 1, 2, 0, 0, 1), "02.01.2026 00:00:01"},
      {LocalTime(2026, 1, 1, 23, 59, 59, 999), "01.01.2026 23:59:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogDateTimeText(c.when), c.text);
  }
}

TEST(ServiceLog, LinesEitherSideOfMidnightGoToTwoFiles) {
  TTempFolder dir;
  TServiceLog log(dir.Path(), "kevrin-service");
  log.Open();
  system_clock::time_point now = LocalTime(2026, 12, 31, 23, 59, 59);
  // The clock reads the variable by reference, so assigning a new value to now is enough to move
  // the log's time.
  log.SetClock([&] { return now; });
  log.Write("TKevrinControllerService", "before");
  // The first instant of the new year: the line must go to the file of the new day, and its stamp
  // has no time part.
  now = LocalTime(2027, 1, 1, 0, 0, 0);
  log.Write("TKevrinNomSyncService", "after");
  now = LocalTime(2027, 1, 1, 0, 0, 5);
  log.Write("TArticle", "Грешка: ред 1\r\nред 2");
  log.Write("TArticle", "");

  EXPECT_EQ(ReadFile(dir / "kevrin-service_261231.log"),
            "31.12.2026 23:59:59 [TKevrinControllerService] before\r\n");
  EXPECT_EQ(ReadFile(dir / "kevrin-service_270101.log"),
            "01.01.2027 [TKevrinNomSyncService] after\r\n"
            "01.01.2027 00:00:05 [TArticle] Грешка: ред 1 | ред 2\r\n"
            "01.01.2027 00:00:05 [TArticle] \r\n");
  // The name comes from the time passed in, here the same day as the last lines written.
  EXPECT_EQ(log.LogFileName(now), dir / "kevrin-service_270101.log");
}

TEST(ServiceLog, AMessageOfSeveralLinesIsWrittenAsOneLine) {
  // Each entry starts with its time stamp: the lines of a database or socket error are
  // joined, and no text can make a line that passes for an entry of its own.
  const struct {
    const char* what;
    std::string message;
    std::string written;
  } cases[] = {
      {"database error", "Грешка: Dynamic SQL Error\nSQL error code = -204\nTable unknown\nPAYMENT",
       "Грешка: Dynamic SQL Error | SQL error code = -204 | Table unknown | PAYMENT"},
      {"socket error with CR LF", "Failed to save\r\nГрешка: Connection refused",
       "Failed to save | Грешка: Connection refused"},
      {"a run of breaks is one joint", "a\r\n\r\n\nb\rc", "a | b | c"},
      {"vertical tab and form feed", "a\vb\fc", "a | b | c"},
      {"breaks at the ends are left out", "\r\n\nhead and tail\r\n", "head and tail"},
      {"a forged entry stays inside its own line",
       "ok\n01.01.2027 00:00:05 [TKevrinControllerService] Service stopped",
       "ok | 01.01.2027 00:00:05 [TKevrinControllerService] Service stopped"},
      {"only breaks", "\r\n\n", ""},
      {"tabs and other bytes stay", "a\tb\x01c", "a\tb\x01c"},
      {"blanks that end a line go", "host 127.0.0.1. \t\r\n  Socket Error # 111",
       "host 127.0.0.1. |   Socket Error # 111"},
      {"blanks before the first break go, the line's own prefix stays", "  \nx", " | x"},
  };
  // Breaks at either end vanish and a run in the middle becomes one " | ", so "a\r\n\r\n\nb\rc"
  // gives "a | b | c". Blanks before a break go, while those after it stay. In "  \nx" the text
  // starts with blanks and not with a break, so the joint remains in front and gives " | x".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock stands still and so each row writes to the same file name; a new folder keeps the
    // rows' lines apart.
    TTempFolder dir;
    TServiceLog log(dir.Path(), "kevrin-service");
    log.Open();
    const auto when = LocalTime(2027, 1, 1, 0, 0, 5);
    log.SetClock([&] { return when; });
    // Write reports whether the line reached the file, so a failed write stops here and not at the
    // comparison.
    ASSERT_TRUE(log.Write("TDM", c.message));
    EXPECT_EQ(ReadFile(dir / "kevrin-service_270101.log"),
              "01.01.2027 00:00:05 [TDM] " + c.written + "\r\n");
  }
}

TEST(ServiceLog, AppendsToAnExistingFileAndCreatesNewOnesPrivate) {
  TTempFolder dir;
  // Fixes the umask for a known result: 022 takes nothing off 0640, whereas a file asked for with
  // 0666 would end up as 0644. The mask belongs to the whole process and is put back below.
  const mode_t old_mask = ::umask(022);
  TServiceLog log(dir.Path(), "kevrin-service");
  log.Open();
  const auto when = LocalTime(2026, 3, 4, 5, 6, 7);
  log.SetClock([&] { return when; });
  // Created after Open, as another process might do it. The log must add to what it finds at the
  // time of writing and not cut the file short.
  WriteFile(dir / "kevrin-service_260304.log", "from another process\r\n");
  log.Write("T", "one");
  EXPECT_EQ(ReadFile(dir / "kevrin-service_260304.log"),
            "from another process\r\n04.03.2026 05:06:07 [T] one\r\n");

  // One day later the name changes, so this write has to create its file.
  log.SetClock([&] { return when + std::chrono::hours(24); });
  log.Write("T", "two");
  EXPECT_EQ(FileMode(dir / "kevrin-service_260305.log"), 0640u);
  ::umask(old_mask);

  // A folder that does not exist: the line is lost, nothing raises.
  TServiceLog lost(dir / "missing/", "kevrin-service");
  // Opening in a missing folder raises nothing, and the folder is not created either.
  lost.Open();
  EXPECT_NO_THROW(lost.Write("T", "lost"));
  EXPECT_FALSE(PathExists(dir / "missing"));
}

TEST(ServiceLog, AFileThatCannotBeWrittenIsReportedOnceAndTheWritersGoOn) {
  TTempFolder dir;
  TTempFolder elsewhere;
  struct TCase {
    const char* what;
    // Puts something at the log's path that makes writing fail; mend takes it away again.
    std::function<void(const std::string& path)> spoil;
    std::function<void(const std::string& path)> mend;
    std::string reason;
  };
  const TCase cases[] = {
      {"the path is a folder",
       [](const std::string& path) { std::filesystem::create_directory(path); },
       [](const std::string& path) { std::filesystem::remove(path); }, "Is a directory"},
      {"a symbolic link in its place",
       [&](const std::string& path) {
         // The target does not exist, so a log that followed the link would create it. That is
         // what the check on "aimed-at" below looks for.
         std::filesystem::create_symlink(elsewhere / "aimed-at", path);
       },
       [](const std::string& path) { std::filesystem::remove(path); },
       "Too many levels of symbolic links"},
      {"the disk is full",  // a character device that fails every write with ENOSPC
       [](const std::string& path) {
         // Making a device node needs root or the matching capability.
         ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 7)), 0);
       },
       [](const std::string& path) { std::filesystem::remove(path); }, "No space left on device"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> reports;
    TServiceLog log(dir.Path(), "kevrin-service");
    log.SetFailureReporter([&](const std::string& text) { reports.push_back(text); });
    log.Open();
    const auto when = LocalTime(2026, 3, 4, 5, 6, 7);
    log.SetClock([&] { return when; });
    const std::string path = dir / "kevrin-service_260304.log";
    c.spoil(path);
    // Three failures in a row must give one report, or a full disk would cause one for every line.
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(log.Write("T", "lost"));
    EXPECT_EQ(reports,
              std::vector<std::string>{"Cannot write the log file " + path + ": " + c.reason});
    EXPECT_FALSE(PathExists(elsewhere / "aimed-at"));
    // Once the log can be written again it is; a later failure is reported again.
    c.mend(path);
    // A successful write ends the run of failures, so the next failure counts as new. The lost
    // lines are not kept and written later: the file holds just this one.
    log.Write("T", "back");
    EXPECT_EQ(ReadFile(path), "04.03.2026 05:06:07 [T] back\r\n");
    // Clears the path, because spoil has to create its folder, link or device there.
    std::filesystem::remove(path);
    c.spoil(path);
    log.Write("T", "lost again");
    // One report for each of the two runs of failures.
    EXPECT_EQ(reports.size(), 2u);
    c.mend(path);
  }
}

TEST(ServiceLog, LinesDroppedWhileClosed) {
  TTempFolder dir;
  TServiceLog log(dir.Path(), "kevrin-service");
  const auto when = LocalTime(2026, 6, 1, 12, 0, 0);
  // The clock may be set before the log is opened.
  log.SetClock([&] { return when; });
  const std::string file = dir / "kevrin-service_260601.log";

  EXPECT_FALSE(log.IsOpen());
  // A line written while the log is closed is dropped and not held back for the next Open; the
  // final comparison shows neither of the two.
  log.Write("T", "before open");
  EXPECT_FALSE(PathExists(file));
  log.Open();
  log.Write("T", "open");
  log.Close();
  EXPECT_FALSE(log.IsOpen());
  log.Write("T", "closed");
  log.Open();
  log.Write("T", "reopened");
  EXPECT_EQ(ReadFile(file),
            "01.06.2026 12:00:00 [T] open\r\n"
            "01.06.2026 12:00:00 [T] reopened\r\n");
}

// Writers on several threads while another opens and closes the log: every line in the
// file is whole, and nothing crashes.
TEST(ServiceLog, ConcurrentWritersAndClose) {
  TTempFolder dir;
  TServiceLog log(dir.Path(), "kevrin-service");
  const auto when = LocalTime(2026, 6, 1, 12, 0, 0);
  log.SetClock([&] { return when; });
  log.Open();
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  const std::string message(300, 'x');
  for (int t = 0; t < 3; ++t) {
    // The thread number is captured by value, since the loop changes its own t while the threads
    // are already running. The message is only read, so sharing it by reference is fine.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) log.Write("TWriter" + std::to_string(t), message);
    });
  }
  // Closes and opens without a pause, so that many writes meet a change of state.
  std::thread toggler([&] {
    while (!done.load()) {
      log.Close();
      log.Open();
    }
  });
  // The writers are joined first, so the toggling goes on for as long as they write; only then is
  // the toggler told to stop.
  for (auto& w : writers) w.join();
  done = true;
  toggler.join();

  // Read after all threads have been joined. The assertions below leave the test at once, and
  // destroying a thread that was not joined would end the process.
  const std::string text = ReadFile(dir / "kevrin-service_260601.log");
  size_t start = 0;
  size_t lines = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    ASSERT_TRUE(line.starts_with("01.06.2026 12:00:00 [TWriter")) << line;
    ASSERT_TRUE(line.ends_with("] " + message)) << line;
    // The stamp and name take 31 characters and the message 300, so a whole line has 331. Another
    // length would mean that two writes were mixed, even where the start and the end look right.
    ASSERT_EQ(line.size(), std::string("01.06.2026 12:00:00 [TWriter0] ").size() + 300);
    ++lines;
    start = end + 2;
  }
  // Three writers with 300 lines each give 900 at most. Fewer are fine, because lines written
  // while the log was closed are dropped.
  EXPECT_LE(lines, 900u);
}

TEST(ServiceLog, DebugLinesOnlyWithDebugMode) {
  TTempFolder home;
  // Set before the shared log is opened, so that its files land in the temporary folder.
  SetHomeFolder(home.Path());
  ServiceLog().Open();
  const auto when = LocalTime(2026, 6, 1, 12, 0, 0);
  ServiceLog().SetClock([&] { return when; });
  const std::string file = home / "kevrin-service_260601.log";

  WriteDebugLog("TNoSettings", "dropped");  // debug mode is off until settings say otherwise

  WriteFile(home / "kevrin-service.ini", "[Main]\nUseDebugMode=0\n");
  TOptions options(home / "kevrin-service.ini", home.Path());
  // Passes the debug switch from the settings to the log. TOptions knows nothing of the log
  // itself; this callback is the link between them.
  options.OnReload(
      [](const TSettingsValues& values) { ServiceLog().SetDebugMode(values.UseDebugMode); });
  WriteDebugLog("TKevrinNomSyncService", "debug off");
  WriteLog("TKevrinNomSyncService", "plain");

  WriteFile(home / "kevrin-service.ini", "[Main]\nUseDebugMode=1\n");
  // Changing the file alone has no effect on the log; the new value arrives through the reload and
  // its callback.
  options.ReloadSettings();
  WriteDebugLog("TKevrinNomSyncService", "debug on");

  // The shared log outlives this test, so its debug mode, open state, clock and folder are put
  // back. The clock above all must go, as it refers to a local variable of this test.
  ServiceLog().SetDebugMode(false);
  ServiceLog().Close();
  ServiceLog().SetClock(nullptr);
  WriteLog("TKevrinNomSyncService", "closed");
  SetHomeFolder("");

  // Two of the five lines written remain: debug lines need the switch, and the last plain line
  // came after Close.
  EXPECT_EQ(ReadFile(file),
            "01.06.2026 12:00:00 [TKevrinNomSyncService] plain\r\n"
            "01.06.2026 12:00:00 [TKevrinNomSyncService] debug on\r\n");
}

}  // namespace
}  // namespace kevrin
