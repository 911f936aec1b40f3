#include "controller/controller_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "database/replication_installer.h"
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
      testkit::WriteFile(archives_ + name, "");
    }
  }
  std::vector<int32_t> Numbers() {
    TArchiveNumbersLock numbers = env_.archive_numbers.LockArchiveNumbers();
    if (!numbers) return {};
    return *numbers;
  }

  std::string Log() { return env_.Log(); }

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
    env_.archive_numbers.UnlockArchiveNumbers(numbers);
    EXPECT_FALSE(numbers);
  }
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{7}));

  // Only the names RarFileMask builds.
  testkit::WriteFile(archives_ + "pack5.zip", "");
  env_.Configure("RarFileMask=pack%d.zip\r\n");
  controller_.ScanArchiveFolder();
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{5, 7}));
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
  EXPECT_EQ(env_.opened, 1);
  EXPECT_EQ(Log(), "");
}

TEST_F(ControllerServiceTest, AFailedStartLeavesNeitherLogNorList) {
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
  EXPECT_EQ(reported[0].rfind("Грешка при свързване с базата данни: ", 0), 0u) << reported[0];
}

TEST_F(ControllerServiceTest, AnUninstallThatFailsIsReportedAndKeepsItsMarker) {
  {
    TDM dm(env_.db.Settings());
    ASSERT_TRUE(InstallReplication(dm, dm.ConnectionString()));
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

TEST_F(ControllerServiceTest, StopWaitsForTheHolderOfTheList) {
  controller_.ServiceStart();
  std::atomic<bool> stopped{false};
  std::thread stopper;
  {
    TArchiveNumbersLock numbers = env_.archive_numbers.LockArchiveNumbers();
    ASSERT_TRUE(numbers);
    stopper = std::thread([&] {
      controller_.ServiceStop();
      stopped = true;
    });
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
