// The start, stop and tick skeletons of the three timed services.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "archive/arc_gen_service.h"
#include "base/errors.h"
#include "controller/controller_service.h"
#include "database/data_module.h"
#include "packets/packet_sender_service.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/settings.h"
#include "support/service_context.h"
#include "sync/nom_sync_service.h"

namespace kevrin {
namespace {

const std::string kBlocked = "Първи тип репликация е блокиран!";
const std::string kTooOld =
    "Версията на базата данни е твърде стара! Минималната задължителна версия е 2.3.32.0.";

class ServiceSkeletonTest : public ::testing::Test {
 protected:
  // Rewrites the INI (section Main, after the lines that point at the test database),
  // reloads the settings and starts the controller, which opens the log.
  void Configure(const std::string& main_keys) {
    env_.Configure(main_keys);
    if (!ServiceLog().IsOpen()) controller_.ServiceStart();
  }

  bool Logged(const std::string& sender, const std::string& message) {
    return env_.Log().find(" [" + sender + "] " + message + "\r\n") != std::string::npos;
  }
  size_t LogLines() {
    std::string log = env_.Log();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // The database checks of the service starts (the controller's start counts one).
  int Checks() const { return env_.opened - 1; }

  testkit::TTestServiceContext env_;
  const TServiceContext& context_ = *env_.context;
  TKevrinControllerService controller_{context_};
};

TEST_F(ServiceSkeletonTest, NamesAndHandlersFollowTheServiceTable) {
  TKevrinArcGenService arc_gen(context_);
  TKevrinNomSyncService nom_sync(context_);
  TKevrinPacketSenderService packet_sender(context_);
  struct TCase {
    const TService* service;
    const char* name;
    const char* display;
    const char* class_name;
    unsigned handlers;
  };
  using S = TService;
  const TCase cases[] = {
      {&controller_, "KevrinControllerService", "Kevrin ControllerService",
       "TKevrinControllerService", S::kCreate | S::kStart | S::kStop},
      {&arc_gen, "KevrinArcGenService", "Kevrin ArcGenService", "TKevrinArcGenService",
       S::kCreate | S::kStart | S::kStop | S::kPause | S::kContinue | S::kShutdown | S::kDestroy},
      {&nom_sync, "KevrinNomSyncService", "Kevrin NomSyncService", "TKevrinNomSyncService",
       S::kCreate | S::kStart | S::kStop},
      {&packet_sender, "KevrinPacketSenderService", "Kevrin PacketSenderService",
       "TKevrinPacketSenderService", S::kCreate | S::kStart | S::kStop | S::kDestroy},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(c.service->Name(), c.name);
    EXPECT_EQ(c.service->DisplayName(), c.display);
    EXPECT_EQ(c.service->ClassName(), c.class_name);
    for (unsigned bit = 1; bit <= S::kDestroy; bit <<= 1) {
      EXPECT_EQ(c.service->HasHandler(static_cast<S::THandler>(bit)), (c.handlers & bit) != 0)
          << c.name << " handler bit " << bit;
    }
  }
  // Design state: timers disabled with 60000 ms until ServiceCreate sets them.
  EXPECT_FALSE(arc_gen.Timer().Enabled());
  EXPECT_EQ(arc_gen.Timer().Interval(), 60000u);
  EXPECT_EQ(packet_sender.Timer().Interval(), 60000u);
  EXPECT_FALSE(nom_sync.Timer().Enabled());
}

TEST_F(ServiceSkeletonTest, DefaultSettingsBlockArchivesAndPacketsButTheArchiveTimerRuns) {
  Configure("");
  TKevrinArcGenService arc_gen(context_);
  TKevrinNomSyncService nom_sync(context_);
  TKevrinPacketSenderService packet_sender(context_);
  arc_gen.ServiceCreate();
  nom_sync.ServiceCreate();
  packet_sender.ServiceCreate();
  EXPECT_EQ(arc_gen.Timer().Interval(), 600000u);
  EXPECT_EQ(nom_sync.Timer().Interval(), 120000u);
  EXPECT_EQ(packet_sender.Timer().Interval(), 600000u);

  arc_gen.ServiceStart();
  nom_sync.ServiceStart();
  packet_sender.ServiceStart();

  EXPECT_TRUE(Logged("TKevrinArcGenService", kBlocked));
  EXPECT_TRUE(arc_gen.Timer().Enabled());
  EXPECT_TRUE(arc_gen.CanRun());
  EXPECT_TRUE(Logged("TKevrinNomSyncService", "Starting in normal mode."));
  EXPECT_TRUE(nom_sync.Timer().Enabled());
  EXPECT_TRUE(nom_sync.CanRun());
  EXPECT_TRUE(Logged("TKevrinPacketSenderService", kBlocked));
  EXPECT_FALSE(packet_sender.Timer().Enabled());
  EXPECT_FALSE(packet_sender.CanRun());
  // The blocked packet sender ends its start before the database check.
  EXPECT_EQ(Checks(), 2);
  EXPECT_EQ(LogLines(), 3u);
}

TEST_F(ServiceSkeletonTest, UnblockedStartsTakeTheirIntervalsFromTheSettings) {
  Configure(
      "BlockStandardReplType=0\r\nUseDebugMode=1\r\nArchiveCreationPeriodInMins=3\r\n"
      "PacketSendPeriodInMins=4\r\nNomSyncCheckPeriodInMiliS=1500\r\n");
  TKevrinArcGenService arc_gen(context_);
  TKevrinNomSyncService nom_sync(context_);
  TKevrinPacketSenderService packet_sender(context_);
  for (TService* service : std::initializer_list<TService*>{&arc_gen, &nom_sync, &packet_sender}) {
    service->ServiceCreate();
    service->ServiceStart();
  }
  EXPECT_EQ(arc_gen.Timer().Interval(), 180000u);
  EXPECT_EQ(packet_sender.Timer().Interval(), 240000u);
  EXPECT_EQ(nom_sync.Timer().Interval(), 1500u);
  EXPECT_TRUE(packet_sender.Timer().Enabled());
  EXPECT_TRUE(packet_sender.CanRun());
  EXPECT_TRUE(Logged("TKevrinNomSyncService", "Starting in debug mode."));
  EXPECT_FALSE(Logged("TKevrinArcGenService", kBlocked));
  // The archive generator's start also names or clears what a killed run left: a module more.
  EXPECT_EQ(Checks(), 4);
}

TEST_F(ServiceSkeletonTest, TooOldDatabaseIsLoggedOnceAndTheServiceRunsIdle) {
  env_.SetDatabaseVersion("2, 3, 31, 0");
  Configure("BlockStandardReplType=0\r\n");
  TKevrinNomSyncService nom_sync(context_);
  TKevrinPacketSenderService packet_sender(context_);
  nom_sync.ServiceCreate();
  packet_sender.ServiceCreate();
  nom_sync.ServiceStart();
  packet_sender.ServiceStart();
  EXPECT_FALSE(nom_sync.CanRun());
  EXPECT_TRUE(nom_sync.Timer().Enabled());
  EXPECT_TRUE(Logged("TKevrinNomSyncService", kTooOld));
  EXPECT_TRUE(Logged("TKevrinPacketSenderService", kTooOld));

  // With CanRun false the sync tick does nothing at all, not even touch the timer.
  nom_sync.Timer().SetInterval(5);
  nom_sync.tmrNomSyncCheckTimer();
  EXPECT_TRUE(nom_sync.Timer().Enabled());
  EXPECT_EQ(nom_sync.Timer().Interval(), 5u);
}

TEST_F(ServiceSkeletonTest, ACheckThatThrowsMakesTheStartFail) {
  Configure("BlockStandardReplType=0\r\n");
  env_.open = [](const TSettingsValues&) -> std::unique_ptr<TDM> {
    throw Exception("Unable to complete network request");
  };
  TKevrinNomSyncService nom_sync(context_);
  nom_sync.ServiceCreate();
  EXPECT_THROW(nom_sync.ServiceStart(), Exception);
  EXPECT_FALSE(nom_sync.Timer().Enabled());
}

TEST_F(ServiceSkeletonTest, TheRegisteredCheckReadsTheVersionOfARealDatabase) {
  struct TCase {
    const char* version[4];  // VER_MAJOR, VER_MINOR, VER_RELEASE, VER_BUILD
    bool can_run;
  };
  const TCase cases[] = {
      {{"2", "3", "32", "0"}, true},  {{"2", "4", "0", "0"}, true},
      {{"3", "0", "0", "0"}, true},   {{"2", "3", "31", "99"}, false},
      {{"2", "2", "40", "0"}, false}, {{"NULL", "NULL", "NULL", "NULL"}, false},
  };
  for (const TCase& c : cases) {
    std::string version =
        std::string(c.version[0]) + "." + c.version[1] + "." + c.version[2] + "." + c.version[3];
    SCOPED_TRACE(version);
    env_.SetDatabaseVersion(std::string(c.version[0]) + ", " + c.version[1] + ", " + c.version[2] +
                            ", " + c.version[3]);
    if (ServiceLog().IsOpen()) controller_.ServiceStop();
    ::unlink(ServiceLog().LogFileName(std::chrono::system_clock::now()).c_str());
    Configure("BlockStandardReplType=0\r\n");
    TKevrinArcGenService arc_gen(context_);
    TKevrinNomSyncService nom_sync(context_);
    TKevrinPacketSenderService packet_sender(context_);
    for (TService* service :
         std::initializer_list<TService*>{&arc_gen, &nom_sync, &packet_sender}) {
      service->ServiceCreate();
      service->ServiceStart();
    }
    EXPECT_EQ(arc_gen.CanRun(), c.can_run);
    EXPECT_EQ(nom_sync.CanRun(), c.can_run);
    EXPECT_EQ(packet_sender.CanRun(), c.can_run);
    for (const char* sender : {"TKevrinControllerService", "TKevrinArcGenService",
                               "TKevrinNomSyncService", "TKevrinPacketSenderService"}) {
      EXPECT_EQ(Logged(sender, kTooOld), !c.can_run) << sender;
    }
    // Each service logs it once, and the timers run in either case.
    EXPECT_EQ(LogLines(), c.can_run ? 1u : 5u);
    EXPECT_TRUE(arc_gen.Timer().Enabled());
    EXPECT_TRUE(nom_sync.Timer().Enabled());
    EXPECT_TRUE(packet_sender.Timer().Enabled());
  }
}

TEST_F(ServiceSkeletonTest, AnUnreachableDatabaseIsReportedAndFailsTheStart) {
  Configure("BlockStandardReplType=0\r\n");
  // The INI's later DataBaseFolder line is not read (the first one counts): move the file.
  std::filesystem::rename(env_.db.Path(), env_.db.Folder() + "away.gdb");
  TKevrinNomSyncService nom_sync(context_);
  nom_sync.ServiceCreate();
  EXPECT_THROW(nom_sync.ServiceStart(), EDatabaseError);
  EXPECT_FALSE(nom_sync.CanRun());
  EXPECT_FALSE(nom_sync.Timer().Enabled());
  // The creation's own report, once; the second connection attempt's error ended the start.
  const std::vector<std::string> reported = env_.Reported();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].rfind("Грешка при свързване с базата данни: " + env_.db.Path() + " !\r", 0),
            0u)
      << reported[0];
  EXPECT_FALSE(Logged("TKevrinNomSyncService", kTooOld));
}

TEST_F(ServiceSkeletonTest, TicksEnableTheTimerAgainUnlessTheServiceWasStopped) {
  Configure("BlockStandardReplType=0\r\nNomSyncCheckPeriodInMiliS=1500\r\n");
  TKevrinArcGenService arc_gen(context_);
  TKevrinNomSyncService nom_sync(context_);
  TKevrinPacketSenderService packet_sender(context_);
  for (TService* service : std::initializer_list<TService*>{&arc_gen, &nom_sync, &packet_sender}) {
    service->ServiceCreate();
    service->MarkStopRequested(false);  // what the host does before a start
    service->ServiceStart();
  }

  // A tick while running: the timer is on again afterwards; the sync tick also puts the
  // interval back to the setting.
  nom_sync.Timer().SetInterval(5);
  arc_gen.tmrArchiveGeneratorTimer();
  // The sync's pass finds no NOM_UPDATE_REQUEST in the bare fixture database and raises
  // (to the host's report): its timer comes back all the same.
  EXPECT_ANY_THROW(nom_sync.tmrNomSyncCheckTimer());
  packet_sender.tmrPacketSenderTimer();
  EXPECT_TRUE(arc_gen.Timer().Enabled());
  EXPECT_TRUE(nom_sync.Timer().Enabled());
  EXPECT_EQ(nom_sync.Timer().Interval(), 1500u);
  EXPECT_TRUE(packet_sender.Timer().Enabled());

  // Stopped: the stops disable the timers, and they stay off after the tick.
  for (TService* service : std::initializer_list<TService*>{&arc_gen, &nom_sync, &packet_sender}) {
    service->MarkStopRequested(true);
    if (service->HasHandler(TService::kStop)) service->ServiceStop();
  }
  EXPECT_FALSE(arc_gen.Timer().Enabled());
  EXPECT_FALSE(nom_sync.Timer().Enabled());
  EXPECT_FALSE(packet_sender.Timer().Enabled());
  arc_gen.tmrArchiveGeneratorTimer();
  nom_sync.tmrNomSyncCheckTimer();
  packet_sender.tmrPacketSenderTimer();
  EXPECT_FALSE(arc_gen.Timer().Enabled());
  EXPECT_FALSE(nom_sync.Timer().Enabled());
  EXPECT_FALSE(packet_sender.Timer().Enabled());
}

TEST_F(ServiceSkeletonTest, ArchiveGeneratorPauseAndContinueToggleTheTimer) {
  Configure("");
  TKevrinArcGenService arc_gen(context_);
  arc_gen.ServiceCreate();
  arc_gen.ServiceStart();
  EXPECT_TRUE(arc_gen.ServicePause());
  EXPECT_FALSE(arc_gen.Timer().Enabled());
  EXPECT_TRUE(arc_gen.ServiceContinue());
  EXPECT_TRUE(arc_gen.Timer().Enabled());
  arc_gen.ServiceShutdown();
  EXPECT_FALSE(arc_gen.Timer().Enabled());
  arc_gen.ServiceContinue();
  arc_gen.ServiceDestroy();
  EXPECT_FALSE(arc_gen.Timer().Enabled());
}

}  // namespace
}  // namespace kevrin
