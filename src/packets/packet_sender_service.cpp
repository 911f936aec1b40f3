#include "packets/packet_sender_service.h"

#include "controller/controller_service.h"
#include "packets/pending_archives.h"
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
               "TKevrinPacketSenderService", kCreate | kStart | kStop | kDestroy),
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

void TKevrinPacketSenderService::ServiceStop() {
  tmrPacketSender.SetEnabled(false);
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
  if (Busy.exchange(true)) return;
  struct TBusyReset {
    std::atomic<bool>& busy;
    ~TBusyReset() { busy = false; }
  } busy_reset{Busy};

  if (!PendingNumbers || !SentNumbers) return;
  PendingNumbers->clear();
  SentNumbers->clear();
  const TOptions* options = Settings();
  TKevrinControllerService* controller = ControllerService();
  if (options == nullptr || controller == nullptr) return;
  const std::shared_ptr<const TSettingsValues> settings = options->Values();
  {
    TArchiveNumbersLock numbers = controller->LockArchiveNumbers();
    if (!numbers || numbers->empty()) return;
    for (int32_t number : *numbers) PendingNumbers->push_back(std::to_string(number));
    numbers->clear();
  }
  // The numbers taken out go back unless sent, also when the uploads end in an error.
  try {
    UploadPendingArchives(*settings);
  } catch (const std::exception& e) {
    WriteDebugLog(ClassName(), std::string("Check Unsend Exception: ") + e.what());
  }
  try {
    RequeueUnsentArchives();
  } catch (const std::exception& e) {
    WriteDebugLog(ClassName(), std::string("Check Unsend Exception: ") + e.what());
  }
}

void TKevrinPacketSenderService::UploadPendingArchives(const TSettingsValues& settings) {
  kevrin::UploadPendingArchives(settings, ClassName(), *PendingNumbers, *SentNumbers);
}

void TKevrinPacketSenderService::RequeueUnsentArchives() {
  TKevrinControllerService* controller = ControllerService();
  if (controller == nullptr) return;
  TArchiveNumbersLock numbers = controller->LockArchiveNumbers();
  // A controller stopped meanwhile has no list: its next start finds the archives again.
  if (!numbers) return;
  kevrin::RequeueUnsentArchives(ClassName(), *PendingNumbers, *SentNumbers, *numbers);
}

}  // namespace kevrin
