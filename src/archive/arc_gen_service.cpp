#include "archive/arc_gen_service.h"

#include "database/start_check.h"
#include "platform/tick_guard.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

constexpr const char* kBlockedMessage = "Първи тип репликация е блокиран!";

uint32_t ArchiveInterval(const TSettingsValues& values) {
  return TimerIntervalMs(int64_t{values.ArchiveCreationPeriodInMins} * 60 * 1000);
}

}  // namespace

TKevrinArcGenService::TKevrinArcGenService(const TServiceContext& context)
    : TService("KevrinArcGenService", "Kevrin ArcGenService", "TKevrinArcGenService",
               kCreate | kStart | kStop | kPause | kContinue | kShutdown | kDestroy),
      context_(context),
      tmrArchiveGenerator(
          context.loop, [this] { tmrArchiveGeneratorTimer(); }, 60000, false) {}

TKevrinArcGenService::~TKevrinArcGenService() = default;

void TKevrinArcGenService::ServiceCreate() {
  tmrArchiveGenerator.SetInterval(ArchiveInterval(*context_.settings.Values()));
}

void TKevrinArcGenService::ServiceStart() {
  context_.settings.ReloadSettings();
  if (context_.settings.Values()->BlockStandardReplType) {
    WriteLog(ClassName(), kBlockedMessage);
    tmrArchiveGenerator.SetEnabled(false);
  }
  CanRun_ = CheckDatabaseAtStart(context_, ClassName());
  // A blocked service keeps ticking; its ticks start nothing.
  tmrArchiveGenerator.SetInterval(ArchiveInterval(*context_.settings.Values()));
  tmrArchiveGenerator.SetEnabled(true);
}

void TKevrinArcGenService::ServiceStop() {
  tmrArchiveGenerator.SetEnabled(false);
  StopArchiveRun();
}

void TKevrinArcGenService::ServiceShutdown() {
  tmrArchiveGenerator.SetEnabled(false);
  StopArchiveRun();
}

bool TKevrinArcGenService::ServicePause() {
  tmrArchiveGenerator.SetEnabled(false);
  return true;
}

bool TKevrinArcGenService::ServiceContinue() {
  tmrArchiveGenerator.SetEnabled(true);
  return tmrArchiveGenerator.Enabled();
}

void TKevrinArcGenService::ServiceDestroy() {
  tmrArchiveGenerator.SetEnabled(false);
  StopArchiveRun();
}

void TKevrinArcGenService::tmrArchiveGeneratorTimer() {
  tmrArchiveGenerator.SetEnabled(false);
  TTickReenable reenable(*this, tmrArchiveGenerator);
  if (CanRun_ && !StopRequested()) StartArchiveRun();
}

void TKevrinArcGenService::StartArchiveRun() {
  if (context_.settings.Values()->BlockStandardReplType) return;
  // The archive run itself is started here once the generator exists.
}

void TKevrinArcGenService::StopArchiveRun() {}

}  // namespace kevrin
