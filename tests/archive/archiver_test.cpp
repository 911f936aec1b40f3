// The archiver call: its command line, and the stand-in archiver started, failing, missing
// and killed on a terminate request.

#include "archive/archiver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "archive_files.h"
#include "support/other_process.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::Ended;
using testkit::ReadFile;
using testkit::WriteFile;

TEST(ArchiverCall, NamesTheHomeFoldersArchiverAndQuotesBothNames) {
  const TArchiverCall call =
      ArchiverCall("/srv/kevrin/", "/srv/kevrin/Archives/xml12.rar.tmp", "/srv/kevrin/xml12/");
  EXPECT_EQ(call.program, "/srv/kevrin/rar");
  EXPECT_EQ(call.args, (std::vector<std::string>{"a", "-df", "-m5", "-ep",
                                                 "/srv/kevrin/Archives/xml12.rar.tmp",
                                                 "/srv/kevrin/xml12/*.xml"}));
  EXPECT_EQ(call.CommandLine(),
            "\"/srv/kevrin/rar\" a -df -m5 -ep \"/srv/kevrin/Archives/xml12.rar.tmp\" "
            "\"/srv/kevrin/xml12/*.xml\"");
}

TEST(ArchiverCall, WithoutDeletingTheFilesLeavesOutTheSwitch) {
  const TArchiverCall call = ArchiverCall("/srv/kevrin/", "/srv/kevrin/Archives/xml12.rar.tmp",
                                          "/srv/kevrin/xml12/", /*delete_packed=*/false);
  EXPECT_EQ(call.CommandLine(),
            "\"/srv/kevrin/rar\" a -m5 -ep \"/srv/kevrin/Archives/xml12.rar.tmp\" "
            "\"/srv/kevrin/xml12/*.xml\"");
}

class ArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::InstallStandInArchiver(home_.Path());
    std::filesystem::create_directories(work_);
    WriteFile(work_ + "SALE[1].xml", "<a/>");
    WriteFile(work_ + "SALE[2].xml", "<b/>");
    WriteFile(work_ + "notes.txt", "kept");
  }
  TArchiverCall Call() const { return ArchiverCall(home_.Path(), archive_, work_); }

  testkit::TTempFolder home_;
  std::string work_ = home_.Path() + "xml3/";
  std::string archive_ = home_.Path() + "xml3.rar.tmp";
};

TEST_F(ArchiverTest, PacksTheXmlFilesByBareNameAndDeletesThem) {
  TArchiverOutcome outcome = RunArchiverProcess(Call(), [] { return false; });
  EXPECT_TRUE(outcome.started);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(outcome.killed);
  EXPECT_EQ(testkit::ArchiveMembers(archive_),
            (std::vector<std::string>{"SALE[1].xml", "SALE[2].xml"}));
  EXPECT_EQ(testkit::ArchiveMember(archive_, "SALE[2].xml"), "<b/>");
  EXPECT_FALSE(testkit::Exists(work_ + "SALE[1].xml"));
  EXPECT_TRUE(testkit::Exists(work_ + "notes.txt"));
  // The archiver received the wildcard itself: no shell stood between.
  EXPECT_EQ(ReadFile(home_.Path() + "rar.calls"),
            "a\n-df\n-m5\n-ep\n" + archive_ + "\n" + work_ + "*.xml\n--\n");
}

TEST_F(ArchiverTest, WithoutDeletingTheFilesStayOnceTheArchiveHoldsThem) {
  TArchiverOutcome outcome = RunArchiverProcess(
      ArchiverCall(home_.Path(), archive_, work_, /*delete_packed=*/false), [] { return false; });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(testkit::ArchiveMembers(archive_),
            (std::vector<std::string>{"SALE[1].xml", "SALE[2].xml"}));
  EXPECT_EQ(ReadFile(work_ + "SALE[1].xml"), "<a/>");
  EXPECT_EQ(ReadFile(work_ + "SALE[2].xml"), "<b/>");
}

// A service killed while its archiver runs (no stop, no terminate request) takes the
// archiver with it: nothing is left writing into the archive folder.
TEST_F(ArchiverTest, TheArchiverEndsWhenTheProcessThatStartedItIsKilled) {
  WriteFile(home_.Path() + "rar.delay", "60");
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    RunArchiverProcess(Call(), [] { return false; });
    ::_exit(0);
  }
  const std::string pid_file = home_.Path() + "rar.pid";
  ASSERT_TRUE(
      testkit::WaitFor([&] { return !ReadFile(pid_file).empty(); }, std::chrono::seconds(30)));
  const pid_t archiver = static_cast<pid_t>(std::stol(ReadFile(pid_file)));
  EXPECT_FALSE(Ended(archiver));
  ::kill(service, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  EXPECT_TRUE(testkit::WaitFor([&] { return Ended(archiver); }, std::chrono::seconds(30)))
      << "the archiver " << archiver << " outlived the process that started it";
  EXPECT_FALSE(testkit::Exists(archive_));
  EXPECT_TRUE(testkit::Exists(work_ + "SALE[1].xml"));
}

TEST_F(ArchiverTest, NothingToPackMakesNoArchive) {
  std::filesystem::remove(work_ + "SALE[1].xml");
  std::filesystem::remove(work_ + "SALE[2].xml");
  TArchiverOutcome outcome = RunArchiverProcess(Call(), [] { return false; });
  EXPECT_EQ(outcome.exit_code, 10);
  EXPECT_FALSE(testkit::Exists(archive_));
}

TEST_F(ArchiverTest, AMissingOrFailingArchiverIsReported) {
  WriteFile(home_.Path() + "rar.exit", "3");
  TArchiverOutcome failing = RunArchiverProcess(Call(), [] { return false; });
  EXPECT_TRUE(failing.started);
  EXPECT_EQ(failing.exit_code, 3);
  EXPECT_TRUE(testkit::Exists(work_ + "SALE[1].xml"));

  std::filesystem::remove(home_.Path() + "rar");
  TArchiverOutcome missing = RunArchiverProcess(Call(), [] { return false; });
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.start_error.find("No such file"), std::string::npos) << missing.start_error;
  EXPECT_FALSE(missing.exit_code.has_value());
}

TEST_F(ArchiverTest, ATerminateRequestKillsTheArchiverAtTheNextStep) {
  WriteFile(home_.Path() + "rar.delay", "60");
  std::atomic<int> asked{0};
  const auto start = std::chrono::steady_clock::now();
  TArchiverOutcome outcome = RunArchiverProcess(
      Call(), [&] { return ++asked >= 2; }, std::chrono::milliseconds(300));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(outcome.killed);
  EXPECT_FALSE(outcome.exit_code.has_value());
  EXPECT_EQ(asked.load(), 2);  // asked once per step, not more
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  EXPECT_FALSE(testkit::Exists(archive_));
  EXPECT_TRUE(testkit::Exists(work_ + "SALE[1].xml"));
}

}  // namespace
}  // namespace kevrin
