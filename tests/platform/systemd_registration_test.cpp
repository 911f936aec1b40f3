#include "platform/systemd_registration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "platform/process.h"
#include "support/run_program.h"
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

// The folders an INSTALL takes from the settings: home, DataBaseFolder, RarFilesDir,
// NomObjectDataDir.
const std::vector<std::string> kFolders = {"/opt/kevrin-service/", "/opt/Orvenda/LorvanXP2/Data/",
                                           "/opt/kevrin-service/Archives/",
                                           "/opt/kevrin-service/KevrinNomObjectData/"};

TEST_F(SystemdRegistrationTest, TheUnitIsConfinedToTheFoldersOfTheSettings) {
  ASSERT_TRUE(
      InstallServices("kevrin-service", "/opt/kevrin-service/kevrin-service", kServices, kFolders)
          .empty());
  const std::string unit = testkit::ReadFile(folder_.Path() + "kevrin-service.service");
  const char* const lines[] = {
      "UMask=0077",
      "NoNewPrivileges=yes",
      "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER",
      "ProtectSystem=strict",
      "ReadWritePaths=-/var/log/firebird",
      // One line, its text split over two literals.
      ("ReadWritePaths=-/opt/kevrin-service/ -/opt/Orvenda/LorvanXP2/Data/ "
       "-/opt/kevrin-service/Archives/ -/opt/kevrin-service/KevrinNomObjectData/"),
      "PrivateTmp=yes",
      "BindPaths=-/tmp/firebird",
      "ProtectHome=yes",
      "PrivateDevices=yes",
      "ProtectKernelTunables=yes",
      "ProtectKernelModules=yes",
      "ProtectKernelLogs=yes",
      "ProtectControlGroups=yes",
      "ProtectClock=yes",
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
      "RestrictNamespaces=yes",
      "SystemCallArchitectures=native",
      "SystemCallFilter=@system-service",
      "ExecStart=/opt/kevrin-service/kevrin-service",
  };
  for (const char* line : lines) {
    EXPECT_NE(unit.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                             << unit;
  }
  // Each directive once, in [Service].
  EXPECT_EQ(unit.find("[Service]\n") < unit.find("UMask="), true);
  EXPECT_EQ(unit.find("UMask=", unit.find("UMask=") + 1), std::string::npos);
}

TEST_F(SystemdRegistrationTest, WritableFoldersAreWordsSystemdReadsBack) {
  struct TCase {
    std::vector<std::string> folders;
    std::vector<std::string> lines;  // that must be in the unit
  };
  const TCase cases[] = {
      // Blanks quote the word (with its "-"); "%" is doubled; a repeated folder and a
      // relative one (systemd refuses those) are left out.
      {{"/srv/my pharmacy/", "/srv/100%/", "/srv/my pharmacy/", "Data/"},
       {"ReadWritePaths=\"-/srv/my pharmacy/\" -/srv/100%%/", "ProtectHome=yes"}},
      // /tmp is private to the service: a folder there is bound in from the host.
      {{"/opt/kevrin-service/", "/tmp/pharmacy/Data/"},
       {"ReadWritePaths=-/opt/kevrin-service/", "BindPaths=-/tmp/pharmacy/Data/"}},
      // A folder in a home directory needs the home directories readable.
      {{"/home/pharmacy/kevrin/"},
       {"ReadWritePaths=-/home/pharmacy/kevrin/", "ProtectHome=read-only"}},
  };
  for (const TCase& c : cases) {
    ASSERT_TRUE(InstallServices("kevrin-service", "/opt/kevrin-service/kevrin-service", kServices,
                                c.folders)
                    .empty());
    const std::string unit = testkit::ReadFile(folder_.Path() + "kevrin-service.service");
    for (const std::string& line : c.lines) {
      EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
    }
    EXPECT_EQ(unit.find("Data/ "), std::string::npos) << unit;
  }
}

// A home folder other than the program's own folder (the package keeps the program apart
// from it) reaches the process as KEVRIN_HOME, a word systemd reads back: quoted when it
// holds blanks or quotes, "%" doubled. The program's own folder, or none, needs no line.
TEST_F(SystemdRegistrationTest, AHomeApartFromTheProgramIsNamedInTheUnit) {
  struct TCase {
    std::string program;
    std::string home;
    std::string line;  // "" for no Environment= line at all
  };
  const TCase cases[] = {
      {"/usr/lib/kevrin-service/kevrin-service", "/opt/kevrin-service/",
       "Environment=KEVRIN_HOME=/opt/kevrin-service/"},
      {"/opt/kevrin-service/kevrin-service", "/opt/kevrin-service/", ""},
      {"/opt/kevrin-service/kevrin-service", "", ""},
      {"/opt/kevrin-service/kevrin-service", "/opt/kevrin-service/other/",
       "Environment=KEVRIN_HOME=/opt/kevrin-service/other/"},
      {"/usr/lib/kevrin-service/kevrin-service", "/srv/my pharmacy/",
       "Environment=\"KEVRIN_HOME=/srv/my pharmacy/\""},
      {"/usr/lib/kevrin-service/kevrin-service", "/srv/100%/",
       "Environment=KEVRIN_HOME=/srv/100%%/"},
      {"/usr/lib/kevrin-service/kevrin-service", "/srv/a\"b/",
       "Environment=\"KEVRIN_HOME=/srv/a\\\"b/\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.program + " " + c.home);
    ASSERT_TRUE(
        InstallServices("kevrin-service", c.program, kServices, kFolders, {}, c.home).empty());
    const std::string unit = testkit::ReadFile(folder_.Path() + "kevrin-service.service");
    EXPECT_EQ(ServiceUnitText(c.program, kFolders, {}, c.home), unit);
    const size_t exec = unit.find("\nExecStart=" + c.program + "\n");
    ASSERT_NE(exec, std::string::npos) << unit;
    if (c.line.empty()) {
      EXPECT_EQ(unit.find("Environment="), std::string::npos) << unit;
      continue;
    }
    // In [Service], once, before the program it is for.
    const size_t at = unit.find("\n" + c.line + "\n");
    ASSERT_NE(at, std::string::npos) << c.line << "\n" << unit;
    EXPECT_LT(unit.find("[Service]\n"), at);
    EXPECT_LT(at, exec);
    EXPECT_EQ(unit.find("Environment=", at + 2), std::string::npos) << unit;
  }
}

// Who the unit runs as: root keeps the capabilities to open the database server's files;
// a user of its own has none, and its IPC objects go with it.
TEST_F(SystemdRegistrationTest, TheUnitRunsAsItsUserWithNoCapabilities) {
  struct TCase {
    TServiceUser user;
    std::vector<std::string> present;
    std::vector<std::string> absent;  // parts of a line
  };
  const TCase cases[] = {
      {{},
       {"CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER"},
       {"\nUser=", "\nGroup=", "\nAmbientCapabilities=", "\nRemoveIPC="}},
      {{.name = "kevrin-service", .group = "kevrin-service"},
       {"User=kevrin-service", "Group=kevrin-service", "CapabilityBoundingSet=",
        "AmbientCapabilities=", "RemoveIPC=yes", "NoNewPrivileges=yes", "ProtectSystem=strict"},
       {"CAP_"}},
      // A user without a name in the passwd file goes by its number; "%" is doubled.
      {{.name = "61234", .group = "100%"}, {"User=61234", "Group=100%%"}, {"CAP_"}},
  };
  for (const TCase& c : cases) {
    ASSERT_TRUE(InstallServices("kevrin-service", "/opt/kevrin-service/kevrin-service", kServices,
                                kFolders, c.user)
                    .empty());
    const std::string unit = testkit::ReadFile(folder_.Path() + "kevrin-service.service");
    for (const std::string& line : c.present) {
      EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
    }
    for (const std::string& part : c.absent) {
      EXPECT_EQ(unit.find(part), std::string::npos) << part << "\n" << unit;
    }
    // User= and Group= belong to [Service].
    EXPECT_LT(unit.find("[Service]\n"), unit.find("UMask=")) << unit;
    EXPECT_EQ(ServiceUnitText("/opt/kevrin-service/kevrin-service", kFolders, c.user), unit);
  }
}

// The unit runs as the owner of the home folder, by name when the passwd file has one.
TEST_F(SystemdRegistrationTest, TheServiceUserIsTheOwnerOfTheHomeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  struct TCase {
    uid_t uid;
    gid_t gid;
    const char* name;
    const char* group;
  };
  const TCase cases[] = {
      {0, 0, "", ""},
      {65534, 65534, "nobody", "nogroup"},
      // No passwd entry: the numbers, the folder's group as the group.
      {61234, 61235, "61234", "61235"},
  };
  for (const TCase& c : cases) {
    testkit::TTempFolder home;
    ASSERT_EQ(::chown(home.Path().c_str(), c.uid, c.gid), 0);
    const TServiceUser user = HomeFolderOwner(home.Path());
    EXPECT_EQ(user.name, c.name) << c.uid;
    EXPECT_EQ(user.group, c.group) << c.uid;
    EXPECT_EQ(user.uid, c.uid);
    EXPECT_EQ(user.gid, c.gid);
  }
  EXPECT_EQ(HomeFolderOwner(folder_.Path() + "missing/").name, "");
}

// The exposure score systemd gives the unit INSTALL writes (the unit without confinement
// scored 9.6): as root at most 3.5, as a user of its own at most 2.0.
TEST_F(SystemdRegistrationTest, ExposureScoreIsAtMostTheGoal) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd): the score cannot be taken";
  }
  struct TCase {
    TServiceUser user;
    double goal;
  };
  const TCase cases[] = {
      {{}, 3.5},
      {{.name = "kevrin-service", .group = "kevrin-service"}, 2.0},
  };
  for (const TCase& c : cases) {
    ASSERT_TRUE(InstallServices("kevrin-service", "/opt/kevrin-service/kevrin-service", kServices,
                                kFolders, c.user)
                    .empty());
    const testkit::TProgramRun run = testkit::RunProgram(
        analyze,
        {"security", "--offline=true", "--no-pager", folder_.Path() + "kevrin-service.service"});
    ASSERT_NE(run.exit_code, -1);
    const std::string& out = run.out;
    const std::string& err = run.err;
    const std::string marker = "Overall exposure level for kevrin-service.service: ";
    const size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out << err;
    const double score = std::stod(out.substr(at + marker.size()));
    std::cout << "exposure score of the unit as " << (c.user.name.empty() ? "root" : c.user.name)
              << ": " << score << "\n";
    EXPECT_LE(score, c.goal) << out;
    // Every directive is one systemd knows.
    EXPECT_EQ(err.find("Unknown"), std::string::npos) << err;
    EXPECT_EQ(err.find("gnoring"), std::string::npos) << err;
  }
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
  struct TCase {
    const char* what;
    bool installed_before;
    std::function<void()> spoil;
    const char* error;
  };
  const TCase cases[] = {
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
  for (const TCase& c : cases) {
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
  struct TCase {
    const char* path;
    const char* exec;
  };
  const TCase cases[] = {
      {"/opt/kevrin/kevrin-service", "/opt/kevrin/kevrin-service"},
      {"/opt/my pharmacy/kevrin-service", "\"/opt/my pharmacy/kevrin-service\""},
      {"/opt/100%/kevrin-service", "/opt/100%%/kevrin-service"},
      {"/opt/$HOME/kevrin-service", "/opt/$$HOME/kevrin-service"},
      {"/opt/a\"b/kevrin-service", "\"/opt/a\\\"b/kevrin-service\""},
  };
  for (const TCase& c : cases) EXPECT_EQ(SystemdExecPath(c.path), c.exec) << c.path;
}

}  // namespace
}  // namespace kevrin
