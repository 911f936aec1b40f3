/*
 * Drives the controller service through creation, start, folder scan, sweep tick and stop, and
 * looks at what it leaves in the list of archive numbers, the log, the reported errors and the
 * archive folder. The fixture fills that folder before each test, and the controller works on the
 * context it is given, so the tests change settings or the database there and read the results
 * back from it. The list and the log exist between start and stop only, and a failed start must
 * leave neither. Whoever uses the list holds its lock, and a stop waits for that holder.
 */
#include "controller/controller_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "database/replication_installer.h"
#include "platform/timer.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/settings.h"
#include "support/service_context.h"

namespace kevrin {
namespace {

class ControllerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archives_ = env_.settings->Values()->RarFilesDir;
    // A negative number is no archive either.
    for (const char* name :
         {"xml12.rar", "xml3.rar", "xml4.rar.sent", "notes.txt", "xml.rar", "xml-2.rar"}) {
      // Of these six names the scan should list two, xml3.rar and xml12.rar.
      testkit::WriteFile(archives_ + name, "");
    }
  }
  // Copies the list while holding its lock. No list and an empty list both come back as {}, so
  // tests that care about the difference take the lock themselves.
  std::vector<int32_t> Numbers() {
    TArchiveNumbersLock numbers = env_.archive_numbers.LockArchiveNumbers();
    if (!numbers) return {};
    return *numbers;
  }

  std::string Log() { return env_.Log(); }

  // Must stay declared before controller_, which is built from its context and has to be destroyed
  // first.
  testkit::TTestServiceContext env_;
  std::string archives_;
  TKevrinControllerService controller_{*env_.context};
};

TEST_F(ControllerServiceTest, Names) {
  EXPECT_EQ(controller_.Name(), "KevrinControllerService");
  EXPECT_EQ(controller_.DisplayName(), "Kevrin ControllerService");
  EXPECT_EQ(controller_.ClassName(), "TKevrinControllerService");
}

TEST_F(ControllerServiceTest, ArchiveListExistsOnlyWhileRunningAndHoldsEachArchiveOnce) {
  EXPECT_FALSE(env_.archive_numbers.LockArchiveNumbers());
  controller_.ScanArchiveFolder();  // not running: nothing happens
  EXPECT_FALSE(env_.archive_numbers.LockArchiveNumbers());

  controller_.ServiceStart();
  // The order is by number; by name, xml12.rar would come before xml3.rar.
  const std::vector<int32_t> listed = {3, 12};
  EXPECT_EQ(Numbers(), listed);

  // A second scan finds nothing new.
  controller_.ScanArchiveFolder();
  EXPECT_EQ(Numbers(), listed);

  {
    TArchiveNumbersLock numbers = env_.archive_numbers.LockArchiveNumbers();
    ASSERT_TRUE(numbers);
    numbers.TakeAll();
    numbers.Add(7);
    // Gives the list back before the end of the block; the lock object is empty from then on.
    env_.archive_numbers.UnlockArchiveNumbers(numbers);
    EXPECT_FALSE(numbers);
  }
  // The next holder sees the change, and 3 and 12 do not come back without another scan.
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{7}));

  // Only the names RarFileMask builds.
  testkit::WriteFile(archives_ + "pack5.zip", "");
  env_.Configure("RarFileMask=pack%d.zip\r\n");
  controller_.ScanArchiveFolder();
  // 5 comes from pack5.zip and 7 was already there. The xml archives are still in the folder but
  // no longer fit the mask.
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{5, 7}));
  // Back to the default mask, or the fresh scan after the next start would not find 3 and 12.
  env_.Configure("");

  controller_.ServiceStop();
  EXPECT_FALSE(env_.archive_numbers.LockArchiveNumbers());

  // A new start has a new list, filled by a fresh scan.
  controller_.ServiceStart();
  EXPECT_EQ(Numbers(), listed);
  controller_.ServiceStop();
}

TEST_F(ControllerServiceTest, LogLinesAreWrittenOnlyWhileTheControllerRuns) {
  WriteLog("TBefore", "lost before start");
  controller_.ServiceStart();
  WriteLog("TDuring", "kept");
  controller_.ServiceStop();
  WriteLog("TAfter", "lost after stop");

  std::string log = Log();
  EXPECT_EQ(log.find("lost"), std::string::npos) << log;
  EXPECT_NE(log.find(" [TDuring] kept\r\n"), std::string::npos) << log;
}

TEST_F(ControllerServiceTest, DatabaseCheckOutcomeIsLoggedAndTheScanRunsAnyway) {
  env_.SetDatabaseVersion("2, 3, 31, 9");
  controller_.ServiceStart();
  EXPECT_EQ(Numbers().size(), 2u);
  controller_.ServiceStop();
  EXPECT_NE(Log().find(" [TKevrinControllerService] Версията на базата данни е твърде стара! "
                       "Минималната задължителна версия е 2.3.32.0.\r\n"),
            std::string::npos)
      << Log();
}

TEST_F(ControllerServiceTest, ARecentDatabaseLogsNothing) {
  controller_.ServiceStart();
  controller_.ServiceStop();
  // One connection serves the whole run; the stop does not open another.
  EXPECT_EQ(env_.opened, 1);
  EXPECT_EQ(Log(), "");
}

TEST_F(ControllerServiceTest, AFailedStartLeavesNeitherLogNorList) {
  // Replaces the way the context opens its database, so the start breaks off at that step.
  env_.open = [](const TSettingsValues&) -> std::unique_ptr<TDM> {
    throw std::runtime_error("database unreachable");
  };
  EXPECT_THROW(controller_.ServiceStart(), std::runtime_error);
  EXPECT_FALSE(ServiceLog().IsOpen());
  EXPECT_FALSE(env_.archive_numbers.LockArchiveNumbers());
}

TEST_F(ControllerServiceTest, AnUnreachableDatabaseFailsTheStartAndIsReported) {
  std::filesystem::remove(env_.db.Path());
  EXPECT_THROW(controller_.ServiceStart(), std::exception);
  EXPECT_FALSE(ServiceLog().IsOpen());
  const std::vector<std::string> reported = env_.Reported();
  ASSERT_EQ(reported.size(), 1u);
  // rfind from position 0 asks whether the text starts with this prefix; the database's own
  // message follows it and is not compared.
  EXPECT_EQ(reported[0].rfind("Грешка при свързване с базата данни: ", 0), 0u) << reported[0];
}

TEST_F(ControllerServiceTest, AnUninstallThatFailsIsReportedAndKeepsItsMarker) {
  {
    // This connection is closed at the end of the block, before ServiceCreate works on the same
    // database.
    TDM dm(env_.db.Settings());
    ASSERT_TRUE(InstallReplication(dm, dm.ConnectionString()));
    // The view depends on REPL_ITEMS, which is what makes the uninstall fail; the reported error
    // names that table.
    dm.ExecSQL("CREATE VIEW V_LOG AS SELECT ID, OP FROM REPL_ITEMS");
    dm.Commit();
  }
  testkit::WriteFile(HomeFolder() + TKevrinControllerService::UninstallMarker, "");
  controller_.ServiceCreate();
  const std::vector<std::string> reported = env_.Reported();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("REPL_ITEMS"), std::string::npos) << reported[0];
  EXPECT_TRUE(std::filesystem::exists(HomeFolder() + TKevrinControllerService::UninstallMarker));
}

// Counts the lines of `log` from `sender`.
size_t LinesFrom(const std::string& log, const std::string& sender) {
  size_t count = 0;
  // Counts the places where the bracketed sender stands, so a message quoting it would count as
  // well.
  for (size_t at = log.find(" [" + sender + "] "); at != std::string::npos;
       at = log.find(" [" + sender + "] ", at + 1)) {
    ++count;
  }
  return count;
}

// Makes `path` a file `days` old.
void MakeOld(const std::string& path, int days) {
  testkit::WriteFile(path, "old");
  // The time is set after the writing, which would otherwise renew it. The content is 3 bytes
  // long, and the sizes in the sweep's log lines follow from that.
  const time_t when = std::time(nullptr) - static_cast<time_t>(days) * 24 * 60 * 60;
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The sweep of old files runs at the start and on each hourly tick of the controller's work
// timer, with the first replication type blocked too, and says what it removed in one line.
TEST_F(ControllerServiceTest, TheStartAndEachHourlyTickSweepOldFilesWhateverTheBlockSays) {
  env_.Configure("BlockStandardReplType=1\r\n");
  // 31 days is old enough to go and 29 in the next line is not, so the pair encloses the limit for
  // sent archives.
  MakeOld(archives_ + "xml5.rar.sent", 31);
  MakeOld(archives_ + "xml6.rar.sent", 29);
  MakeOld(archives_ + "xml12.rar", 400);  // waiting: stays
  MakeOld(HomeFolder() + "kevrin-service_200101.log", 91);
  ASSERT_NE(controller_.WorkTimer(), nullptr);
  // One hour in milliseconds, 3,600,000.
  EXPECT_EQ(controller_.WorkTimer()->Interval(), 60u * 60 * 1000);
  EXPECT_FALSE(controller_.WorkTimer()->Enabled());

  controller_.MarkStopRequested(false);  // as the host does before a start
  controller_.ServiceStart();
  EXPECT_FALSE(std::filesystem::exists(archives_ + "xml5.rar.sent"));
  EXPECT_TRUE(std::filesystem::exists(archives_ + "xml6.rar.sent"));
  EXPECT_TRUE(std::filesystem::exists(archives_ + "xml12.rar"));
  EXPECT_FALSE(std::filesystem::exists(HomeFolder() + "kevrin-service_200101.log"));
  EXPECT_TRUE(controller_.WorkTimer()->Enabled());
  std::string log = Log();
  EXPECT_EQ(LinesFrom(log, "TKevrinControllerService"), 1u) << log;
  // The two files are xml5.rar.sent and the log of 200101, at 3 bytes each.
  EXPECT_NE(
      log.find(" [TKevrinControllerService] Removed 2 old files (6 bytes): 1 sent archives, 0 "
               "set-aside files, 1 daily logs\r\n"),
      std::string::npos)
      << log;

  // The hourly tick: what has grown old since goes; a tick with nothing to do says nothing.
  MakeOld(archives_ + "xml7.rar.prev", 31);
  // Called directly, as the timer itself would first fire after an hour.
  controller_.SweepTimerTick();
  EXPECT_FALSE(std::filesystem::exists(archives_ + "xml7.rar.prev"));
  EXPECT_TRUE(controller_.WorkTimer()->Enabled());
  EXPECT_TRUE(controller_.Status().Snapshot().last_tick.has_value());
  controller_.SweepTimerTick();
  log = Log();
  // One line from the start and one from the first tick; the second tick found nothing and added
  // none.
  EXPECT_EQ(LinesFrom(log, "TKevrinControllerService"), 2u) << log;
  EXPECT_NE(
      log.find(" [TKevrinControllerService] Removed 1 old files (3 bytes): 0 sent archives, 1 "
               "set-aside files, 0 daily logs\r\n"),
      std::string::npos)
      << log;

  controller_.MarkStopRequested(true);
  controller_.ServiceStop();
  EXPECT_FALSE(controller_.WorkTimer()->Enabled());
}

TEST_F(ControllerServiceTest, StopWaitsForTheHolderOfTheList) {
  controller_.ServiceStart();
  std::atomic<bool> stopped{false};
  // Declared outside the block so that it can be joined after the lock is gone. Joining inside
  // would never end, as the stop waits for that lock.
  std::thread stopper;
  {
    TArchiveNumbersLock numbers = env_.archive_numbers.LockArchiveNumbers();
    ASSERT_TRUE(numbers);
    stopper = std::thread([&] {
      controller_.ServiceStop();
      stopped = true;
    });
    // Gives the stop time to reach the lock. If the thread is slow to begin, the check below still
    // holds, so the pause cannot make the test fail by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped.load());
    numbers.Add(99);  // still ours to use
  }
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(env_.archive_numbers.LockArchiveNumbers());
}

}  // namespace
}  // namespace kevrin
