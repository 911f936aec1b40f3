// The archive generator service in-process: its ticks start runs on a worker thread, one at
// a time; pause holds a run between its steps; stop and destroy end a slow archiver; the
// controller's list learns the new archive's number.

#include "archive/arc_gen_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "arc_gen_fixture.h"
#include "archive_files.h"
#include "controller/controller_service.h"
#include "database/replication_installer.h"
#include "database/start_check.h"
#include "runtime/archive_disk.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/settings.h"
#include "support/service_context.h"
#include "support/test_database.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::WaitFor;
using testkit::WriteFile;

class ArcGenServiceTest : public testkit::TArcGenServiceTest {
 protected:
  void SetUp() override { SetUpGenerator("BlockStandardReplType=0\r\n"); }

  void Configure(const std::string& more) { env_.Configure(more); }

  // The control requests as the service host makes them.
  void Start() {
    service_->MarkStopRequested(false);
    service_->MarkPauseHeld(false);
    service_->ServiceStart();
  }
  void Stop() {
    service_->MarkStopRequested(true);
    service_->ServiceStop();
  }
  void Shutdown() {
    service_->MarkStopRequested(true);
    service_->ServiceShutdown();
  }
  bool Pause() {
    service_->MarkPauseHeld(true);
    return service_->ServicePause();
  }
  bool Continue() {
    service_->MarkPauseHeld(false);
    return service_->ServiceContinue();
  }

  std::vector<int32_t> Numbers() {
    TArchiveNumbersLock numbers = env_.archive_numbers.LockArchiveNumbers();
    return numbers ? *numbers : std::vector<int32_t>{};
  }
  std::string Log() { return env_.Log(); }
  std::string Archives() { return env_.settings->Values()->RarFilesDir; }
  int ArchiverCalls() {
    const std::string calls = ReadFile(home_.Path() + "rar.calls");
    int count = 0;
    for (size_t at = calls.find("--\n"); at != std::string::npos; at = calls.find("--\n", at + 1)) {
      ++count;
    }
    return count;
  }
  // The process number of the stand-in archiver, once it runs.
  pid_t WaitForArchiver() {
    const std::string pid_file = home_.Path() + "rar.pid";
    if (!WaitFor([&] { return !ReadFile(pid_file).empty(); }, std::chrono::seconds(60))) return 0;
    return std::stoi(ReadFile(pid_file));
  }
  static bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  testkit::TTempFolder& home_ = env_.home;
};

TEST_F(ArcGenServiceTest, ATickRunsTheArchiveRunAndTheNewNumberReachesTheControllersList) {
  service_->ServiceCreate();
  Start();
  EXPECT_TRUE(service_->CanRun());
  EXPECT_TRUE(service_->Timer().Enabled());
  EXPECT_EQ(service_->Timer().Interval(), 600000u);
  EXPECT_TRUE(Numbers().empty());

  Tick();
  ASSERT_TRUE(RunEnds());
  EXPECT_TRUE(testkit::Exists(Archives() + "xml1.rar"));
  EXPECT_EQ(Numbers(), std::vector<int32_t>{1});
  EXPECT_TRUE(service_->Timer().Enabled());
  const std::string log = Log();
  EXPECT_NE(log.find(" [TArchiveGenerator] Начало на процеса - "), std::string::npos) << log;
  EXPECT_NE(log.find(" [TArchiveGenerator] Процесът приключи!\r\n"), std::string::npos) << log;
  // "status" shows the tick and the new archive.
  const TServiceStatus::TSnapshot status = service_->Status().Snapshot();
  EXPECT_TRUE(status.last_tick.has_value());
  ASSERT_EQ(status.figures.size(), 5u);
  EXPECT_EQ(status.figures[0].first, "last archive");
  EXPECT_EQ(status.figures[0].second.number, 1);
  EXPECT_EQ(status.figures[0].second.Shown().rfind("1 at ", 0), 0u)
      << status.figures[0].second.Shown();
  // The archive folder and its file system, as of the run's end.
  EXPECT_EQ(Figure(status, "archive folder files"), "1");
  EXPECT_EQ(Figure(status, "archive folder bytes"),
            std::to_string(std::filesystem::file_size(Archives() + "xml1.rar")));
  const std::optional<TDiskSpace> space = DiskSpaceOf(Archives());
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(Figure(status, "min free bytes"),
            std::to_string(FreeSpaceFloor(*env_.settings->Values(), space->total_bytes)));
  const std::string free_bytes = Figure(status, "free bytes");
  ASSERT_FALSE(free_bytes.empty());
  EXPECT_EQ(free_bytes.find_first_not_of("0123456789"), std::string::npos) << free_bytes;
}

// "last archive" is the highest number of a waiting or sent archive (its plain name, a
// regular file), with that file's time; no other name of the archive folder counts.
TEST_F(ArcGenServiceTest, TheLastArchiveFigureIsTheHighestWaitingOrSentArchive) {
  ForceDirectories(Archives());
  for (const char* name :
       {"xml3.rar", "xml7.rar.sent", "xml9.rar.prev", "xml10.rar(1).sent", "xml11.rar.tmp.prev",
        "xml012.rar", "XML13.RAR", "abc14.rar", "xml15.rar.sent.bak"}) {
    WriteFile(Archives() + name, "archive");
  }
  ASSERT_EQ(::symlink((Archives() + "xml3.rar").c_str(), (Archives() + "xml16.rar.sent").c_str()),
            0);
  const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Archives() + "xml7.rar.sent").c_str(), times, 0), 0);
  Start();
  const TServiceStatus::TSnapshot status = service_->Status().Snapshot();
  EXPECT_EQ(Figure(status, "last archive"),
            "7 at " + FormatStatusTime(TServiceStatus::TClock::from_time_t(1600000000)));
  // The numbers a monitor reads: the archive's number and its file's time, as they are.
  EXPECT_EQ(status.figures[0].first, "last archive");
  EXPECT_EQ(status.figures[0].second,
            TFigureValue::NumberAtTime(7, TServiceStatus::TClock::from_time_t(1600000000)));
  EXPECT_EQ(Value(status, "archive folder bytes"), TFigureValue::Bytes(35));
  // Every regular file under one of the folder's names: the link and the foreign names not.
  EXPECT_EQ(Figure(status, "archive folder files"), "5");
  EXPECT_EQ(Figure(status, "archive folder bytes"), "35");
}

TEST_F(ArcGenServiceTest, OneRunAtATime) {
  service_->ServiceCreate();
  Start();
  WriteFile(home_.Path() + "rar.delay", "2");
  Tick();
  ASSERT_NE(WaitForArchiver(), 0);
  Tick();
  Tick();
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(ArchiverCalls(), 1);
  // The next tick starts the next run.
  std::filesystem::remove(home_.Path() + "rar.delay");
  Tick();
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(ArchiverCalls(), 2);
}

TEST_F(ArcGenServiceTest, TheBlockSettingStartsNoRun) {
  Configure("BlockStandardReplType=1\r\n");
  service_->ServiceCreate();
  Start();
  EXPECT_TRUE(service_->Timer().Enabled());
  Tick();
  EXPECT_FALSE(service_->Running());
  EXPECT_TRUE(service_->Timer().Enabled());
  EXPECT_EQ(ArchiverCalls(), 0);
  EXPECT_TRUE(ListFolder(home_.Path(), "xml*", true, false).empty());
  EXPECT_NE(Log().find(" [TKevrinArcGenService] Първи тип репликация е блокиран!\r\n"),
            std::string::npos);
}

TEST_F(ArcGenServiceTest, PauseHoldsTheRunBetweenStepsAndContinueLetsItFinish) {
  std::mutex mutex;
  std::condition_variable changed;
  int points = 0;
  bool released = false;
  TArchiveRunHost host;
  host.fault_point = [&](std::string_view) {
    std::unique_lock lock(mutex);
    ++points;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  service_->SetRunHostForTests(host);
  service_->ServiceCreate();
  Start();
  Tick();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return points == 1; }));
  }
  EXPECT_TRUE(Pause());
  EXPECT_FALSE(service_->Timer().Enabled());
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(points, 1) << "a paused run takes no further step";
  }
  EXPECT_TRUE(service_->Running());

  EXPECT_TRUE(Continue());
  EXPECT_TRUE(service_->Timer().Enabled());
  ASSERT_TRUE(RunEnds());
  EXPECT_GT(points, 5);
  EXPECT_NE(Log().find(" [TArchiveGenerator] Процесът приключи!\r\n"), std::string::npos);
  // Without a run, pause and continue only stop and start the timer.
  EXPECT_TRUE(Pause());
  EXPECT_FALSE(service_->Timer().Enabled());
  EXPECT_TRUE(Continue());
  EXPECT_TRUE(service_->Timer().Enabled());
}

TEST_F(ArcGenServiceTest, StopAndDestroyEndASlowArchiver) {
  for (const char* how : {"stop", "shutdown", "destroy"}) {
    SCOPED_TRACE(how);
    std::filesystem::remove(home_.Path() + "rar.pid");
    WriteFile(home_.Path() + "rar.delay", "120");
    service_->ServiceCreate();
    Start();
    Tick();
    const pid_t archiver = WaitForArchiver();
    ASSERT_NE(archiver, 0);
    ASSERT_FALSE(Gone(archiver));
    const auto asked = std::chrono::steady_clock::now();
    if (std::string(how) == "stop") {
      Stop();
    } else if (std::string(how) == "shutdown") {
      Shutdown();
    } else {
      service_->ServiceDestroy();
    }
    EXPECT_FALSE(service_->Timer().Enabled());
    EXPECT_TRUE(WaitFor([&] { return Gone(archiver); }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    ASSERT_TRUE(RunEnds());
    EXPECT_NE(Log().find("Архиваторът е спрян при спиране на услугата"), std::string::npos);
  }
  // A service destroyed while its run goes on ends the run with it.
  std::filesystem::remove(home_.Path() + "rar.pid");
  Start();
  Tick();
  const pid_t archiver = WaitForArchiver();
  ASSERT_NE(archiver, 0);
  service_.reset();
  EXPECT_TRUE(Gone(archiver));
}

// The start puts right what a killed service left, before any run: the whole archive of a
// committed packet still under its ".tmp" name takes its name, and the half archive and work
// folder of the packet being built when it was killed (never committed) are removed.
TEST_F(ArcGenServiceTest, TheStartNamesACommittedArchiveAndClearsTheUncommittedPacket) {
  {
    TDM dm(env_.db.Settings());
    dm.ExecSQL("UPDATE REPL_DATA SET CURRENT_RECORD_ID = 3");
    dm.Commit();
  }
  const std::string archives = Archives();
  ForceDirectories(archives);
  WriteFile(archives + "xml3.rar.tmp", "whole packet 3");
  WriteFile(archives + "xml4.rar.tmp", "half packet 4");
  std::filesystem::create_directories(home_.Path() + "xml4");
  WriteFile(home_.Path() + "xml4/T[1].xml", "<t/>");
  Start();
  EXPECT_FALSE(service_->Running());
  EXPECT_EQ(ReadFile(archives + "xml3.rar"), "whole packet 3");
  EXPECT_FALSE(testkit::Exists(archives + "xml3.rar.tmp"));
  EXPECT_FALSE(testkit::Exists(archives + "xml4.rar.tmp"));
  EXPECT_FALSE(testkit::Exists(archives + "xml4.rar"));
  EXPECT_FALSE(testkit::Exists(home_.Path() + "xml4"));
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("Архивът " + archives + "xml3.rar.tmp получи името " + archives +
                      "xml3.rar") != std::string::npos;
  })) << Log();
  Stop();
}

}  // namespace
}  // namespace kevrin
