// The unit the real binary's INSTALL writes: confined to the home folder and the folders
// the settings name at that moment, and scored by systemd's own exposure analysis.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::ReadFile;

class InstallUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KEVRIN_HOME", home_.Path().c_str(), 1);
    ::setenv("KEVRIN_UNIT_DIR", units_.Path().c_str(), 1);
    ::setenv("KEVRIN_EVENT_LOG_FILE", (scratch_.Path() + "events.txt").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KEVRIN_HOME");
    ::unsetenv("KEVRIN_UNIT_DIR");
    ::unsetenv("KEVRIN_EVENT_LOG_FILE");
  }

  testkit::TProgramRun Run(const std::string& program, const std::vector<std::string>& args) {
    return testkit::RunProgram(program, args, std::chrono::seconds(120));
  }

  testkit::TTempFolder home_;
  testkit::TTempFolder units_;
  testkit::TTempFolder scratch_;
  testkit::TTempFolder data_;
};

TEST_F(InstallUnitTest, WritesTheFoldersOfTheSettingsAndScoresAtMostTheGoal) {
  testkit::WriteFile(home_.Path() + "kevrin-service.ini",
                     "[Main]\r\nDataBaseFolder=/srv/pharmacy data/\r\nRarFilesDir=" + data_.Path() +
                         "Archives/\r\nMetricsTextFile=/srv/metrics/kevrin-service.prom\r\n");
  const testkit::TProgramRun install =
      Run(std::string(KEVRIN_BINARY_DIR) + "/kevrin-service", {"-install", "-silent"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  const std::string unit_file = units_.Path() + "kevrin-service.service";
  const std::string unit = ReadFile(unit_file);
  // DataBaseFolder and the metrics file's folder may be written; the home folder,
  // RarFilesDir and NomObjectDataDir lie in /tmp here, which is private to the service, so
  // they are bound in from the host.
  EXPECT_NE(unit.find("\nReadWritePaths=\"-/srv/pharmacy data/\" -/srv/metrics/\n"),
            std::string::npos)
      << unit;
  // The home folder is not the program's folder: the unit names it.
  EXPECT_NE(unit.find("\nEnvironment=KEVRIN_HOME=" + home_.Path() +
                      "\nExecStart=" + std::string(KEVRIN_BINARY_DIR) + "/kevrin-service\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nBindPaths=-" + home_.Path() + " -" + data_.Path() + "Archives/ -" +
                      home_.Path() + "KevrinNomObjectData/\n"),
            std::string::npos)
      << unit;

  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd): no exposure score";
  }
  const testkit::TProgramRun analysis =
      Run(analyze, {"security", "--offline=true", "--no-pager", unit_file});
  ASSERT_EQ(analysis.exit_code, 0) << analysis.err;
  const std::string& out = analysis.out;
  const std::string marker = "Overall exposure level for kevrin-service.service: ";
  const size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const double score = std::stod(out.substr(at + marker.size()));
  std::cout << "exposure score of the unit INSTALL wrote: " << score << "\n";
  EXPECT_LE(score, 3.5) << out;
}

// A home folder that belongs to the service's user (as the package hands it over): root's
// INSTALL writes the unit for that user and touches the home only as that user, so every
// file it reads or writes there stays the user's.
TEST_F(InstallUnitTest, AHomeOfAUsersOwnRunsTheUnitAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the home folder to another user needs root";
  constexpr uid_t kUser = 61234;  // no passwd entry: the unit names it by number
  constexpr gid_t kGroup = 61235;
  const std::string ini = home_.Path() + "kevrin-service.ini";
  testkit::WriteFile(ini, "[Main]\r\nUseDebugMode=0\r\n");
  ASSERT_EQ(::chown(home_.Path().c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chown(ini.c_str(), kUser, kGroup), 0);

  const testkit::TProgramRun install =
      Run(std::string(KEVRIN_BINARY_DIR) + "/kevrin-service", {"-install"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out,
            "Service installed successfully\nThe unit runs as user 61234 (the owner of " +
                home_.Path() + ")\n");
  const std::string unit_file = units_.Path() + "kevrin-service.service";
  const std::string unit = ReadFile(unit_file);
  for (const char* line : {"\nUser=61234\n", "\nGroup=61235\n", "\nCapabilityBoundingSet=\n",
                           "\nAmbientCapabilities=\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
  // The unit folder is root's; what INSTALL wrote in the home (the missing settings, the
  // archive and object data folders) is the user's.
  struct stat st {};
  ASSERT_EQ(::stat(unit_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  for (const std::string& path :
       {ini, home_.Path() + "Archives", home_.Path() + "KevrinNomObjectData"}) {
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kUser) << path;
    EXPECT_EQ(st.st_gid, kGroup) << path;
  }
  EXPECT_NE(ReadFile(ini).find("RarFilesDir="), std::string::npos) << ReadFile(ini);

  // Its settings file readable only by root: the user could not read it, and neither does
  // INSTALL, which writes no unit then.
  ASSERT_EQ(::chown(ini.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(ini.c_str(), 0600), 0);
  ASSERT_EQ(::unlink(unit_file.c_str()), 0);
  const testkit::TProgramRun refused =
      Run(std::string(KEVRIN_BINARY_DIR) + "/kevrin-service", {"-install"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("cannot be read: Permission denied"), std::string::npos)
      << refused.err;
  EXPECT_NE(::access(unit_file.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kevrin
