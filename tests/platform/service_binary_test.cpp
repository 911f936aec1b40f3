// The kevrin-service executable, run as a separate process in a temporary home folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_support.h"

namespace kevrin {
namespace {

using testing::ReadFile;
using testing::WaitFor;

const std::string kBinary = std::string(KEVRIN_BINARY_DIR) + "/kevrin-service";
// The order matters: the status listing is compared as a whole with text built in this order.
const char* const kServiceNames[] = {"KevrinControllerService", "KevrinArcGenService",
                                     "KevrinNomSyncService", "KevrinPacketSenderService"};

// An exit code of -1 stands for a run that did not end in time, so it cannot pass for a code of
// the program.
struct TRunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Gives each test its own home, scratch and unit folders and hands them to the binary through
// environment variables, which must be set before a process is started. StartService keeps one
// long-running process in service_, while RunToEnd and Control start short ones beside it that
// find it through the shared home folder.
class ServiceBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KEVRIN_HOME", home_.Path().c_str(), 1);
    ::setenv("KEVRIN_EVENT_LOG_FILE", (scratch_.Path() + "events.txt").c_str(), 1);
    ::setenv("KEVRIN_UNIT_DIR", units_.Path().c_str(), 1);
  }
  void TearDown() override {
    // Still set when a test ended early or never stopped the process. Tests that have waited for
    // its end reset the pointer, so no signal goes to a PID that has already been reaped.
    if (service_) {
      ::kill(service_->Pid(), SIGKILL);
      service_.reset();
    }
    ::unsetenv("KEVRIN_HOME");
    ::unsetenv("KEVRIN_EVENT_LOG_FILE");
    ::unsetenv("KEVRIN_UNIT_DIR");
  }

  // Runs the binary to its end (bounded) and collects its output.
  TRunResult RunToEnd(const std::vector<std::string>& args) {
    // Numbered per run, so the output of one run never mixes with that of another in the same
    // test.
    std::string out = scratch_.Path() + "out" + std::to_string(runs_) + ".txt";
    std::string err = scratch_.Path() + "err" + std::to_string(runs_) + ".txt";
    ++runs_;
    TChildProcess::TSpawnOptions options;
    options.output_file = out;
    options.error_file = err;
    TChildProcess child(kBinary, args, options);
    TRunResult result;
    std::optional<int> code = child.Wait(std::chrono::seconds(60));
    result.exit_code = code.value_or(-1);
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    return result;
  }

  // Without a name the argument is left out altogether, not passed as an empty string; "status"
  // then lists all the services.
  TRunResult Control(const std::string& verb, const std::string& name = "") {
    std::vector<std::string> args = {"CONTROL", verb};
    if (!name.empty()) args.push_back(name);
    return RunToEnd(args);
  }

  // Returns as soon as the process is launched. Callers go through WaitAllRunning before sending
  // commands, because the services need time to come up.
  void StartService() {
    TChildProcess::TSpawnOptions options;
    options.output_file = scratch_.Path() + "service-output.txt";
    service_ = std::make_unique<TChildProcess>(kBinary, std::vector<std::string>{}, options);
  }

  // The status listing once every service runs, or "" when that did not happen in time.
  std::string WaitAllRunning() {
    std::string expected;
    for (const char* name : kServiceNames) expected += std::string(name) + " Running\n";
    std::string last;
    // Each poll starts a new control process. Early polls may fail because nothing answers yet, so
    // a nonzero exit code only means trying again.
    WaitFor([&] {
      TRunResult status = Control("status");
      last = status.out;
      return status.exit_code == 0 && last == expected;
    });
    return last == expected ? last : "";
  }

  std::string Events() { return ReadFile(scratch_.Path() + "events.txt"); }
  // Joins every .log file of the home folder. The directory order is unspecified, so callers
  // should search for single lines and not rely on the order between files.
  std::string Log() {
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(home_.Path())) {
      if (entry.path().extension() == ".log") log += ReadFile(entry.path().string());
    }
    return log;
  }

  // The key names of section [Main] of the INI file.
  std::vector<std::string> IniKeys() {
    std::istringstream in(ReadFile(home_.Path() + "kevrin-service.ini"));
    std::vector<std::string> keys;
    std::string line;
    bool in_main = false;
    while (std::getline(in, line)) {
      // The file has CRLF line ends and getline removes only the LF; with the CR left in place
      // "[Main]" would never match.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '[') {
        // Any other section header switches collecting off again, so keys of later sections are
        // not counted.
        in_main = line == "[Main]";
        continue;
      }
      auto equals = line.find('=');
      // Cuts at the first equals sign, so "RarFilesDir=" yields "RarFilesDir" and a value may
      // itself contain the sign. Keys stay in file order, and duplicates are kept.
      if (in_main && equals != std::string::npos) keys.push_back(line.substr(0, equals));
    }
    return keys;
  }

  testing::TTempFolder home_;
  // Holds captured output and the event log, away from the home folder whose contents the tests
  // inspect.
  testing::TTempFolder scratch_;
  testing::TTempFolder units_;
  std::unique_ptr<TChildProcess> service_;
  int runs_ = 0;
};

TEST_F(ServiceBinaryTest, RunsTheFourServicesStopsOneOnRequestAndEndsOnSigterm) {
  StartService();
  ASSERT_NE(WaitAllRunning(), "") << ReadFile(scratch_.Path() + "service-output.txt");

  struct stat st {};
  // lstat does not follow links, so the mode is that of the entry itself; the mask keeps just the
  // permission bits, which must give access to the owner alone.
  ASSERT_EQ(::lstat((home_.Path() + "kevrin-service.ctl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TRunResult stop = Control("stop", "KevrinArcGenService");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "KevrinArcGenService Stopped\n");
  TRunResult status = Control("status");
  EXPECT_EQ(status.out,
            "KevrinControllerService Running\nKevrinArcGenService Stopped\n"
            "KevrinNomSyncService Running\nKevrinPacketSenderService Running\n");
  // Stopping a stopped service is an error answered by the running process, hence exit code 1; a
  // process that cannot be reached gives 2.
  TRunResult again = Control("stop", "KevrinArcGenService");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "kevrin-service: The service has not been started.\n");

  ASSERT_EQ(::kill(service_->Pid(), SIGTERM), 0);
  // SIGTERM has to lead to an orderly exit with code 0; a process killed by the signal would
  // report 128 + 15 = 143.
  EXPECT_EQ(service_->Wait(std::chrono::seconds(30)), 0);
  service_.reset();

  std::vector<std::string> keys = IniKeys();
  // The home folder started empty, so the process itself wrote the full set of keys. The first and
  // last names below pin the order as well.
  EXPECT_EQ(keys.size(), 28u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "NomSyncCheckPeriodInMins"), 0);
  EXPECT_EQ(keys.front(), "DataBaseHost");
  EXPECT_EQ(keys.back(), "ReplicatorPassword");

  std::string log = Log();
  // The log is read after the process has ended, so nothing is still being written. Each search
  // starts at the space before the bracket and leaves whatever precedes it on the line unchecked.
  EXPECT_NE(log.find(" [TKevrinArcGenService] Първи тип репликация е блокиран!\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" [TKevrinNomSyncService] Starting in normal mode.\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" [TKevrinPacketSenderService] Първи тип репликация е блокиран!\r\n"),
            std::string::npos)
      << log;
  // The control socket must not outlive an orderly exit.
  EXPECT_FALSE(std::filesystem::exists(home_.Path() + "kevrin-service.ctl"));
  EXPECT_EQ(Events(), "");
}

TEST_F(ServiceBinaryTest, ProcessEndsWhenItsLastServiceHasStopped) {
  StartService();
  ASSERT_NE(WaitAllRunning(), "");
  for (const char* name : kServiceNames) {
    // Upper case here and lower case elsewhere: the command word is accepted in either. Even the
    // last stop must be answered with success, although it also brings the process to its end.
    TRunResult stop = Control("STOP", name);
    EXPECT_EQ(stop.exit_code, 0) << name << ": " << stop.err;
  }
  // No signal is sent in this test, so the exit has to follow from the last stop alone.
  EXPECT_EQ(service_->Wait(std::chrono::seconds(30)), 0);
  service_.reset();
  EXPECT_EQ(IniKeys().size(), 28u);
}

TEST_F(ServiceBinaryTest, AFailedStartGoesToTheEventLogAndLeavesTheServiceStopped) {
  StartService();
  ASSERT_NE(WaitAllRunning(), "");
  EXPECT_EQ(Control("stop", "KevrinNomSyncService").exit_code, 0);
  // Every start reloads the settings; an empty folder key makes that fail.
  testing::WriteFile(home_.Path() + "kevrin-service.ini", "[Main]\r\nRarFilesDir=\r\n");
  TRunResult start = Control("start", "KevrinNomSyncService");
  // The command itself succeeded, so the exit code is 0; the failed start shows only in the
  // reported state and in the event log.
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "KevrinNomSyncService Stopped\n");
  // Compared as a whole, so neither the first start nor the stop may have added an entry.
  EXPECT_EQ(Events(), "ERROR Service failed on start: Unable to create directory\n");

  // SIGINT has to end the process as cleanly as SIGTERM, here with one service already stopped.
  ASSERT_EQ(::kill(service_->Pid(), SIGINT), 0);
  EXPECT_EQ(service_->Wait(std::chrono::seconds(30)), 0);
  service_.reset();
}

TEST_F(ServiceBinaryTest, ASecondProcessInTheSameHomeIsRefused) {
  StartService();
  ASSERT_NE(WaitAllRunning(), "");
  // No arguments means running the services, in the same KEVRIN_HOME as the first process.
  TRunResult second = RunToEnd({});
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find("Another kevrin-service process is running"), std::string::npos)
      << second.err;
  // The first one still answers.
  EXPECT_EQ(Control("status", "KevrinControllerService").out, "KevrinControllerService Running\n");
}

TEST_F(ServiceBinaryTest, InstallAndUninstallWriteAndRemoveTheUnitAndTheRecords) {
  const std::string unit = units_.Path() + "kevrin-service.service";
  const std::string records = unit + ".d/";

  TRunResult install = RunToEnd({"/install"});
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out, "Service installed successfully\n");
  EXPECT_EQ(install.err, "");
  // The unit must name the resolved absolute path, so the expected value goes through canonical(),
  // which also follows links.
  EXPECT_NE(
      ReadFile(unit).find("\nExecStart=" + std::filesystem::canonical(kBinary).string() + "\n"),
      std::string::npos)
      << ReadFile(unit);
  EXPECT_EQ(ReadFile(records + "KevrinNomSyncService.conf"),
            "[Unit]\nX-KevrinServiceName=KevrinNomSyncService\n"
            "X-KevrinDisplayName=Kevrin NomSyncService\n");
  for (const char* name : kServiceNames) {
    EXPECT_TRUE(std::filesystem::exists(records + name + ".conf")) << name;
  }

  // Installs over the existing registration, which must work too. Switches take either "-" or "/"
  // and ignore case, and "silent" drops the success message.
  TRunResult silent = RunToEnd({"-Install", "/silent"});
  EXPECT_EQ(silent.exit_code, 0) << silent.err;
  EXPECT_EQ(silent.out, "");

  TRunResult uninstall = RunToEnd({"-UNINSTALL"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "Service uninstalled successfully\n");
  // Both the unit and its ".d" folder of records must be gone, not just the files inside.
  EXPECT_TRUE(std::filesystem::is_empty(units_.Path()));

  // With nothing left to remove, each service reports its own failure. "Silent" mutes standard
  // output only; the errors still reach standard error.
  TRunResult nothing = RunToEnd({"/uninstall", "-SILENT"});
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_EQ(nothing.out, "");
  EXPECT_EQ(nothing.err,
            "Service \"Kevrin ControllerService\" failed to uninstall with error: \"No such file "
            "or directory\"\n"
            "Service \"Kevrin ArcGenService\" failed to uninstall with error: \"No such file or "
            "directory\"\n"
            "Service \"Kevrin NomSyncService\" failed to uninstall with error: \"No such file or "
            "directory\"\n"
            "Service \"Kevrin PacketSenderService\" failed to uninstall with error: \"No such "
            "file or directory\"\n");
  // The registration runs also settle the settings file.
  EXPECT_EQ(IniKeys().size(), 28u);
}

TEST_F(ServiceBinaryTest, InstallIntoAFolderThatIsMissingFailsEveryServiceWithoutSuccess) {
  ::setenv("KEVRIN_UNIT_DIR", (units_.Path() + "missing").c_str(), 1);
  // The unit folder is expected to exist already: installing does not create it, and the run fails
  // with no success message.
  TRunResult install = RunToEnd({"-install"});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.out, "");
  // This service comes last, so its message shows that the run went on past the failures before
  // it.
  EXPECT_NE(install.err.find("Service \"Kevrin PacketSenderService\" failed to install with "
                             "error: \"No such file or directory\"\n"),
            std::string::npos)
      << install.err;
}

TEST_F(ServiceBinaryTest, BadCommandLinesAndBadHomesEndWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  // Code 2 covers both a command line that makes no sense and a service process that cannot be
  // reached. The bare "install" is refused because a switch needs its "-" or "/".
  const Case cases[] = {
      {{"-frobnicate"}, 2, "unknown switch \"-frobnicate\""},
      {{"install"}, 2, "unknown switch \"install\""},
      {{"-silent"}, 2, "SILENT goes with INSTALL or UNINSTALL"},
      {{"-install", "-uninstall"}, 2, "exclude each other"},
      {{"CONTROL"}, 2, "CONTROL needs a command"},
      {{"CONTROL", "status"}, 2, "Cannot reach the service process"},
  };
  for (const Case& c : cases) {
    TRunResult result = RunToEnd(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args.front();
    EXPECT_NE(result.err.find(c.message), std::string::npos)
        << c.args.front() << ": " << result.err;
  }
  // Nothing was run: no settings file was written.
  EXPECT_FALSE(std::filesystem::exists(home_.Path() + "kevrin-service.ini"));

  // A folder in place of the settings file makes the path exist without being readable as a file;
  // that is a failure at startup, so the code is 1 and not 2.
  std::filesystem::create_directory(home_.Path() + "kevrin-service.ini");
  TRunResult bad_ini = RunToEnd({});
  EXPECT_EQ(bad_ini.exit_code, 1);
  EXPECT_NE(bad_ini.err.find("is not a file"), std::string::npos) << bad_ini.err;

  ::setenv("KEVRIN_HOME", (home_.Path() + "nowhere").c_str(), 1);
  TRunResult no_home = RunToEnd({});
  EXPECT_EQ(no_home.exit_code, 1);
  EXPECT_NE(no_home.err.find("does not exist"), std::string::npos) << no_home.err;
  // The event log lies in the scratch folder, so the error can be recorded there even though the
  // home folder is missing.
  EXPECT_NE(Events().find("does not exist"), std::string::npos);
}

}  // namespace
}  // namespace kevrin
