#include "sync/nom_sync_service.h"

#include <string>

#include "platform/tick_guard.h"
#include "runtime/log.h"
#include "runtime/service_start.h"
#include "runtime/settings.h"
#include "sync/request_sender.h"
#include "sync/sync_environment.h"

namespace kevrin {
namespace {

uint32_t NomSyncInterval() {
  return TimerIntervalMs(Settings()->Values()->NomSyncCheckPeriodInMiliS);
}

}  // namespace

TKevrinNomSyncService::TKevrinNomSyncService(TMessageLoop& loop)
    : TService("KevrinNomSyncService", "Kevrin NomSyncService", "TKevrinNomSyncService",
               kCreate | kStart | kStop),
      tmrNomSyncCheck(
          loop, [this] { tmrNomSyncCheckTimer(); }, 60000, false) {}

TKevrinNomSyncService::~TKevrinNomSyncService() = default;

void TKevrinNomSyncService::ServiceCreate() {
  tmrNomSyncCheck.SetInterval(NomSyncInterval());
}

void TKevrinNomSyncService::ServiceStart() {
  Settings()->ReloadSettings();
  const char* mode = Settings()->Values()->UseDebugMode ? "debug" : "normal";
  WriteLog(ClassName(), std::string("Starting in ") + mode + " mode.");
  CanRun_ = RunDatabaseStartCheck(ClassName());
  tmrNomSyncCheck.SetInterval(NomSyncInterval());
  tmrNomSyncCheck.SetEnabled(true);
}

void TKevrinNomSyncService::ServiceStop() {
  tmrNomSyncCheck.SetEnabled(false);
}

void TKevrinNomSyncService::tmrNomSyncCheckTimer() {
  if (!CanRun_) return;
  tmrNomSyncCheck.SetEnabled(false);
  TTickReenable reenable(*this, tmrNomSyncCheck);
  uint32_t interval = NomSyncInterval();
  if (tmrNomSyncCheck.Interval() != interval) tmrNomSyncCheck.SetInterval(interval);
  if (!StopRequested()) SendPendingRequests();
}

void TKevrinNomSyncService::SendPendingRequests() {
  TNomSyncEnvironment env;
  env.settings = *Settings()->Values();
  env.sender = ClassName();
  env.stop_requested = [this] { return StopRequested(); };
  const int32_t interval = kevrin::SendPendingRequests(env);
  // The server's next-check interval holds for the next tick only: every tick starts by
  // restoring the setting.
  if (interval > 0) tmrNomSyncCheck.SetInterval(TimerIntervalMs(interval));
}

}  // namespace kevrin
