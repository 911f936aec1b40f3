// The archive generator in the real kevrin-service process, with the stand-in archiver in
// its home folder and the first replication type switched on.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_files.h"
#include "support/pharmacy_database.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::WaitFor;
using testkit::WriteFile;

constexpr char kArcGen[] = "KevrinArcGenService";

// The work timer's period is a minute; the tests ask for each run over the control socket
// instead. The limit guards against a hang, and stays below the period so that only the
// requested run can meet it.
constexpr auto kRunWithin = std::chrono::seconds(45);

class ArcGenBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::InstallStandInArchiver(home_);
    // The replication objects are installed by the controller at the process start.
    WriteFile(home_ + "install.repl", "request");
    service_.WriteIni("[Main]\r\n" + db_.IniLines() +
                      "BlockStandardReplType=0\r\nArchiveCreationPeriodInMins=1\r\n"
                      "SplitDataRowCount=3\r\n");
  }

  // Starts the process and has the archive generator run at once.
  void StartAndRun() {
    service_.Start();
    ASSERT_EQ(service_.RunNow(kArcGen), "OK\n") << service_.Log() << service_.Output();
  }

  testkit::TPharmacyDatabase db_;
  testkit::TServiceProcess service_;
  const std::string home_ = service_.Home();
  const std::string archives_ = home_ + "Archives/";
};

TEST_F(ArcGenBinaryTest, ATickBuildsTheFirstPacket) {
  ASSERT_NO_FATAL_FAILURE(StartAndRun());
  ASSERT_TRUE(WaitFor([&] { return testkit::Exists(archives_ + "xml1.rar"); }, kRunWithin))
      << service_.Log() << service_.Output();
  ASSERT_TRUE(
      WaitFor([&] { return service_.Log().find("Процесът приключи!") != std::string::npos; }));
  EXPECT_EQ(service_.Terminate(), 0);

  const std::vector<std::string> members = testkit::ArchiveMembers(archives_ + "xml1.rar");
  EXPECT_NE(std::find(members.begin(), members.end(), "REPL_TABLES[1].xml"), members.end());
  EXPECT_FALSE(testkit::Exists(home_ + "xml1"));
  EXPECT_EQ(db_.Column("SELECT CURRENT_RECORD_ID FROM REPL_DATA"), std::vector<std::string>{"1"});
  const std::string log = service_.Log();
  EXPECT_NE(log.find(" [TArchiveGenerator] Начало на процеса - "), std::string::npos) << log;
  EXPECT_NE(log.find(" [TArchiveGenerator] Експортът на таблица REPL_TABLES приключи. "),
            std::string::npos)
      << log;
  EXPECT_EQ(service_.Events(), "");
}

TEST_F(ArcGenBinaryTest, StoppingTheServiceKillsASlowArchiverWithinAboutASecond) {
  WriteFile(home_ + "rar.delay", "120");
  ASSERT_NO_FATAL_FAILURE(StartAndRun());
  const std::string pid_file = home_ + "rar.pid";
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(pid_file).empty(); }, kRunWithin)) << service_.Log();
  const pid_t archiver = std::stoi(ReadFile(pid_file));
  ASSERT_EQ(::kill(archiver, 0), 0);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(service_.Control("stop", kArcGen).exit_code, 0);
  EXPECT_TRUE(WaitFor([&] { return ::kill(archiver, 0) != 0 && errno == ESRCH; },
                      std::chrono::seconds(10)));
  const auto took = std::chrono::steady_clock::now() - asked;
  const long long took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("archiver_killed_after_ms", static_cast<int>(took_ms));
  std::printf("the archiver ended %lld ms after the stop request\n", took_ms);
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_TRUE(WaitFor([&] {
    return service_.Log().find("Архиваторът е спрян при спиране на услугата") != std::string::npos;
  }));
  EXPECT_EQ(service_.Terminate(), 0);

  // The run kept nothing but its work folder, which the next run discards: every entry of
  // it is still in the database.
  EXPECT_FALSE(testkit::Exists(archives_ + "xml1.rar.tmp"));
  EXPECT_FALSE(testkit::Exists(archives_ + "xml1.rar"));
  EXPECT_TRUE(testkit::Exists(home_ + "xml1/REPL_TABLES[1].xml"));
  EXPECT_EQ(db_.Column("SELECT CURRENT_RECORD_ID FROM REPL_DATA"), std::vector<std::string>{"0"});
}

// A service killed outright (no stop) while its archiver runs takes the archiver with it;
// the next start, before any run, puts right what the killed run left: its work folder and
// a half archive of the packet it never committed are removed.
TEST_F(ArcGenBinaryTest, AKilledServiceTakesItsArchiverAlongAndTheNextStartClearsWhatItLeft) {
  WriteFile(home_ + "rar.delay", "120");
  ASSERT_NO_FATAL_FAILURE(StartAndRun());
  const std::string pid_file = home_ + "rar.pid";
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(pid_file).empty(); }, kRunWithin)) << service_.Log();
  const pid_t archiver = std::stoi(ReadFile(pid_file));
  service_.KillHard();
  EXPECT_TRUE(
      WaitFor([&] { return ::kill(archiver, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(30)))
      << "the archiver outlived the killed service";
  ASSERT_TRUE(testkit::Exists(home_ + "xml1/REPL_TABLES[1].xml"));
  WriteFile(archives_ + "xml1.rar.tmp", "half");

  std::filesystem::remove(home_ + "rar.delay");
  service_.Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        return service_.Log().find("Премахната е работната папка на неприключен пакет " + home_ +
                                   "xml1") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << service_.Log();
  EXPECT_NE(
      service_.Log().find("Премахнат е архивът на неприключен пакет " + archives_ + "xml1.rar.tmp"),
      std::string::npos);
  EXPECT_FALSE(testkit::Exists(home_ + "xml1"));
  EXPECT_FALSE(testkit::Exists(archives_ + "xml1.rar.tmp"));
  const std::string log = service_.Log();
  EXPECT_EQ(log.find("Начало на процеса"), log.rfind("Начало на процеса")) << "one run only";
  EXPECT_EQ(service_.Terminate(), 0);
}

}  // namespace
}  // namespace kevrin
