// The Debian package: built with CPack from this build tree, then read back with dpkg-deb,
// and once installed with dpkg (as root), run as its own user and purged again.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_files.h"
#include "packets/central_sim.h"
#include "packets/ftp_server.h"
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
      {"./usr/lib/kevrin-service/kevrin-service", "-rwxr-xr-x root/root"},
      {"./usr/bin/kevrin-service", "-rwxr-xr-x root/root"},
      {"./opt/kevrin-service/kevrin-service.ini", "-rw------- root/root"},
      {"./lib/systemd/system/kevrin-service.service", "-rw-r--r-- root/root"},
      {"./usr/share/doc/kevrin-service/README.md", "-rw-r--r-- root/root"},
  };
  for (const auto& file : files) {
    const std::string line = ListingLine(contents.out, file.path);
    EXPECT_EQ(line.rfind(file.mode, 0), 0u) << file.path << "\n" << contents.out;
  }
  // The program is not in the home folder, which its service's user may write.
  EXPECT_EQ(ListingLine(contents.out, "./opt/kevrin-service/kevrin-service"), "") << contents.out;

  // Unpacked into a scratch folder: the files themselves.
  const std::string root = scratch_.Path() + "root";
  ASSERT_EQ(Run("/usr/bin/dpkg-deb", {"-x", deb, root}).exit_code, 0);
  const std::string unit = ReadFile(root + "/lib/systemd/system/kevrin-service.service");
  for (const char* line :
       {"\nExecStart=/usr/lib/kevrin-service/kevrin-service\n",
        "\nEnvironment=KEVRIN_HOME=/opt/kevrin-service/\n", "\nUser=kevrin-service\n",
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
  const TRun help = Run(root + "/usr/lib/kevrin-service/kevrin-service", {"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: kevrin-service ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("kevrin-service CHECK"), std::string::npos) << help.out;
  // The command on the path names the home folder and runs the program with every argument.
  const std::string command = ReadFile(root + "/usr/bin/kevrin-service");
  EXPECT_NE(command.find("KEVRIN_HOME=${KEVRIN_HOME:-/opt/kevrin-service/}"), std::string::npos)
      << command;
  EXPECT_NE(command.find("\nexec /usr/lib/kevrin-service/kevrin-service \"$@\"\n"),
            std::string::npos)
      << command;
  EXPECT_EQ(Run("/bin/sh", {"-n", root + "/usr/bin/kevrin-service"}).exit_code, 0);

  // The maintainer scripts: INSTALL after unpacking, UNINSTALL before removal; valid shell.
  const std::string control = scratch_.Path() + "control";
  ASSERT_EQ(Run("/usr/bin/dpkg-deb", {"-e", deb, control}).exit_code, 0);
  EXPECT_NE(ReadFile(control + "/postinst").find("/usr/lib/kevrin-service/kevrin-service -install"),
            std::string::npos);
  EXPECT_NE(ReadFile(control + "/prerm").find("/usr/lib/kevrin-service/kevrin-service -uninstall"),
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

// The settings of the installed service as an administrator writes them: the pharmacy
// database, the central server, the FTP server, and replication switched on with timers that
// only a request over the control socket meets within the test.
std::string InstalledSettings(const testkit::TPharmacyDatabase& db, int central_port,
                              int ftp_port) {
  return "[Main]\r\n" + db.IniLines() +
         "LorvanCentralServerIPAddress=127.0.0.1\r\n"
         "LorvanCentralServerCommunicationPort=" +
         std::to_string(central_port) + "\r\nFileTransferPort=" + std::to_string(ftp_port) +
         "\r\nUsePassiveMode=1\r\nClientPharmacyID=17\r\nClientPharmacyPassword=pw\r\n"
         "BlockStandardReplType=0\r\nArchiveCreationPeriodInMins=60\r\n"
         "PacketSendPeriodInMins=60\r\nNomSyncCheckPeriodInMiliS=1000\r\n";
}

// The central server of the installed service: CHECK's refresh, the answers to the two
// queued catalogue requests (central numbers 77 and 78), then nothing to do.
std::string CentralScript() {
  std::string script =
      "password pw\n"
      "reply TPharmServerNomActualizationResult\n"
      "reply TPharmServerNomActualizationResult\nset ActionRequestID 77\n"
      "set RequestProceeded True\n"
      "reply TPharmServerNomActualizationResult\nset ActionRequestID 78\n"
      "set RequestProceeded True\n";
  for (int i = 0; i < 300; ++i) {
    script += "reply TPharmServerNomActualizationResult\nset CentralSyncAction csaNoData\n";
  }
  return script;
}

// The real user id of process `pid` (the first figure of its "Uid:" line), or -1.
long long RealUserOf(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return std::stoll(line.substr(4));
  }
  return -1;
}

// Installed with dpkg: the package makes its system user (in the database server's group),
// hands it the home folder, keeps the program root's and apart from it, and registers a unit
// that runs as the user with no capabilities. As that user the service carries out its
// three jobs against the pharmacy database (reached only through the database server's
// group, with the embedded engine), central-sim and an FTP server: catalogue requests sent
// and marked, an archive built and uploaded. Root's CHECK and CONTROL, and root's run of the
// service, work as the user too. Purging takes the package, its files and the user away.
TEST_F(PackageTest, InstalledItRunsItsJobsAsItsOwnUserAndPurgingTakesItAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  const std::string home = "/opt/kevrin-service/";
  const std::string program = "/usr/lib/kevrin-service/kevrin-service";
  const std::string command = "/usr/bin/kevrin-service";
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
  const gid_t gid = entry->pw_gid;
  EXPECT_LT(uid, 1000u);
  const TRun groups = Run("/usr/bin/id", {"-nG", "kevrin-service"});
  EXPECT_EQ(groups.out, "kevrin-service firebird\n");

  // The unit INSTALL wrote runs the program apart from the home folder as the user, with no
  // capabilities, and scores the goal.
  const std::string unit_file = "/etc/systemd/system/kevrin-service.service";
  const std::string unit = ReadFile(unit_file);
  for (const char* line :
       {"\nUser=kevrin-service\n", "\nGroup=kevrin-service\n", "\nCapabilityBoundingSet=\n",
        "\nAmbientCapabilities=\n", "\nExecStart=/usr/lib/kevrin-service/kevrin-service\n",
        "\nEnvironment=KEVRIN_HOME=/opt/kevrin-service/\n"}) {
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

  // The home folder and the folders the service writes are the user's; the program, its
  // folder and the command on the path are root's, and no program lies in the home.
  for (const std::string& path :
       {home, home + "Archives", home + "KevrinNomObjectData", home + "kevrin-service.ini"}) {
    EXPECT_EQ(OwnerOf(path), uid) << path;
  }
  for (const std::string& path : {program, std::string("/usr/lib/kevrin-service"), command}) {
    EXPECT_EQ(OwnerOf(path), 0u) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(home + "kevrin-service"));

  // A pharmacy database that only the database server's group may open.
  testkit::TPharmacyDatabase db;
  const std::string database = db.Folder() + "LorvanXP2.gdb";
  const struct group* firebird = ::getgrnam("firebird");
  ASSERT_NE(firebird, nullptr);
  ASSERT_EQ(::chown(database.c_str(), 0, firebird->gr_gid), 0);
  ASSERT_EQ(::chmod(database.c_str(), 0660), 0);
  // The chain's servers, and the archiver an administrator copies into the home folder.
  testkit::TCentralSim central(CentralScript());
  ASSERT_TRUE(central.Started());
  testkit::TFtpServer ftp("pharm17", "pw");
  testkit::InstallStandInArchiver(home);
  // The settings as an administrator edits them (root writes the user's file in place).
  testkit::WriteFile(home + "kevrin-service.ini",
                     InstalledSettings(db, central.Port(), ftp.Port()));
  EXPECT_EQ(OwnerOf(home + "kevrin-service.ini"), uid);
  // A folder setting changed: the unit is written again for it.
  const TRun reinstall = Run(command, {"-install"});
  EXPECT_EQ(reinstall.exit_code, 0) << reinstall.out << reinstall.err;
  EXPECT_EQ(reinstall.out,
            "Service installed successfully\nThe unit runs as user kevrin-service (the owner of " +
                home + ")\n");
  EXPECT_NE(ReadFile(unit_file).find("-" + db.Folder()), std::string::npos) << ReadFile(unit_file);
  EXPECT_EQ(OwnerOf(home + "kevrin-service.ini"), uid);

  // A first run as the unit starts it (setpriv starts the program itself, so the signal
  // reaches it): it installs the change capture that install.repl asks for, then stops on
  // SIGTERM.
  testkit::WriteFile(home + "install.repl", "request");
  ASSERT_EQ(::chown((home + "install.repl").c_str(), uid, gid), 0);
  {
    TChildProcess::TSpawnOptions options;
    options.output_file = scratch_.Path() + "install-run-out.txt";
    options.error_file = scratch_.Path() + "install-run-err.txt";
    ::setenv("KEVRIN_HOME", home.c_str(), 1);
    TChildProcess service("/usr/bin/setpriv",
                          {"--reuid=kevrin-service", "--regid=kevrin-service", "--init-groups",
                           "--inh-caps=-all", program},
                          options);
    ::unsetenv("KEVRIN_HOME");
    EXPECT_TRUE(testkit::WaitFor(
        [&] {
          return !std::filesystem::exists(home + "install.repl") &&
                 std::filesystem::exists(home + "kevrin-service.txt");
        },
        std::chrono::seconds(120)))
        << ReadFile(scratch_.Path() + "install-run-err.txt");
    ::kill(service.Pid(), SIGTERM);
    const std::optional<int> code = service.Wait(std::chrono::seconds(120));
    if (!code) service.Kill();
    EXPECT_EQ(code, 0) << ReadFile(scratch_.Path() + "install-run-err.txt");
  }
  EXPECT_EQ(ReadFile(home + "kevrin-service.txt"), "Replication installed! OK\r\n");
  // Two catalogue requests queued by the pharmacy's system.
  const TRun queued =
      Run(std::string(KEVRIN_BINARY_DIR) + "/demo-data", {db.Folder(), scratch_.Path()});
  ASSERT_EQ(queued.exit_code, 0) << queued.out << queued.err;
  ASSERT_EQ(db.Count("SELECT COUNT(*) FROM NOM_UPDATE_REQUEST WHERE IS_SEND = 'F'"), 2);

  // Root's CHECK works as the home folder's owner: every item the service needs passes.
  const TRun check = Run(command, {"CHECK"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  for (const std::string& line :
       {"CHECK runs as user kevrin-service (the owner of " + home + ")\n",
        "Settings file " + home + "kevrin-service.ini: OK\n", "Home folder " + home + ": OK\n",
        "RarFilesDir " + home + "Archives/: OK\n",
        "NomObjectDataDir " + home + "KevrinNomObjectData/: OK\n",
        "Database " + database + " as SYSDBA: OK\n", std::string("Database version: OK"),
        std::string("Replication objects: OK\n"),
        "Central server 127.0.0.1:" + std::to_string(central.Port()) +
            ": OK (pharmacy 17 accepted)\n",
        "FTP login pharm17@127.0.0.1:" + std::to_string(ftp.Port()) + ": OK\n",
        "Archiver " + home + "rar: OK\n", "Service unit " + unit_file + ": OK\n"}) {
    EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out << check.err;
  }

  // Root starts the service by hand: it works as the user, as the unit would. The three
  // jobs: the queued requests go out with the sync's own period, the archive run and the
  // upload are asked for over the control socket (root's CONTROL, as the user too).
  {
    TChildProcess::TSpawnOptions options;
    options.output_file = scratch_.Path() + "run-out.txt";
    options.error_file = scratch_.Path() + "run-err.txt";
    TChildProcess service(command, {}, options);
    const auto control = [&](const std::vector<std::string>& args) {
      std::vector<std::string> line = {"CONTROL"};
      line.insert(line.end(), args.begin(), args.end());
      return Run(command, line);
    };
    ASSERT_TRUE(testkit::WaitFor(
        [&] {
          const TRun status = control({"status"});
          size_t running = 0;
          for (size_t at = status.out.find(" Running\n"); at != std::string::npos;
               at = status.out.find(" Running\n", at + 1)) {
            ++running;
          }
          return running == 4;
        },
        std::chrono::seconds(120)))
        << ReadFile(scratch_.Path() + "run-err.txt");
    EXPECT_EQ(RealUserOf(service.Pid()), static_cast<long long>(uid));

    EXPECT_TRUE(testkit::WaitFor(
        [&] {
          return control({"run", "KevrinArcGenService"}).exit_code == 0;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(
        testkit::WaitFor([&] { return std::filesystem::exists(home + "Archives/xml1.rar"); },
                         std::chrono::seconds(120)))
        << ReadFile(scratch_.Path() + "run-err.txt");
    // An upload round that came before the archive was listed finds nothing: asked again
    // until the archive is sent.
    EXPECT_TRUE(testkit::WaitFor(
        [&] {
          control({"run", "KevrinPacketSenderService"});
          return std::filesystem::exists(home + "Archives/xml1.rar.sent");
        },
        std::chrono::seconds(120)));
    EXPECT_TRUE(testkit::WaitFor(
        [&] {
          size_t requests = 0;
          for (const std::string& record : central.Records()) {
            if (record.find("\"TPharmServerNomActualizationCommand1\"") != std::string::npos &&
                record.find("\"password_ok\":true") != std::string::npos) {
              ++requests;
            }
          }
          return requests >= 2;
        },
        std::chrono::seconds(120)));
    const TRun status = control({"status", "--json"});
    EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("\"last upload\":\"archive 1 at "), std::string::npos) << status.out;
    ::kill(service.Pid(), SIGTERM);
    const std::optional<int> code = service.Wait(std::chrono::seconds(120));
    if (!code) service.Kill();
    EXPECT_EQ(code, 0) << ReadFile(scratch_.Path() + "run-err.txt");
  }
  // What the jobs did: the requests marked sent with their central numbers, the archive
  // whole on the FTP server.
  EXPECT_EQ(db.Column("SELECT ACTION_REQUEST_ID FROM NOM_UPDATE_REQUEST WHERE IS_SEND = 'T' "
                      "ORDER BY ACTION_REQUEST_ID"),
            (std::vector<std::string>{"77", "78"}));
  EXPECT_EQ(ReadFile(ftp.Root() + "xml1.rar"), ReadFile(home + "Archives/xml1.rar.sent"));
  EXPECT_FALSE(testkit::ArchiveMembers(home + "Archives/xml1.rar.sent").empty());
  // Everything the runs left in the home folder is the user's (the archiver is root's copy).
  size_t entries = 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(home)) {
    if (file.path().string() == home + "rar") continue;
    ++entries;
    EXPECT_EQ(OwnerOf(file.path().string()), uid) << file.path();
  }
  EXPECT_GT(entries, 6u);

  // Installed again over a home folder that a version running as root left (everything
  // root's): the user stays the same, and what the service wrote goes to it again.
  for (const auto& file : std::filesystem::recursive_directory_iterator(home)) {
    ASSERT_EQ(::lchown(file.path().c_str(), 0, 0), 0) << file.path();
  }
  ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
  // The archiver and what the test's stand-in leaves beside it are no files of the service.
  for (const char* name : {"rar", "rar.calls", "rar.pid"}) {
    ASSERT_EQ(::unlink((home + name).c_str()), 0) << name;
  }
  const TRun again = Run("/usr/bin/dpkg", {"-i", deb});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const struct passwd* after = ::getpwnam("kevrin-service");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->pw_uid, uid);
  for (const auto& file : std::filesystem::recursive_directory_iterator(home)) {
    EXPECT_EQ(OwnerOf(file.path().string()), uid) << file.path();
  }
  EXPECT_EQ(OwnerOf(home), uid);
  EXPECT_EQ(OwnerOf(program), 0u);

  // Purged: the package, the unit, the program and the user are gone; of the home folder
  // only the data a purge never removes is left: the archive, and the catalogue requests'
  // object data.
  const TRun purge = Run("/usr/bin/dpkg", {"--purge", "kevrin-service"});
  EXPECT_EQ(purge.exit_code, 0) << purge.out << purge.err;
  std::vector<std::string> left;
  for (const auto& file : std::filesystem::recursive_directory_iterator(home)) {
    left.push_back(file.path().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{
                home + "Archives", home + "Archives/xml1.rar.sent", home + "KevrinNomObjectData",
                home + "KevrinNomObjectData/77.PUD", home + "KevrinNomObjectData/78.SID"}));
  EXPECT_FALSE(std::filesystem::exists(unit_file));
  EXPECT_FALSE(std::filesystem::exists(command));
  EXPECT_FALSE(std::filesystem::exists("/usr/lib/kevrin-service"));
  EXPECT_NE(Run("/usr/bin/getent", {"passwd", "kevrin-service"}).exit_code, 0);
  EXPECT_NE(Run("/usr/bin/getent", {"group", "kevrin-service"}).exit_code, 0);
}

}  // namespace
}  // namespace kevrin
