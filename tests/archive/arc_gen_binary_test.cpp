// The archive generator in the real kevrin-service process, with the stand-in archiver in
// its home folder and the first replication type switched on.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive_files.h"
#include "platform/process.h"
#include "support/pharmacy_database.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::WaitFor;
using testkit::WriteFile;

const std::string kBinary = std::string(KEVRIN_BINARY_DIR) + "/kevrin-service";

// The first run comes one period (a minute) after the start.
constexpr auto kFirstRunWithin = std::chrono::seconds(150);

class ArcGenBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KEVRIN_HOME", home_.Path().c_str(), 1);
    ::setenv("KEVRIN_EVENT_LOG_FILE", (scratch_.Path() + "events.txt").c_str(), 1);
    testkit::InstallStandInArchiver(home_.Path());
    // The replication objects are installed by the controller at the process start.
    WriteFile(home_.Path() + "install.repl", "request");
    WriteFile(home_.Path() + "kevrin-service.ini",
              "[Main]\r\n" + db_.IniLines() +
                  "BlockStandardReplType=0\r\nArchiveCreationPeriodInMins=1\r\n"
                  "SplitDataRowCount=3\r\n");
  }
  void TearDown() override {
    if (service_) {
      ::kill(service_->Pid(), SIGKILL);
      service_.reset();
    }
    ::unsetenv("KEVRIN_HOME");
    ::unsetenv("KEVRIN_EVENT_LOG_FILE");
  }

  void StartService() {
    TChildProcess::TSpawnOptions options;
    options.output_file = scratch_.Path() + "service-output.txt";
    service_ = std::make_unique<TChildProcess>(kBinary, std::vector<std::string>{}, options);
  }

  // Runs "kevrin-service CONTROL <verb> <name>"; returns its exit code.
  int Control(const std::string& verb, const std::string& name) {
    TChildProcess::TSpawnOptions options;
    options.output_file = scratch_.Path() + "control.txt";
    TChildProcess control(kBinary, {"CONTROL", verb, name}, options);
    return control.Wait(std::chrono::seconds(60)).value_or(-1);
  }

  void Terminate() {
    ASSERT_EQ(::kill(service_->Pid(), SIGTERM), 0);
    EXPECT_EQ(service_->Wait(std::chrono::seconds(60)), 0);
    service_.reset();
  }

  std::string Log() {
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(home_.Path())) {
      if (entry.path().extension() == ".log") log += ReadFile(entry.path().string());
    }
    return log;
  }

  testkit::TPharmacyDatabase db_;
  testkit::TTempFolder home_;
  testkit::TTempFolder scratch_;
  std::unique_ptr<TChildProcess> service_;
  std::string archives_ = home_.Path() + "Archives/";
};

TEST_F(ArcGenBinaryTest, ATickBuildsTheFirstPacket) {
  StartService();
  ASSERT_TRUE(WaitFor([&] { return testkit::Exists(archives_ + "xml1.rar"); }, kFirstRunWithin))
      << Log() << ReadFile(scratch_.Path() + "service-output.txt");
  ASSERT_TRUE(WaitFor([&] { return Log().find("Процесът приключи!") != std::string::npos; }));
  Terminate();

  const std::vector<std::string> members = testkit::ArchiveMembers(archives_ + "xml1.rar");
  EXPECT_NE(std::find(members.begin(), members.end(), "REPL_TABLES[1].xml"), members.end());
  EXPECT_FALSE(testkit::Exists(home_.Path() + "xml1"));
  EXPECT_EQ(db_.Column("SELECT CURRENT_RECORD_ID FROM REPL_DATA"), std::vector<std::string>{"1"});
  const std::string log = Log();
  EXPECT_NE(log.find(" [TArchiveGenerator] Начало на процеса - "), std::string::npos) << log;
  EXPECT_NE(log.find(" [TArchiveGenerator] Експортът на таблица REPL_TABLES приключи. "),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(scratch_.Path() + "events.txt"), "");
}

TEST_F(ArcGenBinaryTest, StoppingTheServiceKillsASlowArchiverWithinAboutASecond) {
  WriteFile(home_.Path() + "rar.delay", "120");
  StartService();
  const std::string pid_file = home_.Path() + "rar.pid";
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(pid_file).empty(); }, kFirstRunWithin)) << Log();
  const pid_t archiver = std::stoi(ReadFile(pid_file));
  ASSERT_EQ(::kill(archiver, 0), 0);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Control("stop", "KevrinArcGenService"), 0);
  EXPECT_TRUE(WaitFor([&] { return ::kill(archiver, 0) != 0 && errno == ESRCH; },
                      std::chrono::seconds(10)));
  const auto took = std::chrono::steady_clock::now() - asked;
  const long long took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("archiver_killed_after_ms", static_cast<int>(took_ms));
  std::printf("the archiver ended %lld ms after the stop request\n", took_ms);
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_TRUE(WaitFor([&] {
    return Log().find("Архиваторът е спрян при спиране на услугата") != std::string::npos;
  }));
  Terminate();

  // The run kept nothing but its work folder, which the next run discards: every entry of
  // it is still in the database.
  EXPECT_FALSE(testkit::Exists(archives_ + "xml1.rar.tmp"));
  EXPECT_FALSE(testkit::Exists(archives_ + "xml1.rar"));
  EXPECT_TRUE(testkit::Exists(home_.Path() + "xml1/REPL_TABLES[1].xml"));
  EXPECT_EQ(db_.Column("SELECT CURRENT_RECORD_ID FROM REPL_DATA"), std::vector<std::string>{"0"});
}

// A service killed outright (no stop) while its archiver runs takes the archiver with it;
// the next start, before any run, puts right what the killed run left: its work folder and
// a half archive of the packet it never committed are removed.
TEST_F(ArcGenBinaryTest, AKilledServiceTakesItsArchiverAlongAndTheNextStartClearsWhatItLeft) {
  WriteFile(home_.Path() + "rar.delay", "120");
  StartService();
  const std::string pid_file = home_.Path() + "rar.pid";
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(pid_file).empty(); }, kFirstRunWithin)) << Log();
  const pid_t archiver = std::stoi(ReadFile(pid_file));
  ASSERT_EQ(::kill(service_->Pid(), SIGKILL), 0);
  EXPECT_TRUE(service_->Wait(std::chrono::seconds(30)).has_value());
  service_.reset();
  EXPECT_TRUE(
      WaitFor([&] { return ::kill(archiver, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(30)))
      << "the archiver outlived the killed service";
  ASSERT_TRUE(testkit::Exists(home_.Path() + "xml1/REPL_TABLES[1].xml"));
  WriteFile(archives_ + "xml1.rar.tmp", "half");

  std::filesystem::remove(home_.Path() + "rar.delay");
  StartService();
  ASSERT_TRUE(WaitFor(
      [&] {
        return Log().find("Премахната е работната папка на неприключен пакет " + home_.Path() +
                          "xml1") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << Log();
  EXPECT_NE(Log().find("Премахнат е архивът на неприключен пакет " + archives_ + "xml1.rar.tmp"),
            std::string::npos);
  EXPECT_FALSE(testkit::Exists(home_.Path() + "xml1"));
  EXPECT_FALSE(testkit::Exists(archives_ + "xml1.rar.tmp"));
  EXPECT_EQ(Log().find("Начало на процеса"), Log().rfind("Начало на процеса")) << "one run only";
  Terminate();
}

}  // namespace
}  // namespace kevrin
