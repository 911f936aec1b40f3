#include "packets/packet_sender_service.h"

#include "database/start_check.h"
#include "platform/tick_guard.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

constexpr const char* kBlockedMessage = "Първи тип репликация е блокиран!";

uint32_t PacketInterval(const TOptions& settings) {
  return TimerIntervalMs(int64_t{settings.Values()->PacketSendPeriodInMins} * 60 * 1000);
}

}  // namespace

TKevrinPacketSenderService::TKevrinPacketSenderService(const TServiceContext& context)
    : TService("KevrinPacketSenderService", "Kevrin PacketSenderService",
               "TKevrinPacketSenderService", kCreate | kStart | kDestroy),
      context_(context),
      tmrPacketSender(
          context.loop, [this] { tmrPacketSenderTimer(); }, 60000, false) {}

TKevrinPacketSenderService::~TKevrinPacketSenderService() = default;

void TKevrinPacketSenderService::ServiceCreate() {
  tmrPacketSender.SetInterval(PacketInterval(context_.settings));
  PendingNumbers = std::make_unique<std::vector<std::string>>();
  SentNumbers = std::make_unique<std::vector<std::string>>();
}

void TKevrinPacketSenderService::ServiceStart() {
  Busy = false;
  context_.settings.ReloadSettings();
  tmrPacketSender.SetInterval(PacketInterval(context_.settings));
  if (context_.settings.Values()->BlockStandardReplType) {
    WriteLog(ClassName(), kBlockedMessage);
    tmrPacketSender.SetEnabled(false);
    return;
  }
  CanRun_ = CheckDatabaseAtStart(context_, ClassName());
  tmrPacketSender.SetEnabled(true);
}

void TKevrinPacketSenderService::ServiceDestroy() {
  PendingNumbers.reset();
  SentNumbers.reset();
}

void TKevrinPacketSenderService::tmrPacketSenderTimer() {
  tmrPacketSender.SetEnabled(false);
  TTickReenable reenable(*this, tmrPacketSender);
  if (CanRun_ && !StopRequested()) SendPendingArchives();
}

void TKevrinPacketSenderService::SendPendingArchives() {
  // The upload of the archives waiting in the controller's list runs here once the
  // FTP and data-channel clients exist.
}

}  // namespace kevrin
