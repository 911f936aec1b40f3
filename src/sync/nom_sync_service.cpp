/*
 * Runs the catalogue synchronisation as a timer-driven service. Create and start set the timer
 * from the settings, start also records whether the database check passed, and a tick does nothing
 * unless it did. A working tick builds an environment of settings and callbacks, hands it to the
 * pass in the request sender, and lets the pass report back through those callbacks into the
 * service's status figures. The interval the pass returns may change the delay before the next
 * tick.
 */
#include "sync/nom_sync_service.h"

#include <string>

#include "database/start_check.h"
#include "platform/status_figures.h"
#include "platform/tick_guard.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "sync/request_sender.h"
#include "sync/sync_environment.h"

namespace kevrin {
namespace {

uint32_t NomSyncInterval(const TOptions& settings) {
  return TimerIntervalMs(settings.Values()->NomSyncCheckPeriodInMiliS);
}

}  // namespace

TKevrinNomSyncService::TKevrinNomSyncService(const TServiceContext& context)
    : TService("KevrinNomSyncService", "Kevrin NomSyncService", "TKevrinNomSyncService",
               kCreate | kStart | kStop),
      context_(context),
      tmrNomSyncCheck(
          context.loop, [this] { tmrNomSyncCheckTimer(); }, 60000, false) {}

TKevrinNomSyncService::~TKevrinNomSyncService() = default;

void TKevrinNomSyncService::ServiceCreate() {
  tmrNomSyncCheck.SetInterval(NomSyncInterval(context_.settings));
  Status().SetFigure(status_figures::kPendingRequests, TFigureValue::Text("unknown"));
  Status().SetFigure(status_figures::kLastExchange, TFigureValue::Text("never"));
}

void TKevrinNomSyncService::ServiceStart() {
  context_.settings.ReloadSettings();
  const char* mode = context_.settings.Values()->UseDebugMode ? "debug" : "normal";
  WriteLog(ClassName(), std::string("Starting in ") + mode + " mode.");
  can_run_ = CheckDatabaseAtStart(context_, ClassName());
  // Set again because the reload above may have changed the period since ServiceCreate.
  tmrNomSyncCheck.SetInterval(NomSyncInterval(context_.settings));
  tmrNomSyncCheck.SetEnabled(true);
}

void TKevrinNomSyncService::ServiceStop() {
  tmrNomSyncCheck.SetEnabled(false);
}

void TKevrinNomSyncService::tmrNomSyncCheckTimer() {
  if (!can_run_) return;
  // Off while the tick works, so a pass longer than the interval is not overlapped by another
  // tick.
  tmrNomSyncCheck.SetEnabled(false);
  TTickReenable reenable(*this, tmrNomSyncCheck);
  uint32_t interval = NomSyncInterval(context_.settings);
  if (tmrNomSyncCheck.Interval() != interval) tmrNomSyncCheck.SetInterval(interval);
  if (!StopRequested()) SendPendingRequests();
}

void TKevrinNomSyncService::SendPendingRequests() {
  TNomSyncEnvironment env;
  // A copy, so the whole pass works with one set of values.
  env.settings = *context_.settings.Values();
  env.sender = ClassName();
  env.open_data_module = [this](const TSettingsValues& settings) {
    std::unique_ptr<TDM> dm = context_.open_data_module(settings);
    if (dm) dm->SetLockObserver([this](int32_t number, bool taken) { LockSeen(number, taken); });
    return dm;
  };
  env.stop_requested = [this] { return StopRequested(); };
  // Runs after each request sent and each refresh; a failure leaves the time of the last good
  // exchange standing.
  env.exchange_ended = [this](const TResult& exchange) {
    if (exchange.ok) {
      Status().SetFigure(status_figures::kLastExchange,
                         TFigureValue::Time(TServiceStatus::TClock::now()));
    } else {
      Status().MarkError(exchange.error);
    }
  };
  env.pass_ended = [this](int64_t pending) {
    Status().SetFigure(status_figures::kPendingRequests, TFigureValue::Number(pending));
  };
  // The qualifier is needed: the member of the same name hides the free function. If the pass
  // raises, the interval set at the start of the tick stays.
  const int32_t interval = kevrin::SendPendingRequests(env);
  // The server's next-check interval holds for the next tick only: every tick starts by
  // restoring the setting.
  if (interval > 0) tmrNomSyncCheck.SetInterval(TimerIntervalMs(interval));
}

void TKevrinNomSyncService::LockSeen(int32_t number, bool taken) {
  if (taken) {
    // Keeps the first time: lock 16 seen taken at 10:00 and again at 10:05 still shows 10:00.
    locks_taken_since_.try_emplace(number, TServiceStatus::TClock::now());
  } else if (locks_taken_since_.erase(number) == 0) {
    // The lock was obtained without having been seen taken, so the figure has not changed.
    return;
  }
  std::string text;
  for (const auto& [lock, since] : locks_taken_since_) {
    if (!text.empty()) text += "; ";
    text += "resource lock " + std::to_string(lock) + " taken since " + FormatStatusTime(since);
  }
  // A list for people only: no metric reads it.
  Status().SetFigure(status_figures::kResourceLocks,
                     TFigureValue::Text(text.empty() ? "none taken" : text));
}

}  // namespace kevrin
