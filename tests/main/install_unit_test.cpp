// The unit the real binary's INSTALL writes: confined to the home folder and the folders
// the settings name at that moment, and scored by systemd's own exposure analysis.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/process.h"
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

  int Run(const std::string& program, const std::vector<std::string>& args) {
    TChildProcess::TSpawnOptions options;
    options.output_file = scratch_.Path() + "out.txt";
    options.error_file = scratch_.Path() + "err.txt";
    TChildProcess child(program, args, options);
    return child.Wait(std::chrono::seconds(120)).value_or(-1);
  }

  testkit::TTempFolder home_;
  testkit::TTempFolder units_;
  testkit::TTempFolder scratch_;
  testkit::TTempFolder data_;
};

TEST_F(InstallUnitTest, WritesTheFoldersOfTheSettingsAndScoresAtMostTheGoal) {
  testkit::WriteFile(home_.Path() + "kevrin-service.ini",
                     "[Main]\r\nDataBaseFolder=/srv/pharmacy data/\r\nRarFilesDir=" + data_.Path() +
                         "Archives/\r\n");
  ASSERT_EQ(Run(std::string(KEVRIN_BINARY_DIR) + "/kevrin-service", {"-install", "-silent"}), 0)
      << ReadFile(scratch_.Path() + "err.txt");
  const std::string unit_file = units_.Path() + "kevrin-service.service";
  const std::string unit = ReadFile(unit_file);
  // DataBaseFolder may be written; the home folder, RarFilesDir and NomObjectDataDir lie
  // in /tmp here, which is private to the service, so they are bound in from the host.
  EXPECT_NE(unit.find("\nReadWritePaths=\"-/srv/pharmacy data/\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nBindPaths=-" + home_.Path() + " -" + data_.Path() + "Archives/ -" +
                      home_.Path() + "KevrinNomObjectData/\n"),
            std::string::npos)
      << unit;

  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd): no exposure score";
  }
  ASSERT_EQ(Run(analyze, {"security", "--offline=true", "--no-pager", unit_file}), 0)
      << ReadFile(scratch_.Path() + "err.txt");
  const std::string out = ReadFile(scratch_.Path() + "out.txt");
  const std::string marker = "Overall exposure level for kevrin-service.service: ";
  const size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const double score = std::stod(out.substr(at + marker.size()));
  std::cout << "exposure score of the unit INSTALL wrote: " << score << "\n";
  EXPECT_LE(score, 3.5) << out;
}

}  // namespace
}  // namespace kevrin
