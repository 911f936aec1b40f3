#include "platform/systemd_registration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/test_support.h"

namespace kevrin {
namespace {

const std::vector<TServiceRecord> kServices = {
    {"KevrinControllerService", "Kevrin ControllerService"},
    {"KevrinArcGenService", "Kevrin ArcGenService"},
};

class SystemdRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KEVRIN_UNIT_DIR", folder_.Path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KEVRIN_UNIT_DIR"); }
  testkit::TTempFolder folder_;
};

TEST_F(SystemdRegistrationTest, InstallWritesTheUnitAndOneRecordPerService) {
  EXPECT_EQ(UnitFolder(), folder_.Path());
  EXPECT_TRUE(InstallServices("kevrin-service", "/opt/kevrin/kevrin-service", kServices).empty());

  std::string unit = testkit::ReadFile(folder_.Path() + "kevrin-service.service");
  EXPECT_NE(unit.find("\nExecStart=/opt/kevrin/kevrin-service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
  // A process that ends in failure is started again after a pause.
  EXPECT_NE(unit.find("\nRestart=on-failure\nRestartSec=10\n"), std::string::npos) << unit;
  EXPECT_EQ(testkit::ReadFile(folder_.Path() + "kevrin-service.service.d/KevrinArcGenService.conf"),
            "[Unit]\nX-KevrinServiceName=KevrinArcGenService\n"
            "X-KevrinDisplayName=Kevrin ArcGenService\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder_.Path() + "kevrin-service.service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Installing again replaces the files.
  EXPECT_TRUE(InstallServices("kevrin-service", "/opt/other/kevrin-service", kServices).empty());
  unit = testkit::ReadFile(folder_.Path() + "kevrin-service.service");
  EXPECT_NE(unit.find("\nExecStart=/opt/other/kevrin-service\n"), std::string::npos) << unit;

  EXPECT_TRUE(UninstallServices("kevrin-service", kServices).empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));

  // Nothing left to remove: every service fails with the system's text.
  auto failures = UninstallServices("kevrin-service", kServices);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].display_name, "Kevrin ControllerService");
  EXPECT_EQ(failures[0].error, "No such file or directory");
  EXPECT_EQ(failures[1].display_name, "Kevrin ArcGenService");
}

TEST_F(SystemdRegistrationTest, AFolderThatCannotBeWrittenFailsEveryService) {
  ::setenv("KEVRIN_UNIT_DIR", (folder_.Path() + "missing/").c_str(), 1);
  auto failures = InstallServices("kevrin-service", "/opt/kevrin/kevrin-service", kServices);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].display_name, "Kevrin ArcGenService");
  EXPECT_EQ(failures[1].error, "No such file or directory");
}

// The names in the unit folder with the text of each file ("<dir>" for folders).
std::map<std::string, std::string> Contents(const std::string& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().string().substr(folder.size());
    contents[name] = entry.is_directory() ? "<dir>" : testkit::ReadFile(entry.path().string());
  }
  return contents;
}

TEST_F(SystemdRegistrationTest, AnInstallThatFailsHalfWayLeavesTheFolderAsItWas) {
  const std::string unit = folder_.Path() + "kevrin-service.service";
  struct Case {
    const char* what;
    bool installed_before;
    std::function<void()> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"drop-in folder cannot be created", false,
       [&] { testkit::WriteFile(unit + ".d", "not a folder"); }, "Not a directory"},
      {"drop-in folder cannot be created, older install", true,
       [&] {
         std::filesystem::remove_all(unit + ".d");
         testkit::WriteFile(unit + ".d", "not a folder");
       },
       "Not a directory"},
      {"second record cannot be written", false,
       [&] { std::filesystem::create_directories(unit + ".d/KevrinArcGenService.conf"); },
       "Is a directory"},
      {"second record cannot be written, older install", true,
       [&] {
         std::filesystem::remove(unit + ".d/KevrinArcGenService.conf");
         std::filesystem::create_directories(unit + ".d/KevrinArcGenService.conf");
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder_.Path());
    std::filesystem::create_directories(folder_.Path());
    if (c.installed_before) {
      ASSERT_TRUE(InstallServices("kevrin-service", "/opt/old/kevrin-service", kServices).empty());
    }
    c.spoil();
    const auto before = Contents(folder_.Path());
    auto failures = InstallServices("kevrin-service", "/opt/new/kevrin-service", kServices);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back().error, c.error);
    EXPECT_EQ(Contents(folder_.Path()), before);
  }
}

TEST(SystemdExecPath, QuotesAndEscapesWhatSystemdWouldReadOtherwise) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/kevrin/kevrin-service", "/opt/kevrin/kevrin-service"},
      {"/opt/my pharmacy/kevrin-service", "\"/opt/my pharmacy/kevrin-service\""},
      {"/opt/100%/kevrin-service", "/opt/100%%/kevrin-service"},
      {"/opt/$HOME/kevrin-service", "/opt/$$HOME/kevrin-service"},
      {"/opt/a\"b/kevrin-service", "\"/opt/a\\\"b/kevrin-service\""},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemdExecPath(c.path), c.exec) << c.path;
}

}  // namespace
}  // namespace kevrin
