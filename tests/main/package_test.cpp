// The Debian package: built with CPack from this build tree, then read back with dpkg-deb,
// and once installed with dpkg (as root), run as its own user and purged again.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/pharmacy_database.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::ReadFile;

using TRun = testkit::TProgramRun;

class PackageTest : public ::testing::Test {
 protected:
  // Runs `program` to its end (bounded) and collects its output.
  TRun Run(const std::string& program, const std::vector<std::string>& args) {
    return testkit::RunProgram(program, args, std::chrono::seconds(240), scratch_.Path());
  }

  // Builds the package once per test into the scratch folder; returns its path or "".
  std::string BuildPackage() {
    const TRun cpack =
        Run("/usr/bin/cpack", {"--config", std::string(KEVRIN_BINARY_DIR) + "/CPackConfig.cmake",
                               "-B", scratch_.Path() + "deb"});
    EXPECT_EQ(cpack.exit_code, 0) << cpack.out << cpack.err;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.Path() + "deb")) {
      if (entry.path().extension() == ".deb") return entry.path().string();
    }
    ADD_FAILURE() << "no .deb made:\n" << cpack.out << cpack.err;
    return "";
  }

  // The line of `dpkg-deb -c` that lists `path` ("./opt/..."), or "".
  static std::string ListingLine(const std::string& listing, const std::string& path) {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(" " + path);
      if (at != std::string::npos && (at + 1 + path.size() == line.size() ||
                                      line.compare(at + 1 + path.size(), 4, " -> ") == 0))
        return line;
    }
    return "";
  }

  testkit::TTempFolder scratch_;
};

TEST_F(PackageTest, HoldsTheBinaryUnitPrivateSettingsAndReadme) {
  const std::string deb = BuildPackage();
  ASSERT_FALSE(deb.empty());
  EXPECT_NE(deb.find("kevrin-service_"), std::string::npos) << deb;

  const TRun info = Run("/usr/bin/dpkg-deb", {"-I", deb});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  for (const char* field :
       {" Package: kevrin-service\n", " Architecture: ", " Depends: ", "libfbclient2", "libcurl4",
        "adduser", " postinst ", " prerm ", " postrm ", " conffiles "}) {
    EXPECT_NE(info.out.find(field), std::string::npos) << field << "\n" << info.out;
  }

  const TRun contents = Run("/usr/bin/dpkg-deb", {"-c", deb});
  ASSERT_EQ(contents.exit_code, 0) << contents.err;
  const struct {
    const char* path;
    const char* mode;  // the listing's first column
  } files[] = {
      {"./opt/kevrin-service/kevrin-service", "-rwxr-xr-x root/root"},
      {"./opt/kevrin-service/kevrin-service.ini", "-rw------- root/root"},
      {"./lib/systemd/system/kevrin-service.service", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kevrin-service/README.md", "-rw-r--r-- root/root"},
      {"./usr/bin/kevrin-service", "lrwxrwxrwx root/root"},
  };
  for (const auto& file : files) {
    const std::string line = ListingLine(contents.out, file.path);
    EXPECT_EQ(line.rfind(file.mode, 0), 0u) << file.path << "\n" << contents.out;
  }
  EXPECT_NE(ListingLine(contents.out, "./usr/bin/kevrin-service")
                .find("-> /opt/kevrin-service/kevrin-service"),
            std::string::npos);

  // Unpacked into a scratch folder: the files themselves.
  const std::string root = scratch_.Path() + "root";
  ASSERT_EQ(Run("/usr/bin/dpkg-deb", {"-x", deb, root}).exit_code, 0);
  const std::string unit = ReadFile(root + "/lib/systemd/system/kevrin-service.service");
  for (const char* line :
       {"\nExecStart=/opt/kevrin-service/kevrin-service\n", "\nUser=kevrin-service\n",
        "\nGroup=kevrin-service\n", "\nCapabilityBoundingSet=\n", "\nAmbientCapabilities=\n",
        "\nReadWritePaths=-/opt/kevrin-service/ -/opt/Orvenda/LorvanXP2/Data/ "
        "-/opt/kevrin-service/Archives/ -/opt/kevrin-service/KevrinNomObjectData/\n",
        "\nProtectSystem=strict\n", "\nNoNewPrivileges=yes\n", "\nUMask=0077\n",
        "\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
  }
  const std::string ini = ReadFile(root + "/opt/kevrin-service/kevrin-service.ini");
  for (const char* line :
       {"\n[Main]\n", "\nDataBaseHost=127.0.0.1\n", "\nRarFilesDir=/opt/kevrin-service/Archives/\n",
        "\nBlockStandardReplType=1\n", "\nReplicatorPassword=\n"}) {
    EXPECT_NE(ini.find(line), std::string::npos) << line << "\n" << ini;
  }
  EXPECT_EQ(ini.find("NomSyncCheckPeriodInMins="), std::string::npos);

  // The packaged binary runs and shows its usage.
  const TRun help = Run(root + "/opt/kevrin-service/kevrin-service", {"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: kevrin-service ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("kevrin-service CHECK"), std::string::npos) << help.out;

  // The maintainer scripts: INSTALL after unpacking, UNINSTALL before removal; valid shell.
  const std::string control = scratch_.Path() + "control";
  ASSERT_EQ(Run("/usr/bin/dpkg-deb", {"-e", deb, control}).exit_code, 0);
  EXPECT_NE(ReadFile(control + "/postinst").find("/opt/kevrin-service/kevrin-service -install"),
            std::string::npos);
  EXPECT_NE(ReadFile(control + "/prerm").find("/opt/kevrin-service/kevrin-service -uninstall"),
            std::string::npos);
  EXPECT_EQ(ReadFile(control + "/conffiles"), "/opt/kevrin-service/kevrin-service.ini\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((control + "/" + script).c_str(), &st), 0) << script;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
    EXPECT_EQ(Run("/bin/sh", {"-n", control + "/" + script}).exit_code, 0) << script;
  }
}

// The package's user and whatever an installed package leaves, taken away when the test
// ends however it ends: the package purged, then what is left of the home folder (which did
// not exist before the test), the user and its group.
class TInstalledPackage {
 public:
  explicit TInstalledPackage(
      std::function<testkit::TProgramRun(const std::string&, const std::vector<std::string>&)> run)
      : run_(std::move(run)) {}
  ~TInstalledPackage() {
    run_("/usr/bin/dpkg", {"--purge", "kevrin-service"});
    std::error_code ignored;
    std::filesystem::remove_all("/opt/kevrin-service", ignored);
    if (run_("/usr/bin/getent", {"passwd", "kevrin-service"}).exit_code == 0) {
      run_("/usr/sbin/deluser", {"--system", "--quiet", "kevrin-service"});
    }
    if (run_("/usr/bin/getent", {"group", "kevrin-service"}).exit_code == 0) {
      run_("/usr/sbin/delgroup", {"--system", "--quiet", "kevrin-service"});
    }
  }
  TInstalledPackage(const TInstalledPackage&) = delete;
  TInstalledPackage& operator=(const TInstalledPackage&) = delete;

 private:
  std::function<testkit::TProgramRun(const std::string&, const std::vector<std::string>&)> run_;
};

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Installed with dpkg: the package makes its system user (in the database server's group),
// hands it the home folder, and registers a unit that runs as it with no capabilities;
// CHECK and a short run as that user reach the pharmacy database through the embedded
// engine and write only what the user owns; purging takes the package, its files and the
// user away.
TEST_F(PackageTest, InstalledItRunsAsItsOwnUserAndPurgingTakesItAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  const std::string home = "/opt/kevrin-service/";
  const std::string program = home + "kevrin-service";
  // Someone's own installation is never touched.
  ASSERT_NE(Run("/usr/bin/dpkg-query", {"-W", "-f=${Status}", "kevrin-service"}).out,
            "install ok installed")
      << "kevrin-service is installed on this machine; the test installs and purges its own";
  ASSERT_NE(Run("/usr/bin/getent", {"passwd", "kevrin-service"}).exit_code, 0)
      << "the user kevrin-service exists on this machine already";
  ASSERT_FALSE(std::filesystem::exists(home));

  const std::string deb = BuildPackage();
  ASSERT_FALSE(deb.empty());
  TInstalledPackage installed(
      [this](const std::string& program_path, const std::vector<std::string>& args) {
        return Run(program_path, args);
      });
  const TRun install = Run("/usr/bin/dpkg", {"-i", deb});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

  // The user: a system user without a login, at home in the home folder, in the groups of
  // its own name and of the database server.
  const TRun user = Run("/usr/bin/getent", {"passwd", "kevrin-service"});
  ASSERT_EQ(user.exit_code, 0);
  EXPECT_NE(user.out.find(":/opt/kevrin-service:"), std::string::npos) << user.out;
  EXPECT_NE(user.out.find("nologin"), std::string::npos) << user.out;
  const struct passwd* entry = ::getpwnam("kevrin-service");
  ASSERT_NE(entry, nullptr);
  const uid_t uid = entry->pw_uid;
  EXPECT_LT(uid, 1000u);
  const TRun groups = Run("/usr/bin/id", {"-nG", "kevrin-service"});
  EXPECT_EQ(groups.out, "kevrin-service firebird\n");

  // The unit INSTALL wrote runs as the user, with no capabilities, and scores the goal.
  const std::string unit_file = "/etc/systemd/system/kevrin-service.service";
  const std::string unit = ReadFile(unit_file);
  for (const char* line : {"\nUser=kevrin-service\n", "\nGroup=kevrin-service\n",
                           "\nCapabilityBoundingSet=\n", "\nAmbientCapabilities=\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    const TRun analysis =
        Run("/usr/bin/systemd-analyze", {"security", "--offline=true", "--no-pager", unit_file});
    const std::string marker = "Overall exposure level for kevrin-service.service: ";
    const size_t at = analysis.out.find(marker);
    ASSERT_NE(at, std::string::npos) << analysis.out << analysis.err;
    const double score = std::stod(analysis.out.substr(at + marker.size()));
    std::cout << "exposure score of the installed unit: " << score << "\n";
    EXPECT_LE(score, 2.0) << analysis.out;
  }

  // The home folder and the folders the service writes are the user's; the program root's.
  for (const std::string& path :
       {home, home + "Archives", home + "KevrinNomObjectData", home + "kevrin-service.ini"}) {
    EXPECT_EQ(OwnerOf(path), uid) << path;
  }
  EXPECT_EQ(OwnerOf(program), 0u);

  // A pharmacy database that only the database server's group may open.
  testkit::TPharmacyDatabase db;
  const std::string database = db.Folder() + "LorvanXP2.gdb";
  const struct group* firebird = ::getgrnam("firebird");
  ASSERT_NE(firebird, nullptr);
  ASSERT_EQ(::chown(database.c_str(), 0, firebird->gr_gid), 0);
  ASSERT_EQ(::chmod(database.c_str(), 0660), 0);
  // The settings as an administrator edits them (root writes the user's file in place).
  testkit::WriteFile(home + "kevrin-service.ini",
                     "[Main]\r\n" + db.IniLines() + "LorvanCentralServerIPAddress=127.0.0.1\r\n");
  EXPECT_EQ(OwnerOf(home + "kevrin-service.ini"), uid);

  // CHECK as the user: the settings, the folders and the database.
  const TRun check = Run("/usr/sbin/runuser", {"-u", "kevrin-service", "--", program, "CHECK"});
  for (const std::string& line :
       {"Settings file " + home + "kevrin-service.ini: OK\n", "Home folder " + home + ": OK\n",
        "RarFilesDir " + home + "Archives/: OK\n",
        "NomObjectDataDir " + home + "KevrinNomObjectData/: OK\n",
        std::string("Database version: OK")}) {
    EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out << check.err;
  }
  EXPECT_NE(check.out.find("Database " + database + " as SYSDBA: OK\n"), std::string::npos)
      << check.out;

  // A short run as the user (setpriv starts the program itself, so the signal reaches it):
  // it installs the change capture that install.repl asks for, then stops on SIGTERM.
  testkit::WriteFile(home + "install.repl", "request");
  ASSERT_EQ(::chown((home + "install.repl").c_str(), uid, entry->pw_gid), 0);
  {
    TChildProcess::TSpawnOptions options;
    options.output_file = scratch_.Path() + "run-out.txt";
    options.error_file = scratch_.Path() + "run-err.txt";
    TChildProcess service("/usr/bin/setpriv",
                          {"--reuid=kevrin-service", "--regid=kevrin-service", "--init-groups",
                           "--inh-caps=-all", program},
                          options);
    EXPECT_TRUE(testkit::WaitFor(
        [&] {
          return !std::filesystem::exists(home + "install.repl") &&
                 std::filesystem::exists(home + "kevrin-service.txt");
        },
        std::chrono::seconds(120)))
        << ReadFile(scratch_.Path() + "run-err.txt");
    const TRun status = Run(program, {"CONTROL", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
    ::kill(service.Pid(), SIGTERM);
    const std::optional<int> code = service.Wait(std::chrono::seconds(120));
    if (!code) service.Kill();
    EXPECT_EQ(code, 0) << ReadFile(scratch_.Path() + "run-err.txt");
  }
  EXPECT_EQ(ReadFile(home + "kevrin-service.txt"), "Replication installed! OK\r\n");
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'REPL_TABLES'"),
            1);
  // Everything the run left in the home folder is the user's.
  size_t entries = 0;
  for (const auto& file : std::filesystem::directory_iterator(home)) {
    if (file.path().string() == program) continue;
    ++entries;
    EXPECT_EQ(OwnerOf(file.path().string()), uid) << file.path();
  }
  EXPECT_GT(entries, 4u);

  // Installed again over a home folder that a version running as root left (everything
  // root's): the user stays the same, and what the service wrote goes to it again.
  for (const auto& file : std::filesystem::recursive_directory_iterator(home)) {
    ASSERT_EQ(::lchown(file.path().c_str(), 0, 0), 0) << file.path();
  }
  ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
  const TRun again = Run("/usr/bin/dpkg", {"-i", deb});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const struct passwd* after = ::getpwnam("kevrin-service");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->pw_uid, uid);
  for (const auto& file : std::filesystem::recursive_directory_iterator(home)) {
    if (file.path().string() == program) continue;
    EXPECT_EQ(OwnerOf(file.path().string()), uid) << file.path();
  }
  EXPECT_EQ(OwnerOf(home), uid);
  EXPECT_EQ(OwnerOf(program), 0u);

  // Purged: the package, the unit, the home folder and the user are gone.
  const TRun purge = Run("/usr/bin/dpkg", {"--purge", "kevrin-service"});
  EXPECT_EQ(purge.exit_code, 0) << purge.out << purge.err;
  EXPECT_FALSE(std::filesystem::exists(home)) << "left in the home folder after the purge";
  EXPECT_FALSE(std::filesystem::exists(unit_file));
  EXPECT_FALSE(std::filesystem::exists("/usr/bin/kevrin-service"));
  EXPECT_NE(Run("/usr/bin/getent", {"passwd", "kevrin-service"}).exit_code, 0);
  EXPECT_NE(Run("/usr/bin/getent", {"group", "kevrin-service"}).exit_code, 0);
}

}  // namespace
}  // namespace kevrin
