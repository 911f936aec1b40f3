// The kevrin-service executable, run as a separate process in a temporary home folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "runtime/settings.h"
#include "support/pharmacy_database.h"
#include "support/run_program.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::WaitFor;

using TRunResult = testkit::TProgramRun;
using testkit::kAllServiceNames;
using testkit::kServiceBinary;

// Each test has its own home folder, unit folder and scratch folder, since gtest builds a new
// fixture object for each one. A test writes the settings file and any markers first, then runs
// the binary to its end with Run or leaves it going with Start, and judges it from outside: by
// exit code, output, control answers, log, mirrored events and the files left in the home folder.
class ServiceBinaryTest : public ::testing::Test {
 protected:
  // Child processes inherit the environment, so the variable must be set before the first run of
  // the binary; otherwise the install tests would not look for the units where the binary writes
  // them. The members are built before SetUp, so units_ already has its path.
  void SetUp() override { ::setenv("KEVRIN_UNIT_DIR", units_.Path().c_str(), 1); }
  // gtest also calls this after a fatal assertion has left the test body early, when the service
  // may still be running. It comes before the members are destroyed, so the process is dealt with
  // while its folders and database still exist.
  void TearDown() override {
    service_.KillHard();
    ::unsetenv("KEVRIN_UNIT_DIR");
  }

  // The path ends in a slash: file names are appended to it directly, as in Home() +
  // "kevrin-service.ini".
  const std::string& Home() const { return service_.Home(); }

  // Points the service at a fresh reference database (embedded engine, one connection
  // attempt); `more` adds INI lines.
  testkit::TPharmacyDatabase& UseFreshDatabase(const std::string& more = "") {
    // A second call in one test replaces the database: the new one is made first, then the old one
    // is destroyed. A reference returned by the earlier call must not be used after that.
    db_ = std::make_unique<testkit::TPharmacyDatabase>();
    // The whole settings file is overwritten. `more` is appended as it stands, so each line in it
    // needs its own \r\n, as in "MetricsTextFile=" + path + "\r\n".
    testkit::WriteFile(Home() + "kevrin-service.ini", "[Main]\r\n" + db_->IniLines() + more);
    return *db_;
  }

  // A marker makes its request by lying in the home folder when the binary starts. The tests check
  // with HomeHas afterwards whether the run took it away or kept it for a later start.
  void DropMarker(const char* name) { testkit::WriteFile(Home() + name, "request"); }
  bool HomeHas(const char* name) { return std::filesystem::exists(Home() + name); }
  std::string ResultFile() { return ReadFile(Home() + "kevrin-service.txt"); }

  // The keys the process writes back at its end, in the settings table's order.
  static std::vector<std::string> WrittenBackKeys() {
    std::vector<std::string> keys;
    // Only the key and the written_back flag are read from each description, so the folder passed
    // here need not be the home of the test.
    for (const TSettingDescription& setting : DescribeSettings("/home/")) {
      if (setting.written_back) keys.push_back(setting.key);
    }
    return keys;
  }
  // The key names of section [Main] of the INI file.
  std::vector<std::string> IniKeys() {
    // Order and duplicates are kept as they stand in the file, so callers can check that a key was
    // written once and where new keys were put.
    std::istringstream in(ReadFile(Home() + "kevrin-service.ini"));
    std::vector<std::string> keys;
    std::string line;
    bool in_main = false;
    while (std::getline(in, line)) {
      // getline removes only the \n. With the \r left on, "[Main]\r" would not equal "[Main]" and
      // no key would ever be collected.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '[') {
        // Every section header sets the flag anew, so keys under a section other than [Main] are
        // passed over, and a later [Main] header would switch collecting on again.
        in_main = line == "[Main]";
        continue;
      }
      auto equals = line.find('=');
      // The key is what stands before the first equals sign: "NomSyncCheckPeriodInMins=-5" gives
      // "NomSyncCheckPeriodInMins", and "RarFilesDir=" gives "RarFilesDir" although its value is
      // empty. Lines without an equals sign are skipped.
      if (in_main && equals != std::string::npos) keys.push_back(line.substr(0, equals));
    }
    return keys;
  }

  // Members are destroyed in the reverse of this order: service_ goes first and db_ last, so the
  // database and the folders outlive the object that holds the process. Keep service_ at the end
  // when adding members. The pointer is null until UseFreshDatabase is called.
  std::unique_ptr<testkit::TPharmacyDatabase> db_;
  testkit::TTempFolder scratch_;
  testkit::TTempFolder units_;
  testkit::TServiceProcess service_;
};

// The status as Prometheus text, asked for and as the file rewritten after every tick,
// read by prometheus_client's parser and held against "status --json" of the same state.
TEST_F(ServiceBinaryTest, PrometheusStatusAndMetricsFileHoldTheNumbersOfTheJsonStatus) {
  // The metrics file lies outside the home folder, in a place the settings name, so the test also
  // shows that the path is taken from MetricsTextFile.
  const std::string metrics_file = scratch_.Path() + "kevrin.prom";
  UseFreshDatabase("MetricsTextFile=" + metrics_file + "\r\n");
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning()) << service_.Output();
  // One service is stopped on purpose, so that the numbers hold both cases: kevrin_service_up is 0
  // for the packet sender and 1 for the archive generator.
  ASSERT_EQ(service_.Control("stop", "KevrinPacketSenderService").exit_code, 0);
  // A tick of the controller (its sweep) rewrites the file.
  ::unlink(metrics_file.c_str());
  ASSERT_EQ(service_.Run({"CONTROL", "run", "KevrinControllerService"}).exit_code, 0);
  // The file was unlinked just before the run was asked for, so its presence now means that it was
  // written after the packet sender stopped. A file left from earlier would still show that
  // service as up.
  ASSERT_TRUE(WaitFor([&] { return ::access(metrics_file.c_str(), F_OK) == 0; }));

  const TRunResult json = service_.Run({"CONTROL", "status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // The checker is a separate Python program that takes file paths, so both the JSON and the text
  // that was asked for are saved first.
  testkit::WriteFile(scratch_.Path() + "status.json", json.out);
  const TRunResult asked = service_.Run({"CONTROL", "status", "--prometheus"});
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  testkit::WriteFile(scratch_.Path() + "asked.prom", asked.out);
  // Both texts are held against the one JSON status taken above, so nothing may change the state
  // of the services between the requests and this loop.
  for (const std::string& prom : {scratch_.Path() + "asked.prom", metrics_file}) {
    SCOPED_TRACE(prom);
    const TRunResult check = testkit::RunProgram(
        "/usr/bin/python3", {std::string(KEVRIN_SOURCE_DIR) + "/tests/support/prometheus_check.py",
                             prom, scratch_.Path() + "status.json"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err << ReadFile(prom) << json.out;
    // rfind with position 0 can match only at the very start, so this asks that the output begins
    // with "match", in addition to the exit code.
    EXPECT_EQ(check.out.rfind("match", 0), 0u) << check.out;
  }
  // The first three lines are compared with their values and the closing line break, so "0" cannot
  // pass for the start of a longer number. The age of the last tick differs from run to run, so
  // its line is compared only up to the space before the number.
  for (const char* line : {"kevrin_service_up{service=\"KevrinPacketSenderService\"} 0\n",
                           "kevrin_service_up{service=\"KevrinArcGenService\"} 1\n",
                           "kevrin_archive_folder_bytes{service=\"KevrinArcGenService\"} 0\n",
                           "kevrin_last_tick_age_seconds{service=\"KevrinControllerService\"} "}) {
    EXPECT_NE(asked.out.find(line), std::string::npos) << line << asked.out;
  }
  // Naming a service limits the text to that service: the controller, which the full text above
  // contains, must not occur in it at all.
  const TRunResult one = service_.Run({"CONTROL", "status", "KevrinArcGenService", "--prometheus"});
  EXPECT_EQ(one.out.find("KevrinControllerService"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("kevrin_free_bytes{service=\"KevrinArcGenService\"} "), std::string::npos)
      << one.out;
}

TEST_F(ServiceBinaryTest, RunsTheFourServicesStopsOneOnRequestAndEndsOnSigterm) {
  UseFreshDatabase();
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning()) << service_.Output();

  struct stat st {};
  // lstat does not follow links, so the mode is that of the entry itself. 0600 lets only the owner
  // connect, because connecting to a Unix socket needs write permission on it.
  ASSERT_EQ(::lstat((Home() + "kevrin-service.ctl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The archive generator shows its disk budget, for people and as JSON; the controller's
  // work is the sweep of old files, run on request.
  const TRunResult human = service_.Run({"CONTROL", "status", "KevrinArcGenService"});
  // The leading line break and the two spaces tie each figure to the start of its line. No archive
  // has been made, so both folder figures are 0; the free and minimum bytes depend on the machine
  // and are compared by name only.
  for (const char* line : {"\n  archive folder files: 0\n", "\n  archive folder bytes: 0\n",
                           "\n  free bytes: ", "\n  min free bytes: "}) {
    EXPECT_NE(human.out.find(line), std::string::npos) << line << "\n" << human.out;
  }
  EXPECT_NE(human.out.find(" GiB)\n"), std::string::npos) << human.out;
  const TRunResult json = service_.Run({"CONTROL", "status", "--json", "KevrinArcGenService"});
  EXPECT_NE(json.out.find("\"archive folder files\":\"0\",\"archive folder bytes\":\"0\","
                          "\"free bytes\":\""),
            std::string::npos)
      << json.out;
  EXPECT_EQ(service_.Run({"CONTROL", "run", "KevrinControllerService"}).exit_code, 0);

  TRunResult stop = service_.Control("stop", "KevrinArcGenService");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "KevrinArcGenService Stopped\n");
  TRunResult status = service_.Control("status");
  // The whole output is compared, so this also fixes the order in which the services are listed:
  // controller, archive generator, catalogue sync, packet sender. The stopped service stays in the
  // list.
  EXPECT_EQ(status.out,
            "KevrinControllerService Running\nKevrinArcGenService Stopped\n"
            "KevrinNomSyncService Running\nKevrinPacketSenderService Running\n");
  TRunResult again = service_.Control("stop", "KevrinArcGenService");
  // Stopping a service that is already stopped counts as a refusal, with exit code 1 and the
  // reason on stderr, and not as a success with nothing to do.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "kevrin-service: The service has not been started.\n");

  ASSERT_TRUE(service_.Signal(SIGTERM));
  // The settings are written back when the process ends, so the settings file may be examined only
  // after this wait.
  EXPECT_EQ(service_.Wait(std::chrono::seconds(30)), 0);

  // Every key that is written back, once; those the file lacked go to its end in the
  // table's order.
  const std::vector<std::string> written_back = WrittenBackKeys();
  std::vector<std::string> keys = IniKeys();
  // Multisets ignore the order but count repeats, so a key that is missing, unexpected or written
  // twice makes them differ. The order is checked apart from this, by the first and the last key
  // below.
  EXPECT_EQ(std::multiset<std::string>(keys.begin(), keys.end()),
            std::multiset<std::string>(written_back.begin(), written_back.end()));
  // The key in minutes is another way to give the period and is not among the keys written back,
  // so a file that never had it must not gain it.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "NomSyncCheckPeriodInMins"), 0);
  EXPECT_EQ(keys.front(), "DataBaseHost");
  EXPECT_EQ(keys.back(), written_back.back());

  std::string log = service_.Log();
  EXPECT_NE(log.find(" [TKevrinArcGenService] Първи тип репликация е блокиран!\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" [TKevrinNomSyncService] Starting in normal mode.\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" [TKevrinPacketSenderService] Първи тип репликация е блокиран!\r\n"),
            std::string::npos)
      << log;
  // A normal end takes the socket file away; the next command then finds no socket instead of a
  // dead one.
  EXPECT_FALSE(std::filesystem::exists(Home() + "kevrin-service.ctl"));
  // The reference database is recent enough.
  EXPECT_EQ(log.find("твърде стара"), std::string::npos) << log;
  EXPECT_EQ(service_.Events(), "");
}

TEST_F(ServiceBinaryTest, ProcessEndsWhenItsLastServiceHasStopped) {
  UseFreshDatabase();
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning());
  for (const char* name : kAllServiceNames) {
    // The command is given in capitals here and in small letters elsewhere; both are accepted.
    TRunResult stop = service_.Control("STOP", name);
    EXPECT_EQ(stop.exit_code, 0) << name << ": " << stop.err;
  }
  // No signal was sent: stopping the last of the services is itself what ends the process, and
  // this counts as a normal end with exit code 0.
  EXPECT_EQ(service_.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(IniKeys().size(), WrittenBackKeys().size());
}

TEST_F(ServiceBinaryTest, AFailedStartGoesToTheEventLogAndLeavesTheServiceStopped) {
  UseFreshDatabase();
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning());
  EXPECT_EQ(service_.Control("stop", "KevrinNomSyncService").exit_code, 0);
  // Every start reloads the settings; an empty folder key makes that fail.
  testkit::WriteFile(Home() + "kevrin-service.ini", "[Main]\r\nRarFilesDir=\r\n");
  // The request itself was carried out, so the exit code is 0 although the start failed. The
  // failure shows in the state that is printed, "Stopped", and in the event log.
  TRunResult start = service_.Control("start", "KevrinNomSyncService");
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "KevrinNomSyncService Stopped\n");
  EXPECT_EQ(service_.Events(), "ERROR Service failed on start: Unable to create directory\n");

  // SIGINT ends the process normally too, even with one service stopped by a failed start.
  ASSERT_TRUE(service_.Signal(SIGINT));
  EXPECT_EQ(service_.Wait(std::chrono::seconds(30)), 0);
}

// Counts occurrences that do not overlap, because the search goes on behind each match: "aa" is
// found twice in "aaaa", at 0 and at 2. The needle must not be empty, as the position would then
// never advance and the loop would not end.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) {
    ++count;
  }
  return count;
}

// The entries of the mirrored event log (an entry's text may span lines).
size_t EventEntries(const std::string& events) {
  // The line break put in front lets the first entry match like the others, and searching for
  // "\nERROR " finds the word only at the start of a line. "ERROR a\nmore\nINFO b\n" gives 1 + 0 +
  // 1 = 2, since "more" belongs to the first entry.
  return CountOf("\n" + events, "\nERROR ") + CountOf("\n" + events, "\nWARNING ") +
         CountOf("\n" + events, "\nINFO ");
}

TEST_F(ServiceBinaryTest, ASecondProcessInTheSameHomeIsRefusedWhateverHappenedToTheSocket) {
  UseFreshDatabase();
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning());
  // The message names the PID of the process that holds the folder, so it has to be built while
  // that process is running.
  const std::string holder = "Another kevrin-service process (PID " +
                             std::to_string(service_.Pid()) + ") is running in " + Home();
  // A run without arguments is an ordinary service run, the same as Start makes, except that the
  // test waits for its end. It returns only because the second process is refused.
  TRunResult second = service_.Run({});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find(holder), std::string::npos) << second.err;
  // The first one still answers.
  EXPECT_EQ(service_.Control("status", "KevrinControllerService").out,
            "KevrinControllerService Running\n");

  // Without its socket file the first process cannot be controlled, but it still holds
  // the home folder: a second process does not start beside it.
  std::filesystem::remove(Home() + "kevrin-service.ctl");
  TRunResult third = service_.Run({});
  EXPECT_EQ(third.exit_code, 1);
  EXPECT_NE(third.err.find(holder), std::string::npos) << third.err;
  // The refusal is written to the event log as well as to stderr, so it is not lost when nobody
  // sees the output of the second process.
  EXPECT_NE(service_.Events().find(holder), std::string::npos) << service_.Events();
  // With its socket file gone the first process can no longer be told to stop by CONTROL, but
  // ending it by signal does not need the socket and is still a normal end.
  EXPECT_EQ(service_.Terminate(), 0);
  // Once it has ended the folder is free again.
  service_.Start();
  EXPECT_TRUE(service_.WaitAllRunning());
  EXPECT_EQ(service_.Terminate(), 0);
}

TEST_F(ServiceBinaryTest, IdleControlClientsDoNotKeepTheCommandLineWaiting) {
  UseFreshDatabase();
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning());
  // Thirty clients that connect and say nothing: one at a time they would hold the socket
  // for 150 s; side by side the command line is answered at once.
  std::vector<TUniqueFd> idle;
  for (int i = 0; i < 30; ++i) {
    // The 150 s in the comment above are 30 clients at 5 s each, which is how long each silent one
    // would block the others if they were served in turn.
    TUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s",
                  (Home() + "kevrin-service.ctl").c_str());
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Moving the descriptor into the vector keeps the connection open after this pass of the loop;
    // otherwise fd would close it at the closing brace and no client would be idle during the
    // rounds below.
    idle.push_back(std::move(fd));
  }
  for (int round = 0; round < 3; ++round) {
    TRunResult status = service_.Control("status", "KevrinNomSyncService");
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "KevrinNomSyncService Running\n");
  }
  // A request the socket refuses is told as such by the command line.
  TRunResult too_long = service_.Control("status", std::string(600, 'K'));
  // The 600 letters go over the limit for a request. Exit code 1 means that the process was
  // reached and refused; a process that cannot be reached gives 2.
  EXPECT_EQ(too_long.exit_code, 1);
  EXPECT_EQ(too_long.err, "kevrin-service: Request too long\n");
  EXPECT_EQ(service_.Terminate(), 0);
}

TEST_F(ServiceBinaryTest, TheCommandLineOfAnotherUserIsToldAccessDenied) {
  UseFreshDatabase();
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning());
  // The socket's mode keeps other users out; opened here, the peer check must hold.
  ASSERT_EQ(::chmod(Home().c_str(), 0755), 0);
  // Another user needs search permission on the home folder and write permission on the socket to
  // connect at all. With both opened up, only the check of the peer's user is left to refuse the
  // request.
  ASSERT_EQ(::chmod((Home() + "kevrin-service.ctl").c_str(), 0666), 0);
  // As user and group 65534 (the supplementary groups kept, as a forked child's are).
  const TRunResult stranger = testkit::RunProgram(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--keep-groups", kServiceBinary,
                           "CONTROL", "stop", "KevrinArcGenService"});
  // Exit code 1 together with "Access denied" shows that the request did arrive and was refused.
  // Had the file modes stopped it, the client could not have reached the process, which is exit
  // code 2.
  EXPECT_EQ(stranger.exit_code, 1) << stranger.err;
  EXPECT_EQ(stranger.err, "kevrin-service: Access denied\n");
  // Nothing was carried out.
  EXPECT_EQ(service_.Control("status", "KevrinArcGenService").out, "KevrinArcGenService Running\n");
  ::chmod(Home().c_str(), 0700);
  EXPECT_EQ(service_.Terminate(), 0);
}

TEST_F(ServiceBinaryTest, EveryStartFailingEndsTheProcessInFailureWithTheReasons) {
  // The database is made only to get a folder that exists; the settings written next point to
  // "missing/" below it, so the database cannot be opened.
  testkit::TPharmacyDatabase& db = UseFreshDatabase();
  testkit::WriteFile(Home() + "kevrin-service.ini",
                     "[Main]\r\nDataBaseHost=\r\nDataBaseFolder=" + db.Folder() +
                         "missing/\r\nConnectToDBMaxTryCount=0\r\nBlockStandardReplType=0\r\n");
  // BlockStandardReplType=0 matters here: a blocked packet sender ends its start before it looks
  // at the database and would keep running, so only three starts would fail and the process would
  // not end by itself.
  TRunResult run = service_.Run({});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(CountOf(run.err, "kevrin-service: Service failed on start: I/O error during \"open\""),
            4u)
      << run.err;
  EXPECT_NE(run.err.find("kevrin-service: Every service failed to start\n"), std::string::npos)
      << run.err;
  const std::string events = service_.Events();
  EXPECT_EQ(CountOf(events, "ERROR Service failed on start: I/O error during \"open\""), 4u)
      << events;
  EXPECT_NE(events.find("ERROR Every service failed to start"), std::string::npos) << events;
  // The process still ended as a process does: settings written back, no socket left.
  EXPECT_EQ(IniKeys().size(), WrittenBackKeys().size());
  EXPECT_FALSE(HomeHas("kevrin-service.ctl"));
}

TEST_F(ServiceBinaryTest, SighupReloadsTheSettingsAndStraySignalsDoNotEndTheProcess) {
  // The minutes are turned into milliseconds: -5 * 60 * 1000 = -300000, the figure the log line
  // gives under the other key's name.
  UseFreshDatabase("NomSyncCheckPeriodInMins=-5\r\n");
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning());
  // Each service start reloads the settings; the bad value is named once.
  const std::string minutes_line =
      " [TOptions] The setting NomSyncCheckPeriodInMins=-5 gives "
      "NomSyncCheckPeriodInMiliS=-300000, "
      "which is not positive, so the nomenclature sync timer never fires; -300000 is used\r\n";
  EXPECT_TRUE(WaitFor([&] { return service_.Log().find(minutes_line) != std::string::npos; }))
      << service_.Log();
  // Four services have started and each start read the settings again, yet the line stands in the
  // log once: a bad value that has been named already is not named again.
  EXPECT_EQ(CountOf(service_.Log(), minutes_line), 1u) << service_.Log();

  // The default action of each of these signals is to end the process, so one that the service
  // left unhandled would make the status request after it fail.
  for (int signal : {SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGIO, SIGPROF, SIGVTALRM, SIGPWR}) {
    ASSERT_TRUE(service_.Signal(signal));
    EXPECT_EQ(service_.Control("status", "KevrinControllerService").out,
              "KevrinControllerService Running\n")
        << strsignal(signal);
  }

  // The controller's status shows the last reload a SIGHUP made, and only that: none yet.
  const auto controller_shows = [&](const std::string& line) {
    std::string status;
    // The status is asked for again and again because a reload happens some time after the signal.
    // MaskShownTimes puts "<time>" in place of the real time, so a fixed text can be searched for.
    const bool shown = WaitFor([&] {
      status = service_.Run({"CONTROL", "status", "KevrinControllerService"}).out;
      return testkit::MaskShownTimes(status).find(line) != std::string::npos;
    });
    // Returns an empty string on success and otherwise the line that was missing with the last
    // status seen, so that EXPECT_EQ against "" prints everything needed to understand a failure.
    return shown ? "" : "not shown: " + line + "\n" + status;
  };
  const std::string before = service_.Run({"CONTROL", "status", "KevrinControllerService"}).out;
  EXPECT_EQ(before.find("last settings reload"), std::string::npos) << before;

  // The new line is added to what the file already holds, so the bad minutes value is read once
  // more by this reload; the count further down shows that it is still not logged a second time.
  testkit::WriteFile(Home() + "kevrin-service.ini",
                     ReadFile(Home() + "kevrin-service.ini") + "SendTimeOut=-1\r\n");
  ASSERT_TRUE(service_.Signal(SIGHUP));
  EXPECT_EQ(controller_shows("\n  last settings reload: <time> OK\n"), "");
  const TRunResult json = service_.Run({"CONTROL", "status", "--json", "KevrinControllerService"});
  EXPECT_NE(testkit::MaskShownTimes(json.out).find(
                "\"figures\":{\"last settings reload\":\"<time> OK\"}"),
            std::string::npos)
      << json.out;
  EXPECT_TRUE(WaitFor([&] {
    return service_.Log().find(" [TOptions] Settings reloaded from " + Home() +
                               "kevrin-service.ini\r\n") != std::string::npos;
  })) << service_.Log();
  EXPECT_EQ(CountOf(service_.Log(),
                    " [TOptions] The setting SendTimeOut=-1 is not positive; -1 is used\r\n"),
            1u)
      << service_.Log();
  EXPECT_EQ(CountOf(service_.Log(), minutes_line), 1u) << service_.Log();
  EXPECT_TRUE(service_.WaitAllRunning());

  // A reload that fails keeps the values in force and says why; the services run on.
  const std::string good = ReadFile(Home() + "kevrin-service.ini");
  testkit::WriteFile(Home() + "kevrin-service.ini", "[Main]\r\nRarFilesDir=\r\n");
  ASSERT_TRUE(service_.Signal(SIGHUP));
  EXPECT_TRUE(WaitFor([&] {
    return service_.Events().find("ERROR Cannot reload the settings: Unable to create directory") !=
           std::string::npos;
  })) << service_.Events();
  // The log is read without waiting, straight after the event was seen. This holds only as long as
  // the service writes the log line no later than the event.
  EXPECT_NE(
      service_.Log().find(" [TOptions] Settings not reloaded: Unable to create directory\r\n"),
      std::string::npos)
      << service_.Log();
  EXPECT_EQ(
      controller_shows("\n  last settings reload: <time> failed: Unable to create directory\n"),
      "");
  // The failed reload had the same empty RarFilesDir that makes a service start fail, but a
  // running service is not stopped by it.
  EXPECT_EQ(service_.Control("status", "KevrinNomSyncService").out,
            "KevrinNomSyncService Running\n");
  testkit::WriteFile(Home() + "kevrin-service.ini", good);

  // SIGQUIT stops the process as SIGTERM does: a normal end.
  ASSERT_TRUE(service_.Signal(SIGQUIT));
  EXPECT_EQ(service_.Wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(HomeHas("kevrin-service.ctl"));
  EXPECT_EQ(IniKeys().size(),
            WrittenBackKeys().size() + 1);  // and the minutes key the administrator wrote
}

// Whether `signal` waits, sent to process `pid` and not yet taken (ShdPnd of its status).
bool SignalPending(pid_t pid, int signal) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // ShdPnd holds the signals pending for the process as a whole, which is where one sent with
    // kill waits; signals pending for a single thread are on another line.
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    // substr(7) cuts off "ShdPnd:", whose length is 7. stoull skips the white space that follows
    // and reads the mask as hexadecimal.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    // Signal n has bit n - 1: SIGHUP is 1 and uses bit 0, SIGTERM is 15 and uses bit 14, so a mask
    // of 4000 means that only SIGTERM is waiting.
    return (mask >> (signal - 1)) & 1u;
  }
  return false;
}

TEST_F(ServiceBinaryTest, ABurstOfSighupsReloadsOnceWithOneLogLine) {
  UseFreshDatabase();
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning());
  const std::string reloaded =
      " [TOptions] Settings reloaded from " + Home() + "kevrin-service.ini\r\n";
  // Each signal is taken by the process before the next is sent, so the kernel does not
  // merge them: only the service can.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(service_.Signal(SIGHUP));
    // An ordinary signal is not queued: sent again while it is still pending, it arrives only
    // once. Without this wait the kernel could turn the 25 signals into a few, and the count below
    // would prove nothing about the service.
    EXPECT_TRUE(WaitFor([&] { return !SignalPending(service_.Pid(), SIGHUP); }));
  }
  EXPECT_TRUE(WaitFor([&] { return service_.Log().find(reloaded) != std::string::npos; }))
      << service_.Log();
  // Whatever the signals did is done before SIGTERM is taken.
  EXPECT_EQ(service_.Terminate(), 0);
  // Counted after the process has ended, when no late reload can add another line: 25 signals, one
  // reload.
  EXPECT_EQ(CountOf(service_.Log(), reloaded), 1u) << service_.Log();
}

TEST_F(ServiceBinaryTest, SettingsBehindALinkAreKeptOrTheStartIsRefused) {
  testkit::TPharmacyDatabase& db = UseFreshDatabase();
  testkit::TTempFolder volume;
  const std::string ini = Home() + "kevrin-service.ini";
  const std::string target = volume.Path() + "etc/kevrin-service.ini";
  const std::string text = ReadFile(ini);
  std::filesystem::remove(ini);
  // create_symlink does not ask whether its target exists, so the link can be made while the
  // folder etc is still missing.
  std::filesystem::create_symlink(target, ini);

  TRunResult refused = service_.Run({});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Unable to read " + ini + ": it is a symbolic link to " + target +
                             ", which does not exist"),
            std::string::npos)
      << refused.err;
  // The refused start must leave everything as it was: the link not replaced by a file with
  // default settings, and the target's folder not created. A volume that is only mounted late
  // would otherwise be hidden by new settings.
  EXPECT_TRUE(std::filesystem::is_symlink(ini));
  EXPECT_FALSE(std::filesystem::exists(volume.Path() + "etc"));

  std::filesystem::create_directories(volume.Path() + "etc");
  testkit::WriteFile(target, text);
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning());
  EXPECT_EQ(service_.Terminate(), 0);
  // The settings were written back when the process ended. The link is still a link, so they went
  // through it into the target, which the two checks below read.
  EXPECT_TRUE(std::filesystem::is_symlink(ini));
  EXPECT_EQ(IniKeys().size(), WrittenBackKeys().size());
  EXPECT_NE(ReadFile(target).find("DataBaseFolder=" + db.Folder()), std::string::npos);
}

TEST_F(ServiceBinaryTest, AHomeOthersMayWriteIsRefused) {
  // One way to spoil the home folder, how to undo it, and the message expected in between. The
  // functions capture the paths by reference and run only in the loop below.
  struct TCase {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string message;
  };
  const std::string ini = Home() + "kevrin-service.ini";
  const std::string archives = Home() + "Archives/";
  const std::string objects = Home() + "KevrinNomObjectData/";
  // Both folders have to exist before the cases can change their mode or owner.
  std::filesystem::create_directories(archives);
  std::filesystem::create_directories(objects);
  const TCase cases[] = {
      {"group-writable home", [&] { ::chmod(Home().c_str(), 0770); },
       [&] { ::chmod(Home().c_str(), 0700); },
       "The home folder " + Home() + " can be written by users other than its owner (mode 0770)"},
      {"world-writable settings file", [&] { ::chmod(ini.c_str(), 0666); },
       [&] { ::chmod(ini.c_str(), 0600); },
       "The file " + ini + " can be written by users other than its owner (mode 0666)"},
      {"archive folder everybody may write", [&] { ::chmod(archives.c_str(), 0777); },
       [&] { ::chmod(archives.c_str(), 0755); },
       "The folder RarFilesDir=" + archives +
           " can be written by users other than its owner (mode 0777); another user could "
           "plant links and files there. Refusing to use it"},
      {"object data folder of another user",
       [&] { ASSERT_EQ(::chown(objects.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(objects.c_str(), 0, 0), 0); },
       "The folder NomObjectDataDir=" + objects +
           " belongs to user 65534, not to this process's user; another user could plant links "
           "and files there. Refusing to use it"},
  };
  // This writes the settings file, which has to be there before the second case changes its mode.
  // Building the table above has not run any of its functions yet.
  UseFreshDatabase();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    // Both an ordinary service run and an install run must refuse, so that no unit is registered
    // for a home folder the service would not start in.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-install"}}) {
      TRunResult run = service_.Run(args);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(units_.Path() + "kevrin-service.service"));
    // Each case is undone before the next; otherwise the earlier fault would still be there and
    // could be reported in place of the one under test.
    c.mend();
  }
  EXPECT_NE(service_.Events().find("Refusing to start"), std::string::npos);
}

TEST_F(ServiceBinaryTest, ALogThatCannotBeWrittenIsReportedOnceAndTheServicesGoOn) {
  UseFreshDatabase();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  // The log file's name carries the local date as two digits each for year, month and day. The
  // test has to work out the same name as the service, so both must run on the same day.
  std::strftime(name, sizeof name, "kevrin-service_%y%m%d.log", &local);
  const std::string log = Home() + name;
  // A folder in the place of the log file makes opening it for writing fail for every user. Taking
  // away write permission would not stop root.
  std::filesystem::create_directory(log);
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning());
  EXPECT_EQ(service_.Control("stop", "KevrinNomSyncService").exit_code, 0);
  // Stopping and starting a service gives the process more occasions to log, so the single report
  // expected below is not merely due to a single attempt.
  EXPECT_EQ(service_.Control("start", "KevrinNomSyncService").exit_code, 0);
  EXPECT_EQ(service_.Terminate(), 0);
  const std::string events = service_.Events();
  EXPECT_EQ(CountOf(events, "ERROR Cannot write the log file " + log + ": Is a directory"), 1u)
      << events;
  // The one entry is the report about the log file: neither the starts nor the stop added an error
  // of their own.
  EXPECT_EQ(EventEntries(events), 1u) << events;
}

TEST_F(ServiceBinaryTest, AnInstallThatFailsHalfWayLeavesNoUnitBehind) {
  // An ordinary file stands where the folder for the service records has to be, so the unit can be
  // written but the records cannot. That gives "Not a directory" in the middle of the install.
  testkit::WriteFile(units_.Path() + "kevrin-service.service.d", "in the drop-in folder's way");
  TRunResult install = service_.Run({"-install"});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.out, "");
  EXPECT_NE(install.err.find("failed to install with error: \"Not a directory\""),
            std::string::npos)
      << install.err;
  // The unit must be taken back when the records fail, and the file that was in the way must stay
  // as it was.
  EXPECT_FALSE(std::filesystem::exists(units_.Path() + "kevrin-service.service"));
  EXPECT_EQ(ReadFile(units_.Path() + "kevrin-service.service.d"), "in the drop-in folder's way");
}

TEST_F(ServiceBinaryTest, InstallAndUninstallWriteAndRemoveTheUnitAndTheRecords) {
  const std::string unit = units_.Path() + "kevrin-service.service";
  const std::string records = unit + ".d/";

  // The switches in this test are written with a slash or a dash and in differing case, and all of
  // them are understood.
  TRunResult install = service_.Run({"/install"});
  EXPECT_EQ(install.exit_code, 0) << install.err;
  // A home folder of root's: the unit runs as root, and says so.
  EXPECT_EQ(
      install.out,
      "Service installed successfully\nThe unit runs as user root (the owner of " + Home() + ")\n");
  EXPECT_EQ(install.err, "");
  // For root no User= line is written; the line would appear only for a home folder owned by
  // somebody else.
  EXPECT_EQ(ReadFile(unit).find("\nUser="), std::string::npos) << ReadFile(unit);
  // The unit holds the path of the binary with links resolved, so the expected path goes through
  // canonical as well.
  EXPECT_NE(ReadFile(unit).find(
                "\nExecStart=" + std::filesystem::canonical(kServiceBinary).string() + "\n"),
            std::string::npos)
      << ReadFile(unit);
  EXPECT_EQ(ReadFile(records + "KevrinNomSyncService.conf"),
            "[Unit]\nX-KevrinServiceName=KevrinNomSyncService\n"
            "X-KevrinDisplayName=Kevrin NomSyncService\n");
  for (const char* name : kAllServiceNames) {
    EXPECT_TRUE(std::filesystem::exists(records + name + ".conf")) << name;
  }

  // The second install runs over the first one and succeeds, so installing again needs no
  // uninstall before it. SILENT takes away the success message.
  TRunResult silent = service_.Run({"-Install", "/silent"});
  EXPECT_EQ(silent.exit_code, 0) << silent.err;
  EXPECT_EQ(silent.out, "");

  TRunResult uninstall = service_.Run({"-UNINSTALL"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "Service uninstalled successfully\n");
  // Not only the unit but also the folder with the records is gone, not just emptied.
  EXPECT_TRUE(std::filesystem::is_empty(units_.Path()));

  TRunResult nothing = service_.Run({"/uninstall", "-SILENT"});
  // With nothing installed the uninstall fails for each service. SILENT does not hide this: the
  // errors still go to stderr and the exit code is 1.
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
  EXPECT_EQ(IniKeys().size(), WrittenBackKeys().size());
}

TEST_F(ServiceBinaryTest, InstallIntoAFolderThatIsMissingFailsEveryServiceWithoutSuccess) {
  ::setenv("KEVRIN_UNIT_DIR", (units_.Path() + "missing").c_str(), 1);
  TRunResult install = service_.Run({"-install"});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.out, "");
  // The packet sender comes last in the order of the services, so its message shows that the run
  // did not give up after the first failure.
  EXPECT_NE(install.err.find("Service \"Kevrin PacketSenderService\" failed to install with "
                             "error: \"No such file or directory\"\n"),
            std::string::npos)
      << install.err;
}

TEST_F(ServiceBinaryTest, BadCommandLinesAndBadHomesEndWithAMessage) {
  struct TCase {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  // Exit code 2 stands for a command line that cannot be carried out, including a CONTROL request
  // when no process answers. A switch needs its dash or slash, so plain "install" is unknown.
  const TCase cases[] = {
      {{"-frobnicate"}, 2, "unknown switch \"-frobnicate\""},
      {{"install"}, 2, "unknown switch \"install\""},
      {{"-silent"}, 2, "SILENT goes with INSTALL or UNINSTALL"},
      {{"-install", "-uninstall"}, 2, "exclude each other"},
      {{"CONTROL"}, 2, "CONTROL needs a command"},
      {{"CONTROL", "status"}, 2, "Cannot reach the service process"},
  };
  for (const TCase& c : cases) {
    TRunResult result = service_.Run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args.front();
    EXPECT_NE(result.err.find(c.message), std::string::npos)
        << c.args.front() << ": " << result.err;
  }
  // Nothing was run: no settings file was written.
  EXPECT_FALSE(std::filesystem::exists(Home() + "kevrin-service.ini"));

  // A folder with the name of the settings file: the run must say so and fail instead of going on
  // with default settings. Unlike the cases above this is exit code 1, because the command line
  // itself is valid.
  std::filesystem::create_directory(Home() + "kevrin-service.ini");
  TRunResult bad_ini = service_.Run({});
  EXPECT_EQ(bad_ini.exit_code, 1);
  EXPECT_NE(bad_ini.err.find("is not a file"), std::string::npos) << bad_ini.err;

  ::setenv("KEVRIN_HOME", (Home() + "nowhere").c_str(), 1);
  TRunResult no_home = service_.Run({});
  EXPECT_EQ(no_home.exit_code, 1);
  EXPECT_NE(no_home.err.find("does not exist"), std::string::npos) << no_home.err;
  // The reason reaches the event log although there is no home folder that could hold an ordinary
  // log.
  EXPECT_NE(service_.Events().find("does not exist"), std::string::npos);
}

// ---- Marker requests and the database check at start, against fresh reference databases.

long long ChangeCaptureTableCount(testkit::TPharmacyDatabase& db) {
  // The result is between 0 and 5, one for each table present: the tests expect 5 after an install
  // and 0 after an uninstall.
  return db.Count(
      "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME IN ('REPL_TABLES', "
      "'REPL_ITEMS', 'REPL_DATA', 'N_NOMENCLATURE_DESC', 'NOM_UPDATE_REQUEST')");
}

long long ChangeCaptureTriggerCount(testkit::TPharmacyDatabase& db) {
  // STARTING WITH takes the underscore as it is, while LIKE would let it stand for any character.
  // The number of triggers depends on the replicated tables, so after an install the test only
  // asks for more than 0.
  return db.Count(
      "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING WITH 'RBI_' OR "
      "RDB$TRIGGER_NAME STARTING WITH 'RBU_' OR RDB$TRIGGER_NAME STARTING WITH 'RBD_'");
}

// An installed database logs an ordinary user's insert into a replicated table.
void ExpectInsertIsCaptured(testkit::TPharmacyDatabase& db) {
  db.Exec("INSERT INTO PATIENT (ID, NAME) VALUES (4711, 'Демо')");
  // The whole result is compared, so exactly one change may have been captured up to now:
  // operation 1 on key 4711 in table PATIENT. Call this only once for a database, before any other
  // change to a replicated table.
  EXPECT_EQ(db.Column("SELECT I.OP || ':' || I.KEY_VALUE || ':' || T.TABLE_NAME FROM REPL_ITEMS I "
                      "JOIN REPL_TABLES T ON T.ID = I.TABLE_ID"),
            std::vector<std::string>{"1:4711:PATIENT"});
}

TEST_F(ServiceBinaryTest, InstallMarkerInstallsTheChangeCaptureInAnInstallRun) {
  testkit::TPharmacyDatabase& db = UseFreshDatabase();
  DropMarker("install.repl");
  // An install run also carries out the marker, so the change capture can be set up without
  // starting the services.
  TRunResult run = service_.Run({"-install", "-silent"});
  EXPECT_EQ(run.exit_code, 0) << run.err;

  EXPECT_EQ(ResultFile(), "Replication installed! OK\r\n");
  EXPECT_FALSE(HomeHas("install.repl"));
  EXPECT_EQ(ChangeCaptureTableCount(db), 5);
  EXPECT_GT(ChangeCaptureTriggerCount(db), 0);
  EXPECT_EQ(db.Column("SELECT TRIM(NAME) FROM N_NOMENCLATURE_DESC ORDER BY ID"),
            (std::vector<std::string>{"ARTICLE", "ARTICLE_GROUP", "SUPPLIER", "PRODUCER",
                                      "MEASURE_NAME"}));
  ExpectInsertIsCaptured(db);
  // The REPLICATOR user needs the server; failing to add it is not reported.
  EXPECT_EQ(service_.Events(), "");
}

TEST_F(ServiceBinaryTest, ADatabaseFolderWithCyrillicLettersIsReached) {
  testkit::TPharmacyDatabase& db = UseFreshDatabase();
  const std::string folder = Home() + "Аптека Център/";
  std::filesystem::create_directories(folder);
  // The copy is made while no service process runs, so no other process is changing the file.
  std::filesystem::copy_file(db.Folder() + "LorvanXP2.gdb", folder + "LorvanXP2.gdb");
  testkit::WriteFile(
      Home() + "kevrin-service.ini",
      "[Main]\r\nDataBaseHost=\r\nDataBaseFolder=" + folder + "\r\nConnectToDBMaxTryCount=0\r\n");
  DropMarker("install.repl");
  TRunResult run = service_.Run({"-install", "-silent"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ResultFile(), "Replication installed! OK\r\n") << run.err << service_.Events();
  EXPECT_FALSE(HomeHas("install.repl"));
}

TEST_F(ServiceBinaryTest, BothMarkersInstallThenUninstallAndTheUninstallLineWins) {
  testkit::TPharmacyDatabase& db = UseFreshDatabase();
  DropMarker("install.repl");
  DropMarker("uninstall.repl");
  // A stale result file is replaced.
  testkit::WriteFile(Home() + "kevrin-service.txt", "old result\r\nsecond line\r\n");
  TRunResult run = service_.Run({"-install", "-silent"});
  EXPECT_EQ(run.exit_code, 0) << run.err;

  // The file holds this one line alone: the old text is gone, and so is the line of the install
  // that ran just before. Each result replaces the file instead of being added to it.
  EXPECT_EQ(ResultFile(), "Replication uninstalled! OK\r\n");
  EXPECT_FALSE(HomeHas("install.repl"));
  EXPECT_FALSE(HomeHas("uninstall.repl"));
  EXPECT_EQ(ChangeCaptureTableCount(db), 0);
  EXPECT_EQ(ChangeCaptureTriggerCount(db), 0);
  // The uninstall also has to remove the generators, which would survive the dropping of the
  // tables, as they are objects of their own in the database.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME IN "
                     "('REPL_TABLES_ID', 'GEN_REPL_ID', 'NOM_UPDATE_REQUEST_ID')"),
            0);
  EXPECT_EQ(service_.Events(), "");
}

TEST_F(ServiceBinaryTest, RequestsThatCannotReachTheDatabaseKeepTheirMarkers) {
  struct TCase {
    const char* marker;
    size_t reports;  // the data module's report, plus the uninstall's own error text
  };
  const TCase cases[] = {{"install.repl", 1}, {"uninstall.repl", 2}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.marker);
    // Each pass gets a new database, and the one of the pass before is destroyed. The reference is
    // declared inside the loop for that reason.
    testkit::TPharmacyDatabase& db = UseFreshDatabase();
    testkit::WriteFile(Home() + "kevrin-service.ini",
                       "[Main]\r\nDataBaseHost=\r\nDataBaseFolder=" + db.Folder() +
                           "missing/\r\nConnectToDBMaxTryCount=0\r\n");
    // Both cases share one home folder and event log, so the entries of the first have to go
    // before those of the second are counted.
    service_.ClearEvents();
    DropMarker(c.marker);
    TRunResult run = service_.Run({"-install", "-silent"});
    // The request for the database failed, but registering the service is a separate matter, so
    // the run still succeeds.
    EXPECT_EQ(run.exit_code, 0) << run.err;

    // The marker stays because the request was not carried out, and a later start can try it
    // again. No result file is written either, as there is no result to tell.
    EXPECT_TRUE(HomeHas(c.marker));
    EXPECT_FALSE(HomeHas("kevrin-service.txt"));
    std::string events = service_.Events();
    const std::string connect_error =
        "ERROR Грешка при свързване с базата данни: " + db.Folder() + "missing/LorvanXP2.gdb !\r";
    // With position 0 the text must stand at the very start, so the connection error is the first
    // entry; for the uninstall, the second of its two reports follows it.
    EXPECT_EQ(events.rfind(connect_error, 0), 0u) << events;
    EXPECT_EQ(EventEntries(events), c.reports) << events;
    // In an INSTALL or UNINSTALL run the host's report also goes to stderr.
    EXPECT_NE(run.err.find("Грешка при свързване с базата данни: "), std::string::npos) << run.err;
    // Taken away by hand because the service kept it; otherwise the next case would run with both
    // markers present.
    std::filesystem::remove(Home() + c.marker);
  }
}

TEST_F(ServiceBinaryTest, AResultFileThatCannotBeWrittenLosesTheMarkerAndIsReported) {
  testkit::TPharmacyDatabase& db = UseFreshDatabase();
  DropMarker("install.repl");
  DropMarker("uninstall.repl");
  // A folder in the place of the result file lets the database work succeed and only the writing
  // of its result fail.
  std::filesystem::create_directory(Home() + "kevrin-service.txt");
  TRunResult run = service_.Run({"-install", "-silent"});
  EXPECT_EQ(run.exit_code, 0) << run.err;

  // The install ran, its marker is gone, the error reached the event log, and the
  // process went on; the uninstall waits for the next start.
  EXPECT_FALSE(HomeHas("install.repl"));
  // The install comes first, and its failure to write the result keeps the uninstall from being
  // tried. That is why the five tables are still there below.
  EXPECT_TRUE(HomeHas("uninstall.repl"));
  EXPECT_NE(service_.Events().find("ERROR Cannot write the result file "), std::string::npos)
      << service_.Events();
  EXPECT_EQ(ChangeCaptureTableCount(db), 5);
  EXPECT_TRUE(std::filesystem::exists(units_.Path() + "kevrin-service.service"));
}

TEST_F(ServiceBinaryTest, AServiceRunCarriesOutTheInstallMarkerBeforeTheServicesStart) {
  testkit::TPharmacyDatabase& db = UseFreshDatabase();
  DropMarker("install.repl");
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning()) << service_.Output();
  // Read without waiting: as soon as all services are running, the marker's work must already be
  // finished.
  EXPECT_EQ(ResultFile(), "Replication installed! OK\r\n");
  EXPECT_FALSE(HomeHas("install.repl"));
  EXPECT_EQ(service_.Terminate(), 0);

  ExpectInsertIsCaptured(db);
  std::string log = service_.Log();
  EXPECT_EQ(log.find("твърде стара"), std::string::npos) << log;
  EXPECT_EQ(service_.Events(), "");
}

TEST_F(ServiceBinaryTest, ATooOldDatabaseIsLoggedByEachCheckingServiceWhichRunsOn) {
  testkit::TPharmacyDatabase& db = UseFreshDatabase("BlockStandardReplType=0\r\n");
  db.Exec("UPDATE COMPANY_DATA SET VER_MAJOR = 2, VER_MINOR = 3, VER_RELEASE = 31, VER_BUILD = 7");
  service_.Start();
  ASSERT_TRUE(service_.WaitAllRunning()) << service_.Output();
  EXPECT_EQ(service_.Terminate(), 0);

  std::string log = service_.Log();
  for (const char* sender : {"TKevrinControllerService", "TKevrinArcGenService",
                             "TKevrinNomSyncService", "TKevrinPacketSenderService"}) {
    const std::string line = std::string(" [") + sender +
                             "] Версията на базата данни е твърде стара! Минималната "
                             "задължителна версия е 2.3.32.0.\r\n";
    // The second search starts one character behind the first match, so it finds only another copy
    // of the line. Each service has to log it exactly once.
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << sender << "\n" << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << sender << ": logged twice";
  }
  // A database that is too old is a matter for the log only; it is not a failed start and makes no
  // entry in the event log.
  EXPECT_EQ(service_.Events(), "");
}

TEST_F(ServiceBinaryTest, AMissingDatabaseFailsTheStartsThatCheckIt) {
  testkit::TPharmacyDatabase& db = UseFreshDatabase();
  testkit::WriteFile(Home() + "kevrin-service.ini",
                     "[Main]\r\nDataBaseHost=\r\nDataBaseFolder=" + db.Folder() +
                         "missing/\r\nConnectToDBMaxTryCount=0\r\n");
  service_.Start();
  // The blocked packet sender ends its start before the check and keeps running.
  const std::string expected =
      "KevrinControllerService Stopped\nKevrinArcGenService Stopped\n"
      "KevrinNomSyncService Stopped\nKevrinPacketSenderService Running\n";
  std::string status;
  // Asked repeatedly, because WaitAllRunning cannot be used when three of the services never run.
  // The last answer is kept for the failure message.
  EXPECT_TRUE(WaitFor([&] {
    status = service_.Control("status").out;
    return status == expected;
  })) << status;
  // One service kept running, so the process did not end in failure as it does when every start
  // fails; it is ended here by signal, with exit code 0.
  EXPECT_EQ(service_.Terminate(), 0);

  std::string events = service_.Events();
  const std::string connect_error =
      "ERROR Грешка при свързване с базата данни: " + db.Folder() + "missing/LorvanXP2.gdb !\r";
  EXPECT_EQ(CountOf(events, "ERROR Service failed on start: I/O error during \"open\""), 3u)
      << events;
  EXPECT_EQ(CountOf(events, connect_error), 3u) << events;
  // Each of the three failed starts leaves two entries, the connection error and the failed start:
  // 3 * 2 = 6, and nothing else.
  EXPECT_EQ(EventEntries(events), 6u) << events;
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// A start that retries the database connection (30 attempts 10 s apart: five minutes)
// gives way to a stop at once: first one service's stop request, then SIGTERM while the
// next service's start retries. The process ends within seconds with its settings
// written back.
TEST_F(ServiceBinaryTest, AStopWhileAStartRetriesTheDatabaseEndsItAtOnce) {
  testkit::TPharmacyDatabase& db = UseFreshDatabase();
  testkit::WriteFile(Home() + "kevrin-service.ini",
                     "[Main]\r\nDataBaseHost=\r\nDataBaseFolder=" + db.Folder() +
                         "missing/\r\nConnectToDBMaxTryCount=30\r\n"
                         "ConnectToDBAttemptIntervalInSec=10\r\n");
  service_.Start();
  const auto state_of = [&](const std::string& name) {
    return service_.Control("status", name).out;
  };
  // The services start one after the other with the controller first, so the controller is the one
  // caught in its retries here.
  ASSERT_TRUE(WaitFor([&] {
    return state_of("KevrinControllerService") == "KevrinControllerService StartPending\n";
  }));
  // Let the first attempt fail and the wait before the next begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto asked = std::chrono::steady_clock::now();
  TRunResult stop = service_.Control("stop", "KevrinControllerService");
  // The stop comes about half a second into a wait of 10 s. A stop noticed only at the next
  // attempt would take more than 9 s, so the limit of 5 s tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "KevrinControllerService Stopped\n");
  // Its status tells why it stopped.
  TRunResult detail = service_.Run({"CONTROL", "status", "KevrinControllerService"});
  EXPECT_NE(detail.out.find("  last error: "), std::string::npos) << detail.out;
  EXPECT_NE(detail.out.find("  last error: 20"), std::string::npos) << detail.out;
  EXPECT_NE(detail.out.find(" Service failed on start: The start was stopped while it waited for "
                            "the database\n"),
            std::string::npos)
      << detail.out;

  // The chain goes on: the archive generator's start retries in its turn.
  ASSERT_TRUE(WaitFor(
      [&] { return state_of("KevrinArcGenService") == "KevrinArcGenService StartPending\n"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_.Signal(SIGTERM));
  // The wait is longer than the 5 s allowed, so a process that ends too slowly is still reported
  // with the time it took.
  std::optional<int> code = service_.Wait(std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - asked;
  // Fatal, because the code is dereferenced below and is empty when the process has not ended in
  // time.
  ASSERT_TRUE(code.has_value());
  EXPECT_LT(took, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(*code, 0);
  // The settings were written back, every key present.
  EXPECT_EQ(IniKeys().size(), WrittenBackKeys().size()) << ReadFile(Home() + "kevrin-service.ini");
  // A start given up because of a stop reports no connection error: only the failed
  // starts are in the event log.
  EXPECT_EQ(service_.Events().find("Грешка при свързване"), std::string::npos) << service_.Events();
}

}  // namespace
}  // namespace kevrin
