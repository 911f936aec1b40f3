#include "controller/controller_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_support.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/service_start.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

class ControllerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHomeFolder(home_.Path());
    settings_ = std::make_unique<TOptions>(HomeFilePath(".ini"), home_.Path());
    SetSettings(settings_.get());
    archives_ = settings_->Values()->RarFilesDir;
    // A negative number is no archive either.
    for (const char* name :
         {"xml12.rar", "xml3.rar", "xml4.rar.sent", "notes.txt", "xml.rar", "xml-2.rar"}) {
      testkit::WriteFile(archives_ + name, "");
    }
  }
  void TearDown() override {
    if (ServiceLog().IsOpen()) ServiceLog().Close();
    SetDatabaseStartCheck(nullptr);
    SetSettings(nullptr);
    SetHomeFolder("");
  }

  std::vector<int32_t> Numbers() {
    TArchiveNumbersLock numbers = controller_.LockArchiveNumbers();
    if (!numbers) return {};
    return *numbers;
  }

  // The numbers a scan finds, in the order the folder lists them.
  std::vector<int32_t> ListedNumbers() {
    std::vector<int32_t> numbers;
    for (const std::string& name : ListFolder(archives_, "*.rar", false, true)) {
      if (name == "xml12.rar") numbers.push_back(12);
      if (name == "xml3.rar") numbers.push_back(3);
    }
    return numbers;
  }

  std::string Log() {
    return testkit::ReadFile(ServiceLog().LogFileName(std::chrono::system_clock::now()));
  }

  testkit::TTempFolder home_;
  std::unique_ptr<TOptions> settings_;
  std::string archives_;
  TKevrinControllerService controller_;
};

TEST_F(ControllerServiceTest, IsTheProcessWideControllerWhileItExists) {
  EXPECT_EQ(ControllerService(), &controller_);
  EXPECT_EQ(controller_.Name(), "KevrinControllerService");
  EXPECT_EQ(controller_.DisplayName(), "Kevrin ControllerService");
  EXPECT_EQ(controller_.ClassName(), "TKevrinControllerService");
}

TEST(ControllerService, ReferenceIsClearedWhenTheControllerGoes) {
  {
    TKevrinControllerService controller;
    EXPECT_EQ(ControllerService(), &controller);
  }
  EXPECT_EQ(ControllerService(), nullptr);
}

TEST_F(ControllerServiceTest, ArchiveListExistsOnlyWhileRunningAndScansAppend) {
  EXPECT_FALSE(controller_.LockArchiveNumbers());
  controller_.ScanArchiveFolder();  // not running: nothing happens
  EXPECT_FALSE(controller_.LockArchiveNumbers());

  controller_.ServiceStart();
  std::vector<int32_t> listed = ListedNumbers();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(Numbers(), listed);

  controller_.ScanArchiveFolder();
  std::vector<int32_t> twice = listed;
  twice.insert(twice.end(), listed.begin(), listed.end());
  EXPECT_EQ(Numbers(), twice);

  {
    TArchiveNumbersLock numbers = controller_.LockArchiveNumbers();
    ASSERT_TRUE(numbers);
    numbers->clear();
    numbers->push_back(7);
    controller_.UnlockArchiveNumbers(numbers);
    EXPECT_FALSE(numbers);
  }
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{7}));

  controller_.ServiceStop();
  EXPECT_FALSE(controller_.LockArchiveNumbers());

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
  SetDatabaseStartCheck([](std::string_view) { return false; });
  controller_.ServiceStart();
  EXPECT_EQ(Numbers().size(), 2u);
  controller_.ServiceStop();
  EXPECT_NE(Log().find(" [TKevrinControllerService] Версията на базата данни е твърде стара! "
                       "Минималната задължителна версия е 2.3.32.0.\r\n"),
            std::string::npos)
      << Log();
}

TEST_F(ControllerServiceTest, WithoutARegisteredCheckNothingIsLogged) {
  controller_.ServiceStart();
  controller_.ServiceStop();
  EXPECT_EQ(Log(), "");
}

TEST_F(ControllerServiceTest, AFailedStartLeavesNeitherLogNorList) {
  SetDatabaseStartCheck(
      [](std::string_view) -> bool { throw std::runtime_error("database unreachable"); });
  EXPECT_THROW(controller_.ServiceStart(), std::runtime_error);
  EXPECT_FALSE(ServiceLog().IsOpen());
  EXPECT_FALSE(controller_.LockArchiveNumbers());
}

TEST_F(ControllerServiceTest, StopWaitsForTheHolderOfTheList) {
  controller_.ServiceStart();
  std::atomic<bool> stopped{false};
  std::thread stopper;
  {
    TArchiveNumbersLock numbers = controller_.LockArchiveNumbers();
    ASSERT_TRUE(numbers);
    stopper = std::thread([&] {
      controller_.ServiceStop();
      stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped.load());
    numbers->push_back(99);  // still ours to use
  }
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(controller_.LockArchiveNumbers());
}

TEST(ArchiveNumberFromName, TakesCharactersFourToLengthMinusFour) {
  struct Case {
    const char* name;
    int32_t number;
  };
  const Case cases[] = {
      {"xml12.rar", 12},
      {"xml3.rar", 3},
      {"abc0.rar", 0},
      {"xml.rar", -1},
      {"xmlab.rar", -1},
      {"xml-4.rar", -4},
      {"xml1a.rar", -1},
      {"x.rar", -1},
      {"", -1},
      {"xml+5.rar", 5},
      {"xml99999999999.rar", -1},
      {"XML7.RAR", 7},
      {"xml 7.rar", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ArchiveNumberFromName(c.name), c.number) << c.name;
}

}  // namespace
}  // namespace kevrin
