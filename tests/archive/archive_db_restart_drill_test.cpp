// Drill: the database server stopped during an archive run of the running archive generator
// service, at a loop of points of the run (during the export, before packing, after packing
// and before the change-log delete, before the counter's advance, during the renames, before
// the commit), and started again a while later. The run fails with its reason logged, the
// service goes on ticking (each tick's run fails at its start while the server is away),
// every change-log entry stays in REPL_ITEMS, an archive or a work folder the next run
// packs, and once the server is back a run of the service's own packs every entry into the
// packet that waits to be sent.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/arc_gen_service.h"
#include "archive/archive_generator.h"
#include "archive_files.h"
#include "change_log.h"
#include "controller/controller_service.h"
#include "database/replication_installer.h"
#include "runtime/file_helpers.h"
#include "support/private_firebird.h"
#include "support/service_context.h"
#include "support/test_database.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::ArchiveMember;
using testkit::ArchiveMembers;
using testkit::TPrivateFirebird;
using testkit::WaitFor;

constexpr int kChanges = 7;

// Change-log IDs in the work folders that the next run packs.
std::multiset<long long> IdsInLeftovers(const std::string& home) {
  std::multiset<long long> ids;
  for (const std::string& folder : ListFolder(home, "xml*", true, false)) {
    ids.merge(testkit::ChangeLogIdsInFolder(home + folder + "/"));
  }
  return ids;
}

std::unique_ptr<TDM> OpenOrThrow(const TSettingsValues& settings) {
  TDMHooks hooks;
  hooks.report_connect_error = [](const EDatabaseError& e) { throw std::runtime_error(e.what()); };
  return std::make_unique<TDM>(settings, hooks);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A database with the change-capture objects installed and packet 1 built (the next run
// builds packet 2 of the change log), made once per test program.
const std::string& FirstPacketTemplate() {
  static testkit::TTempFolder folder;
  static bool built = [] {
    const std::string home = folder.Path() + "home/";
    ForceDirectories(home + "Archives/");
    testkit::InstallStandInArchiver(home);
    std::filesystem::copy_file(testkit::TemplateDatabaseFolder() + testkit::kDatabaseFileName,
                               folder.Path() + testkit::kDatabaseFileName);
    const TSettingsValues settings = testkit::EmbeddedSettings(folder.Path());
    {
      std::unique_ptr<TDM> dm = OpenOrThrow(settings);
      if (!InstallReplication(*dm, dm->ConnectionString())) {
        throw std::runtime_error("the change-capture objects did not install");
      }
    }
    TArchiveRunHost host;
    host.home_folder = home;
    host.rar_files_dir = home + "Archives/";
    host.open_data_module = [settings] { return OpenOrThrow(settings); };
    host.log = [](const std::string&) {};
    host.terminate_requested = [] { return false; };
    TArchiveGenerator run(host);
    run.RowsPerFile = 50;
    run.Execute();
    if (!testkit::Exists(home + "Archives/xml1.rar")) throw std::runtime_error("no packet 1");
    return true;
  }();
  (void)built;
  return folder.Path();
}

// One round: a database with packet 1 built and kChanges entries in its change log, served
// by the private server, and the archive generator service (with the controller, for the
// log) ticking on a main thread of its own.
class TRound {
 public:
  explicit TRound(TPrivateFirebird& server) : server_(server) {
    testkit::InstallStandInArchiver(env_.home.Path());
    ForceDirectories(Archives());
    std::filesystem::copy_file(FirstPacketTemplate() + testkit::kDatabaseFileName, env_.db.Path(),
                               std::filesystem::copy_options::overwrite_existing);
    {
      std::unique_ptr<TDM> dm = OpenOrThrow(env_.db.Settings());
      for (int i = 0; i < kChanges; ++i) {
        dm->ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (" + std::to_string(7000 + i) +
                    ", 'Пациент " + std::to_string(i) + "')");
      }
      dm->Commit();
      logged_ = testkit::ChangeLogIds(*dm);
    }
    // From here on the database is reached through the server only.
    env_.open = [this](const TSettingsValues&) {
      return OpenReportingDataModule(server_.Settings(env_.db.Folder()),
                                     [this](const std::string& text) {
                                       std::lock_guard lock(mutex_);
                                       reports_.push_back(text);
                                     });
    };
    env_.Configure("BlockStandardReplType=0\r\nSplitDataRowCount=3\r\n");
    controller_.ServiceStart();  // opens the log and the archive list
    main_thread_ = std::thread([this] { env_.loop.Run(); });
  }
  ~TRound() {
    env_.loop.Quit();
    main_thread_.join();
    service_.reset();
    controller_.ServiceStop();
  }
  TRound(const TRound&) = delete;
  TRound& operator=(const TRound&) = delete;

  // Starts the service with the server killed when the run first reaches `point`; its
  // ticks come every `tick`.
  void StartService(const std::string& point, std::chrono::milliseconds tick) {
    service_ = std::make_unique<TKevrinArcGenService>(*env_.context);
    TArchiveRunHost host;
    host.fault_point = [this, point](std::string_view reached) {
      if (reached != point || fired_.exchange(true)) return;
      server_.Stop(SIGKILL);
      stopped_ = true;
    };
    service_->SetRunHostForTests(std::move(host));
    service_->MarkStopRequested(false);
    service_->MarkPauseHeld(false);
    service_->ServiceStart();
    service_->Timer().SetInterval(static_cast<uint32_t>(tick.count()));
  }
  void StopService() {
    service_->MarkStopRequested(true);
    service_->ServiceStop();
    WaitFor([&] { return !service_->Running(); }, std::chrono::seconds(60));
  }

  bool ServerStopped() const { return stopped_; }
  bool TimerEnabled() { return service_->Timer().Enabled(); }
  std::string Log() { return env_.Log(); }
  std::string Archives() { return env_.home.Path() + "Archives/"; }
  const std::string& Home() { return env_.home.Path(); }
  const std::set<long long>& Logged() const { return logged_; }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The change log now, through the server when it runs, else with the embedded engine
  // (no process holds the file then).
  std::set<long long> LogIdsNow() {
    std::unique_ptr<TDM> dm =
        OpenOrThrow(server_.Running() ? server_.Settings(env_.db.Folder()) : env_.db.Settings());
    return testkit::ChangeLogIds(*dm);
  }

 private:
  TPrivateFirebird& server_;
  testkit::TTestServiceContext env_;
  TKevrinControllerService controller_{*env_.context};
  std::unique_ptr<TKevrinArcGenService> service_;
  std::thread main_thread_;
  std::atomic<bool> fired_{false};
  std::atomic<bool> stopped_{false};
  std::set<long long> logged_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST(ArchiveDbRestartDrill,
     ServerStoppedDuringARunFailsItCleanlyAndTheServiceRecoversLosingNothing) {
  if (!TPrivateFirebird::Available()) GTEST_SKIP() << "the Firebird server is not installed";
  TPrivateFirebird server;
  // During the export, before packing, after packing before the flush, after the flush
  // before the change-log delete, before the counter's advance, before the commit.
  const char* const points[] = {"export PATIENT", "archiver", "sync",
                                "delete",         "counter",  "commit"};
  constexpr const char* kRunFailed = "[TArchiveGenerator] Грешка : ";
  constexpr const char* kRunDone = "[TArchiveGenerator] Процесът приключи!";
  for (const char* point : points) {
    SCOPED_TRACE(std::string("server killed at ") + point);
    if (!server.Running()) server.Start();
    TRound round(server);
    round.StartService(point, std::chrono::milliseconds(300));

    // The run fails with its reason logged, and the ticks that follow start runs that fail
    // at their start while the server is away: the service goes on ticking.
    ASSERT_TRUE(WaitFor([&] { return round.ServerStopped(); }, std::chrono::seconds(30)))
        << round.Log();
    ASSERT_TRUE(
        WaitFor([&] { return Count(round.Log(), kRunFailed) >= 3; }, std::chrono::seconds(30)))
        << round.Log();
    EXPECT_EQ(Count(round.Log(), kRunDone), 0u) << round.Log();
    EXPECT_TRUE(round.TimerEnabled());
    const std::vector<std::string> reports = round.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().rfind("Грешка при свързване с базата данни: ", 0), 0u)
        << reports.back();

    // Meanwhile every entry is somewhere a later run or the packet sender finds it (the
    // file is free while the server is down: the engine of this process reads it).
    {
      std::multiset<long long> found = testkit::ChangeLogIdsInArchives(round.Archives(), ".rar");
      for (long long id : round.LogIdsNow()) found.insert(id);
      for (long long id : IdsInLeftovers(round.Home())) found.insert(id);
      for (long long id : round.Logged()) EXPECT_GE(found.count(id), 1u) << "entry " << id;
    }

    // Back again: a run of the service's own packs the entries, and the change log is empty.
    server.Start();
    ASSERT_TRUE(
        WaitFor([&] { return Count(round.Log(), kRunDone) >= 1; }, std::chrono::seconds(30)))
        << round.Log();
    round.StopService();
    EXPECT_TRUE(round.LogIdsNow().empty());
    EXPECT_TRUE(IdsInLeftovers(round.Home()).empty());
    const std::multiset<long long> pending =
        testkit::ChangeLogIdsInArchives(round.Archives(), "xml2.rar");
    EXPECT_EQ(std::set<long long>(pending.begin(), pending.end()), round.Logged());
    EXPECT_EQ(pending.size(), round.Logged().size()) << "no entry twice in the packet";
    EXPECT_TRUE(ListFolder(round.Archives(), "*.tmp", false, true).empty());
  }
}

}  // namespace
}  // namespace kevrin
