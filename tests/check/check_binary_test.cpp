// kevrin-service CHECK, run as the real binary against a healthy installation (a reference
// database with the replication objects, central-sim answering a refresh, an FTP server
// on loopback, a stand-in archiver) and against each fault in turn.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "database/data_module.h"
#include "database/fb_api.h"
#include "database/replication_installer.h"
#include "platform/process.h"
#include "platform/tcp_client.h"
#include "support/helper_process.h"
#include "support/loopback_server.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::WriteFile;

const std::string kBinary = std::string(KEVRIN_BINARY_DIR) + "/kevrin-service";
const std::string kSourceDir = KEVRIN_SOURCE_DIR;
constexpr const char* kPassword = "s3cret-Пароля";
constexpr int kPharmacy = 17;

struct TRunResult : testkit::TProgramRun {
  std::vector<std::string> lines;
};

// A fresh reference database with the change-capture objects installed.
std::unique_ptr<testkit::TTestDatabase> DatabaseWithReplication() {
  auto db = std::make_unique<testkit::TTestDatabase>();
  TDMHooks hooks;
  hooks.report_connect_error = [](const EDatabaseError& e) { throw std::runtime_error(e.what()); };
  TDM dm(db->Settings(), hooks);
  if (!InstallReplication(dm, db->Path())) throw std::runtime_error("replication not installed");
  return db;
}

std::unique_ptr<testkit::THelperProcess> StartFtpServer(
    const std::string& password, const std::string& root,
    const std::vector<std::string>& options = {}) {
  std::vector<std::string> command{"/usr/bin/python3", kSourceDir + "/tests/support/ftp_server.py",
                                   "pharm" + std::to_string(kPharmacy), password, root};
  command.insert(command.end(), options.begin(), options.end());
  return std::make_unique<testkit::THelperProcess>(command);
}

std::unique_ptr<testkit::THelperProcess> StartCentralSim(const std::string& folder,
                                                         const std::string& script, int port) {
  WriteFile(folder + "script.txt", script);
  return std::make_unique<testkit::THelperProcess>(std::vector<std::string>{
      std::string(KEVRIN_BINARY_DIR) + "/central-sim", "--port", std::to_string(port), "--script",
      folder + "script.txt", "--record", folder + "record.jsonl", "--seconds", "600"});
}

// Whether something accepts connections on 127.0.0.1:port.
bool PortAnswers(int port) {
  try {
    TTcpClient probe("127.0.0.1", port, 2000, 2000);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class CheckBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new TShared;
    shared_->db = DatabaseWithReplication();
    // The chain's servers read the password in its 8-bit code page, as the upload sends it:
    // CHECK logs in with the upload's own endpoint, so the Cyrillic password passes only so.
    shared_->ftp = StartFtpServer(kPassword, shared_->ftp_root.Path(), {"cp1251"});
    shared_->central_port = testkit::UnusedPort();
    shared_->central = StartCentralSim(
        shared_->central_folder.Path(),
        "password " + std::string(kPassword) + "\nreply TPharmServerNomActualizationResult\nloop\n",
        shared_->central_port);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(shared_->ftp->Started()) << "the FTP server did not start";
    ASSERT_TRUE(shared_->central->Started()) << "central-sim did not start";
    ::setenv("KEVRIN_HOME", home_.Path().c_str(), 1);
    ::setenv("KEVRIN_EVENT_LOG_FILE", (scratch_.Path() + "events.txt").c_str(), 1);
    // The service is not registered (no unit) unless a test runs -install.
    ::setenv("KEVRIN_UNIT_DIR", units_.Path().c_str(), 1);
    std::filesystem::copy_file(kSourceDir + "/tests/check/rar", home_.Path() + "rar");
    ::chmod((home_.Path() + "rar").c_str(), 0755);
    settings_ = {
        {"DataBaseHost", ""},
        {"DataBaseFolder", shared_->db->Folder()},
        {"ConnectToDBMaxTryCount", "0"},
        {"ConnectToDBAttemptIntervalInSec", "0"},
        {"LorvanCentralServerIPAddress", "127.0.0.1"},
        {"LorvanCentralServerCommunicationPort", std::to_string(shared_->central_port)},
        {"ClientPharmacyID", std::to_string(kPharmacy)},
        {"ClientPharmacyPassword", kPassword},
        {"FileTransferPort", shared_->ftp->FirstLine()},
        {"BlockStandardReplType", "0"},
        {"UseSecondaryDataProtocol", "0"},
        {"MetricsTextFile", "kevrin.prom"},
    };
  }
  void TearDown() override {
    ::unsetenv("KEVRIN_HOME");
    ::unsetenv("KEVRIN_EVENT_LOG_FILE");
    ::unsetenv("KEVRIN_UNIT_DIR");
  }

  void WriteIni() {
    std::string text = "[Main]\r\n";
    for (const auto& [key, value] : settings_) text += key + "=" + value + "\r\n";
    WriteFile(home_.Path() + "kevrin-service.ini", text);
  }

  TRunResult Check(bool write_ini = true) {
    if (write_ini) WriteIni();
    TRunResult result;
    static_cast<testkit::TProgramRun&>(result) =
        testkit::RunProgram(kBinary, {"CHECK"}, std::chrono::seconds(120));
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) result.lines.push_back(line);
    return result;
  }

  // The line of `item` (the text before ": "), or "" when there is none.
  static std::string LineOf(const TRunResult& run, const std::string& item) {
    for (const std::string& line : run.lines) {
      if (line.rfind(item + ": ", 0) == 0) return line;
    }
    return "";
  }

  std::string Home() const { return home_.Path(); }
  std::string UnitFile() const { return units_.Path() + "kevrin-service.service"; }
  std::string DatabaseItem() const {
    const std::string& host = settings_.at("DataBaseHost");
    return "Database " + (host.empty() ? "" : host + ":") + settings_.at("DataBaseFolder") +
           "LorvanXP2.gdb as SYSDBA";
  }
  std::string CentralItem() const {
    return "Central server 127.0.0.1:" + settings_.at("LorvanCentralServerCommunicationPort");
  }
  std::string FtpItem() const {
    return "FTP login pharm" + std::to_string(kPharmacy) +
           "@127.0.0.1:" + settings_.at("FileTransferPort");
  }
  std::string MetricsItem() const {
    const std::string& file = settings_.at("MetricsTextFile");
    if (file.empty()) return "Metrics file";
    return "Metrics file " + (file.front() == '/' ? file : Home() + file);
  }
  // Every item of a healthy run, in order.
  std::vector<std::string> Items() const {
    return {"Settings file " + Home() + "kevrin-service.ini",
            "Home folder " + Home(),
            "RarFilesDir " + Home() + "Archives/",
            "NomObjectDataDir " + Home() + "KevrinNomObjectData/",
            "DataBaseFolder " + settings_.at("DataBaseFolder"),
            MetricsItem(),
            DatabaseItem(),
            "Database version",
            "Replication objects",
            "Replicated tables",
            "Resource lock 4 (article saves)",
            "Resource lock 16 (catalogue change requests)",
            CentralItem(),
            FtpItem(),
            "Archiver " + Home() + "rar"};
  }

  struct TShared {
    std::unique_ptr<testkit::TTestDatabase> db;
    testkit::TTempFolder ftp_root;
    std::unique_ptr<testkit::THelperProcess> ftp;
    testkit::TTempFolder central_folder;
    int central_port = 0;
    std::unique_ptr<testkit::THelperProcess> central;
  };
  static TShared* shared_;

  testkit::TTempFolder home_;
  testkit::TTempFolder scratch_;
  testkit::TTempFolder units_;
  std::map<std::string, std::string> settings_;
};

CheckBinary::TShared* CheckBinary::shared_ = nullptr;

// The account with rights over the whole database, as the central server's SQL data packs
// would use it; a warning, which fails nothing.
const char* const kSysdbaWarning =
    "Database account SYSDBA: WARNING: SYSDBA: the central server's SQL data packs run with "
    "these rights over the whole pharmacy database; an account with only the grants the "
    "service needs is safer (see README)";

TEST_F(CheckBinary, HealthyInstallationPassesEveryItem) {
  TRunResult run = Check();
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The test's account is SYSDBA: named right after the replicated tables.
  const auto warning = std::find(run.lines.begin(), run.lines.end(), kSysdbaWarning);
  ASSERT_NE(warning, run.lines.end()) << run.out;
  EXPECT_EQ((warning - 1)->rfind("Replicated tables: OK", 0), 0u) << run.out;
  run.lines.erase(warning);
  // Not registered: no unit to compare, which fails nothing.
  const std::string unit_line = "Service unit " + UnitFile() +
                                ": NOT USED: the service is not registered with systemd: run "
                                "kevrin-service -install";
  const auto unit = std::find(run.lines.begin(), run.lines.end(), unit_line);
  ASSERT_NE(unit, run.lines.end()) << run.out;
  EXPECT_EQ((unit - 1)->rfind(MetricsItem() + ": OK", 0), 0u) << run.out;
  run.lines.erase(unit);
  const std::vector<std::string> items = Items();
  ASSERT_EQ(run.lines.size(), items.size() + 1) << run.out;
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(run.lines[i].rfind(items[i] + ": OK", 0), 0u) << run.lines[i];
  }
  EXPECT_EQ(run.lines.back(), "All checks passed.");
  EXPECT_EQ(LineOf(run, CentralItem()),
            CentralItem() + ": OK (pharmacy " + std::to_string(kPharmacy) + " accepted)");
  EXPECT_EQ(LineOf(run, "Database version").rfind("Database version: OK (", 0), 0u);
  // Every table the installer listed for replication fits the data packets.
  {
    TDM dm(shared_->db->Settings());
    const int64_t tables = dm.QueryValues("SELECT COUNT(*) FROM REPL_TABLES")[0].AsInt64();
    ASSERT_GT(tables, 10);
    EXPECT_EQ(LineOf(run, "Replicated tables"),
              "Replicated tables: OK (" + std::to_string(tables) + " tables)");
  }
  // The password is never shown.
  EXPECT_EQ(run.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(run.err.find("s3cret"), std::string::npos);
  // The central server was asked for its next action with the pharmacy's credentials.
  const std::string record = ReadFile(shared_->central_folder.Path() + "record.jsonl");
  EXPECT_NE(record.find("\"TPharmServerRefreshDataCommand1\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"password_ok\":true"), std::string::npos) << record;
  // The trial run of the archiver left nothing in the home folder, and the settings file
  // was not rewritten.
  EXPECT_FALSE(std::filesystem::exists(Home() + "probe.rar"));
  EXPECT_EQ(ReadFile(Home() + "kevrin-service.ini").find("SplitDataRowCount"), std::string::npos);
}

// The unit -install wrote passes while the settings it was written for are in force; a
// folder setting changed since fails the item with the unit's line that names the old
// folders, until -install runs again.
TEST_F(CheckBinary, TheUnitIsTheOneInstallWritesForTheSettingsInForce) {
  const auto install = [&] {
    const testkit::TProgramRun run =
        testkit::RunProgram(kBinary, {"-install", "-silent"}, std::chrono::seconds(120));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    WriteIni();  // the settings as the test has them, without the keys -install wrote back
  };
  const std::string item = "Service unit " + UnitFile();
  WriteIni();
  ASSERT_NO_FATAL_FAILURE(install());
  const TRunResult installed = Check(/*write_ini=*/false);
  EXPECT_EQ(LineOf(installed, item), item + ": OK") << installed.out;
  EXPECT_EQ(installed.exit_code, 0) << installed.out;

  // Archives moved to a folder of their own after the install. The folders lie in /tmp,
  // which is private to the unit: they are bound in from the host.
  testkit::TTempFolder archives;
  const std::string data = settings_.at("DataBaseFolder");
  settings_["RarFilesDir"] = archives.Path();
  const TRunResult moved = Check();
  EXPECT_EQ(moved.exit_code, 1) << moved.out;
  EXPECT_EQ(LineOf(moved, item),
            item +
                ": FAILED: it was written for other settings or another program: its line "
                "\"BindPaths=-" +
                Home() + " -" + data + " -" + Home() + "Archives/ -" + Home() +
                "KevrinNomObjectData/\" would now be \"BindPaths=-" + Home() + " -" + data + " -" +
                archives.Path() + " -" + Home() +
                "KevrinNomObjectData/\"; run kevrin-service -install again (the service may write "
                "only in the folders its unit names)");
  EXPECT_EQ(moved.lines.back(), "1 check failed.") << moved.out;

  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(LineOf(Check(), item), item + ": OK");
}

TEST_F(CheckBinary, HealthyOverTheDatabaseServer) {
  const std::optional<std::string> password = testkit::ServerPassword();
  if (!password) GTEST_SKIP() << "KEVRIN_TEST_FB_PASSWORD is not set (scripts/test sets it)";
  // A database of its own: the server may keep a file open a while after its last user.
  const std::unique_ptr<testkit::TTestDatabase> db = DatabaseWithReplication();
  settings_["DataBaseFolder"] = db->Folder();
  settings_["DataBaseHost"] = "127.0.0.1";
  settings_["DataBasePassword"] = *password;
  const TRunResult run = Check();
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(LineOf(run, DatabaseItem()), DatabaseItem() + ": OK") << run.out;
  EXPECT_EQ(LineOf(run, "Replication objects"), "Replication objects: OK") << run.out;
  // The server's folder is not the service's to write.
  EXPECT_EQ(LineOf(run, "DataBaseFolder " + settings_["DataBaseFolder"]), "") << run.out;
  EXPECT_EQ(run.out.find(*password), std::string::npos);
}

// An ordinary account (the engine in the process takes any name, and keeps to its grants)
// gets no account line.
TEST_F(CheckBinary, AnOrdinaryDatabaseAccountIsNotWarnedAbout) {
  const std::unique_ptr<testkit::TTestDatabase> db = DatabaseWithReplication();
  {
    TDM dm(db->Settings());
    dm.ExecSQL("GRANT SELECT ON COMPANY_DATA TO PHARM_SYNC");
    dm.ExecSQL("GRANT SELECT, UPDATE ON LOCKS TO PHARM_SYNC");
    dm.ExecSQL("GRANT SELECT ON REPL_TABLES TO PHARM_SYNC");
    // The archive runs read every replicated table.
    std::vector<std::string> tables;
    for (auto q = dm.OpenQuery("SELECT TABLE_NAME FROM REPL_TABLES"); !q->Eof(); q->Next()) {
      std::string name = q->Field(0).AsString();
      while (!name.empty() && name.back() == ' ') name.pop_back();
      tables.push_back(name);
    }
    for (const std::string& table : tables) {
      dm.ExecSQL("GRANT SELECT ON \"" + table + "\" TO PHARM_SYNC");
    }
    dm.Commit();
  }
  settings_["DataBaseFolder"] = db->Folder();
  settings_["DataBaseUser"] = "PHARM_SYNC";
  const TRunResult run = Check();
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("Database account"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" as PHARM_SYNC: OK"), std::string::npos) << run.out;
  EXPECT_EQ(run.lines.back(), "All checks passed.");
}

TEST_F(CheckBinary, BlockedFirstReplicationTypeLeavesFtpAndArchiverUnused) {
  settings_["BlockStandardReplType"] = "1";
  std::filesystem::remove(Home() + "rar");
  const TRunResult run = Check();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(LineOf(run, FtpItem()),
            FtpItem() + ": NOT USED: BlockStandardReplType=1 blocks archive uploads");
  EXPECT_EQ(
      LineOf(run, "Archiver " + Home() + "rar"),
      "Archiver " + Home() + "rar: NOT USED: BlockStandardReplType=1 blocks archive building");
  EXPECT_EQ(run.lines.back(), "All checks passed.");
}

// Each fault in turn: exit code 1, the item's line fails with the reason's parts, the
// items that need it are not checked, every other item passes.
class CheckFault : public CheckBinary {
 protected:
  void ExpectOnlyFailure(const std::string& item, const std::vector<std::string>& reason_parts,
                         const std::vector<std::string>& not_checked = {}) {
    const TRunResult run = Check();
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    const std::string line = LineOf(run, item);
    EXPECT_EQ(line.rfind(item + ": FAILED: ", 0), 0u) << run.out;
    for (const std::string& part : reason_parts) {
      EXPECT_NE(line.find(part), std::string::npos) << "\"" << part << "\" not in: " << line;
    }
    for (const std::string& other : Items()) {
      if (other == item) continue;
      const std::string other_line = LineOf(run, other);
      if (other.rfind("DataBaseFolder ", 0) == 0 && !settings_.at("DataBaseHost").empty()) {
        EXPECT_EQ(other_line, "") << "a server's database folder is not the service's";
        continue;
      }
      bool dependent = false;
      for (const std::string& name : not_checked) dependent = dependent || name == other;
      EXPECT_EQ(other_line.rfind(other + (dependent ? ": NOT CHECKED: " : ": OK"), 0), 0u)
          << run.out;
    }
    EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "1 check failed.");
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos);
  }
  std::string SettingsItem() const { return "Settings file " + Home() + "kevrin-service.ini"; }
};

TEST_F(CheckFault, ValuesOutOfRangeOrUnreadable) {
  const struct {
    const char* key;
    const char* value;
    const char* reason;
  } cases[] = {
      {"SplitDataRowCount", "0", "SplitDataRowCount=0 is not positive"},
      {"PacketSendPeriodInMins", "ten",
       "PacketSendPeriodInMins=ten is not an integer; the default 10 is used"},
      {"SecondaryDataPort", "70000", "SecondaryDataPort=70000 is no TCP port (1 to 65535)"},
      {"TCPClientConnTimeOut", "500",
       "TCPClientConnTimeOut=500 is below the least time-out; 10000 is used"},
      {"UseDebugMode", "yes", "UseDebugMode=yes is neither 1 nor 0; 0 (off) is used"},
      {"RarFileMask", "xml.rar", "RarFileMask=xml.rar must hold %d exactly once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string old = settings_.count(c.key) ? settings_[c.key] : "";
    settings_[c.key] = c.value;
    ExpectOnlyFailure(SettingsItem(), {c.reason});
    if (old.empty())
      settings_.erase(c.key);
    else
      settings_[c.key] = old;
  }
}

TEST_F(CheckFault, SettingsFileMissingOrUnreadable) {
  // Missing: the defaults are in force, which is named as the failure.
  const TRunResult missing = Check(/*write_ini=*/false);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(LineOf(missing, SettingsItem()),
            SettingsItem() +
                ": FAILED: No such file or directory; every setting takes its default: write the "
                "file (see README)")
      << missing.out;
  // Not a file: nothing else can be checked.
  ASSERT_EQ(::mkdir((Home() + "kevrin-service.ini").c_str(), 0700), 0);
  const TRunResult unreadable = Check(/*write_ini=*/false);
  EXPECT_EQ(unreadable.exit_code, 1);
  ASSERT_EQ(unreadable.lines.size(), 2u) << unreadable.out;
  EXPECT_EQ(unreadable.lines[0].rfind(SettingsItem() + ": FAILED: Unable to read ", 0), 0u)
      << unreadable.out;
  EXPECT_EQ(unreadable.lines[1], "Nothing else was checked: the settings cannot be read.");
}

TEST_F(CheckFault, FoldersAnotherUserMayWriteOrOwns) {
  const struct {
    const char* what;
    std::string folder;
    std::function<void(const std::string&)> spoil;
    std::function<void(const std::string&)> mend;
    const char* reason;
  } cases[] = {
      {"group-writable archive folder", Home() + "Archives/",
       [](const std::string& f) { ::chmod(f.c_str(), 0775); },
       [](const std::string& f) { ::chmod(f.c_str(), 0755); },
       "can be written by users other than its owner (mode 0775)"},
      {"world-writable object data folder", Home() + "KevrinNomObjectData/",
       [](const std::string& f) { ::chmod(f.c_str(), 01777); },
       [](const std::string& f) { ::chmod(f.c_str(), 0755); },
       "can be written by users other than its owner (mode 1777)"},
      {"object data folder of another user", Home() + "KevrinNomObjectData/",
       [](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
       [](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 0, 0), 0); },
       "belongs to user 65534, not to this process's user"},
  };
  ASSERT_EQ(Check().exit_code, 0) << "the folders are made";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(c.folder);
    const std::string item =
        (c.folder.find("Archives") != std::string::npos ? "RarFilesDir " : "NomObjectDataDir ") +
        c.folder;
    ExpectOnlyFailure(item, {c.reason,
                             "; another user could plant links and files there, and "
                             "the service refuses to start"});
    c.mend(c.folder);
  }
}

// MetricsTextFile from the settings file: a name in the home folder passes, a folder that
// does not exist fails the run (and nothing else), an empty setting is not used.
TEST_F(CheckFault, MetricsFileFromTheSettingsFile) {
  const struct {
    const char* name;
    std::string setting;
    std::string line_after_item;  // the start of the line after the item
  } cases[] = {
      {"a name in the home folder", "kevrin.prom", ": OK"},
      {"a folder that does not exist", "/nonexistent/textfile/kevrin.prom",
       ": FAILED: the folder /nonexistent/textfile/ does not exist: create it, writable by the "
       "service's user, or change MetricsTextFile"},
      {"empty", "",
       ": NOT USED: MetricsTextFile is empty, no status file is written for Prometheus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_["MetricsTextFile"] = c.setting;
    const bool fails = c.line_after_item.starts_with(": FAILED");
    if (fails) {
      ExpectOnlyFailure(MetricsItem(), {c.line_after_item.substr(10)});
      continue;
    }
    const TRunResult run = Check();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(LineOf(run, MetricsItem()), MetricsItem() + c.line_after_item) << run.out;
    EXPECT_EQ(run.lines.back(), "All checks passed.");
    // The probe left nothing beside the file, and wrote no file.
    EXPECT_FALSE(std::filesystem::exists(Home() + "kevrin.prom.tmp"));
    EXPECT_FALSE(std::filesystem::exists(Home() + "kevrin.prom"));
  }
}

TEST_F(CheckFault, DatabaseFileMissing) {
  testkit::TTempFolder empty;
  settings_["DataBaseFolder"] = empty.Path();
  ExpectOnlyFailure(
      DatabaseItem(), {"cannot connect: ", "check DataBaseFolder"},
      {"Database version", "Replication objects", "Replicated tables",
       "Resource lock 4 (article saves)", "Resource lock 16 (catalogue change requests)"});
}

TEST_F(CheckFault, ReplicationObjectsMissing) {
  testkit::TTestDatabase plain;
  settings_["DataBaseFolder"] = plain.Folder();
  ExpectOnlyFailure("Replication objects",
                    {"missing GENERATOR REPL_TABLES_ID, TABLE REPL_TABLES",
                     " more: put a file install.repl into " + Home() + " and restart the service"},
                    {"Replicated tables"});
}

// Each column of a replicated table that the data packets cannot hold is named with its
// table: a type without a packet field (ARRAY here) and a name the WIN1251 connection cannot
// read. A table that is not replicated is not looked at.
TEST_F(CheckFault, ReplicatedTablesWithColumnsThePacketCannotHold) {
  const auto db = std::make_unique<testkit::TTestDatabase>();
  {
    TDM dm(db->Settings());
    dm.ExecSQL(
        "CREATE TABLE WITH_ARRAY (ID INTEGER NOT NULL PRIMARY KEY, DIMS INTEGER[3], "
        "NAME VARCHAR(10), GRID NUMERIC(9,2)[2:4, 5])");
    dm.ExecSQL("CREATE TABLE NOT_LISTED (ID INTEGER NOT NULL PRIMARY KEY, DIMS INTEGER[3])");
    dm.ExecSQL("CREATE TABLE ODD_NAME (ID INTEGER NOT NULL PRIMARY KEY)");
    dm.Commit();
    ASSERT_TRUE(InstallReplication(dm, db->Path()));
    dm.ExecSQL("DELETE FROM REPL_TABLES WHERE TABLE_NAME = 'NOT_LISTED'");
    dm.Commit();
  }
  {
    // A name with a character that Windows-1251 has no form for, given over UTF-8.
    fb::TAttachment utf8;
    utf8.Attach({db->Path(), "SYSDBA", "", "UTF8"});
    fb::TTransaction tr;
    tr.Start(utf8);
    fb::ExecuteImmediate(utf8, tr, "ALTER TABLE ODD_NAME ADD \"Z中\" INTEGER");
    tr.Commit();
  }
  settings_["DataBaseFolder"] = db->Folder();
  ExpectOnlyFailure("Replicated tables",
                    {"FAILED: ODD_NAME.Z中 (a character of its name has no Windows-1251 form); "
                     "WITH_ARRAY.DIMS (ARRAY); WITH_ARRAY.GRID (ARRAY): every archive run fails "
                     "on these; drop or change such columns, or take their tables out of "
                     "REPL_TABLES"});
}

TEST_F(CheckFault, DatabaseHeldByAnotherProcessesEngine) {
  testkit::TTestDatabase busy;
  settings_["DataBaseFolder"] = busy.Folder();
  TDMHooks hooks;
  hooks.report_connect_error = [](const EDatabaseError& e) { FAIL() << e.what(); };
  TDM holder(busy.Settings(), hooks);  // this test's own engine holds the file
  ExpectOnlyFailure(
      DatabaseItem(), {"cannot connect: ", "another process holds the file"},
      {"Database version", "Replication objects", "Replicated tables",
       "Resource lock 4 (article saves)", "Resource lock 16 (catalogue change requests)"});
}

TEST_F(CheckFault, WrongDatabasePasswordOnTheServer) {
  if (testkit::UnusedPort() == 3050 || !PortAnswers(3050)) {
    GTEST_SKIP() << "no Firebird server listens on 127.0.0.1:3050 (scripts/start-firebird)";
  }
  settings_["DataBaseHost"] = "127.0.0.1";
  settings_["DataBasePassword"] = "not-the-password";
  ExpectOnlyFailure(
      DatabaseItem(), {"cannot connect: ", "check DataBaseUser and DataBasePassword"},
      {"Database version", "Replication objects", "Replicated tables",
       "Resource lock 4 (article saves)", "Resource lock 16 (catalogue change requests)"});
}

TEST_F(CheckFault, CentralPortClosed) {
  settings_["LorvanCentralServerCommunicationPort"] = std::to_string(testkit::UnusedPort());
  ExpectOnlyFailure(CentralItem(),
                    {"Грешка при свързването с 127.0.0.1.", "check LorvanCentralServerIPAddress"});
}

TEST_F(CheckFault, CentralServerRefusesTheCredentials) {
  testkit::TTempFolder folder;
  const int port = testkit::UnusedPort();
  auto central = StartCentralSim(
      folder.Path(), "reply TPharmServerNomActualizationResult\ncustomer unauthorized\nloop\n",
      port);
  ASSERT_TRUE(central->Started());
  settings_["LorvanCentralServerCommunicationPort"] = std::to_string(port);
  ExpectOnlyFailure(CentralItem(),
                    {"Непозната аптека или грешна парола за достъп до централния сървър!",
                     "check ClientPharmacyID and ClientPharmacyPassword"});
}

TEST_F(CheckFault, FtpLoginRefused) {
  testkit::TTempFolder root;
  auto ftp = StartFtpServer("another-password", root.Path());
  ASSERT_TRUE(ftp->Started());
  settings_["FileTransferPort"] = ftp->FirstLine();
  ExpectOnlyFailure(FtpItem(), {"530", "check ClientPharmacyID and ClientPharmacyPassword"});
}

// UseFtpTls and FtpTlsCaFile from the settings file reach CHECK's login: a server whose
// certificate the named authority issued passes, a self-signed one fails the run with the
// line that says so.
TEST_F(CheckFault, FtpOverTlsFromTheSettingsFile) {
  const struct {
    const char* name;
    const char* certificate;
    int exit_code;
    std::string line_after_item;
  } cases[] = {
      {"certificate of the named authority", "good", 0, ": OK"},
      {"self-signed certificate", "self-signed", 1,
       ": FAILED: The FTP server's certificate is not from a certificate authority trusted by "
       "FtpTlsCaFile="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TTempFolder root;
    testkit::TTempFolder certificates;
    auto ftp = StartFtpServer(
        kPassword, root.Path(),
        {"cp1251", std::string("tls=") + c.certificate, "certs=" + certificates.Path()});
    ASSERT_TRUE(ftp->Started());
    settings_["FileTransferPort"] = ftp->FirstLine();
    settings_["UseFtpTls"] = "1";
    settings_["FtpTlsCaFile"] = certificates / "ca.pem";
    const std::string item = FtpItem() + " over TLS";
    const TRunResult run = Check();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_EQ(LineOf(run, item).rfind(item + c.line_after_item, 0), 0u) << run.out;
    EXPECT_EQ(run.lines.back(), c.exit_code == 0 ? "All checks passed." : "1 check failed.");
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos);
  }
}

TEST_F(CheckFault, ArchiverMissing) {
  std::filesystem::remove(Home() + "rar");
  ExpectOnlyFailure("Archiver " + Home() + "rar",
                    {"No such file or directory", "put the archiver rar into the home folder"});
}

TEST_F(CheckFault, ArchiverThatFails) {
  WriteFile(Home() + "rar", "#!/bin/sh\necho 'ERROR: cannot create archive' >&2\nexit 3\n");
  ExpectOnlyFailure("Archiver " + Home() + "rar",
                    {"a trial run ended with exit code 3: ERROR: cannot create archive"});
}

}  // namespace
}  // namespace kevrin
