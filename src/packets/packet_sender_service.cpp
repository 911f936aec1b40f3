#include "packets/packet_sender_service.h"

#include "platform/tick_guard.h"
#include "runtime/log.h"
#include "runtime/service_start.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

constexpr const char* kBlockedMessage = "Първи тип репликация е блокиран!";

uint32_t PacketInterval() {
  return TimerIntervalMs(int64_t{Settings()->Values()->PacketSendPeriodInMins} * 60 * 1000);
}

}  // namespace

TKevrinPacketSenderService::TKevrinPacketSenderService(TMessageLoop& loop)
    : TService("KevrinPacketSenderService", "Kevrin PacketSenderService",
               "TKevrinPacketSenderService", kCreate | kStart | kDestroy),
      tmrPacketSender(
          loop, [this] { tmrPacketSenderTimer(); }, 60000, false) {}

TKevrinPacketSenderService::~TKevrinPacketSenderService() = default;

void TKevrinPacketSenderService::ServiceCreate() {
  tmrPacketSender.SetInterval(PacketInterval());
  PendingNumbers = std::make_unique<std::vector<std::string>>();
  SentNumbers = std::make_unique<std::vector<std::string>>();
}

void TKevrinPacketSenderService::ServiceStart() {
  Busy = false;
  Settings()->ReloadSettings();
  tmrPacketSender.SetInterval(PacketInterval());
  if (Settings()->Values()->BlockStandardReplType) {
    WriteLog(ClassName(), kBlockedMessage);
    tmrPacketSender.SetEnabled(false);
    return;
  }
  CanRun_ = RunDatabaseStartCheck(ClassName());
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
