/*
 * Uploads the waiting archives in rounds driven by a timer. A round empties the controller's list
 * of archive numbers into the service's own strings, uploads with the list unlocked, then locks it
 * again to give back what was not sent. The round's lists exist only between ServiceCreate and
 * ServiceDestroy, and a start enables the timer only when the replication type is not blocked.
 */
#include "packets/packet_sender_service.h"

#include "database/start_check.h"
#include "packets/pending_archives.h"
#include "platform/status_figures.h"
#include "platform/tick_guard.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

constexpr const char* kBlockedMessage = "Първи тип репликация е блокиран!";

// The product is computed in 64 bits: 5 minutes give 300000 ms, but 35792 minutes give 2147520000
// ms, more than a signed 32-bit integer holds.
uint32_t PacketInterval(const TOptions& settings) {
  return TimerIntervalMs(int64_t{settings.Values()->PacketSendPeriodInMins} * 60 * 1000);
}

}  // namespace

// The context is kept by reference, so it must outlive the service.
TKevrinPacketSenderService::TKevrinPacketSenderService(const TServiceContext& context)
    : TService("KevrinPacketSenderService", "Kevrin PacketSenderService",
               "TKevrinPacketSenderService", kCreate | kStart | kStop | kDestroy),
      context_(context),
      tmrPacketSender(
          context.loop, [this] { tmrPacketSenderTimer(); }, 60000, false) {}

TKevrinPacketSenderService::~TKevrinPacketSenderService() = default;

void TKevrinPacketSenderService::ServiceCreate() {
  tmrPacketSender.SetInterval(PacketInterval(context_.settings));
  PendingNumbers = std::make_unique<std::vector<std::string>>();
  SentNumbers = std::make_unique<std::vector<std::string>>();
  Status().SetFigure(status_figures::kArchivesWaiting, TFigureValue::Number(0));
  Status().SetFigure(status_figures::kLastUpload, TFigureValue::Text("none"));
}

void TKevrinPacketSenderService::ServiceStart() {
  Busy = false;
  context_.settings.ReloadSettings();
  tmrPacketSender.SetInterval(PacketInterval(context_.settings));
  // A blocked replication type is no failed start: the service runs without ticks until a later
  // start finds the setting cleared.
  if (context_.settings.Values()->BlockStandardReplType) {
    WriteLog(ClassName(), kBlockedMessage);
    tmrPacketSender.SetEnabled(false);
    return;
  }
  // A failed check does not keep the timer off: the ticks go on and send nothing until another
  // start sets can_run_ again.
  can_run_ = CheckDatabaseAtStart(context_, ClassName());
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
  if (can_run_ && !StopRequested()) SendPendingArchives();
}

void TKevrinPacketSenderService::SendPendingArchives() {
  // The exchange tests and claims the flag in one step, so of two simultaneous callers one goes
  // on. TBusyReset frees it on every way out below, early returns included.
  if (Busy.exchange(true)) return;
  struct TBusyReset {
    std::atomic<bool>& busy;
    ~TBusyReset() { busy = false; }
  } busy_reset{Busy};

  if (!PendingNumbers || !SentNumbers) return;
  PendingNumbers->clear();
  SentNumbers->clear();
  SkippedNumbers.clear();
  // Holding the pointer keeps one set of values alive for the whole round, even if the settings
  // are reloaded meanwhile.
  const std::shared_ptr<const TSettingsValues> settings = context_.settings.Values();
  {
    // The lock ends with this block, so a slow upload does not keep others from the list.
    TArchiveNumbersLock numbers = context_.archive_numbers.LockArchiveNumbers();
    // No list while the controller is not running: nothing to do.
    Status().SetFigure(status_figures::kArchivesWaiting,
                       TFigureValue::Number(numbers ? static_cast<int64_t>(numbers->size()) : 0));
    if (!numbers || numbers->empty()) return;
    for (int32_t number : numbers.TakeAll()) PendingNumbers->push_back(std::to_string(number));
  }
  // The numbers taken out go back unless sent, also when the uploads end in an error.
  try {
    UploadPendingArchives(*settings);
  } catch (const std::exception& e) {
    WriteDebugLog(ClassName(), std::string("Check Unsend Exception: ") + e.what());
  }
  // A separate try, so that an exception from the uploads cannot skip giving the numbers back.
  try {
    RequeueUnsentArchives();
  } catch (const std::exception& e) {
    WriteDebugLog(ClassName(), std::string("Check Unsend Exception: ") + e.what());
  }
}

void TKevrinPacketSenderService::UploadPendingArchives(const TSettingsValues& settings) {
  // The qualifier is needed: inside the class the plain name finds this member itself, not the
  // free function.
  const TResult round = kevrin::UploadPendingArchives(
      settings, ClassName(), *PendingNumbers, *SentNumbers, [this] { return StopRequested(); },
      &SkippedNumbers);
  if (!round.ok) Status().MarkError(round.error);
  if (!SentNumbers->empty()) {
    // The last entry sent is the newest one of the round. It was made by std::to_string, so
    // std::stoll can read it.
    Status().SetFigure(status_figures::kLastUpload,
                       TFigureValue::ArchiveAtTime(std::stoll(SentNumbers->back()),
                                                   TServiceStatus::TClock::now()));
  }
}

void TKevrinPacketSenderService::RequeueUnsentArchives() {
  TArchiveNumbersLock numbers = context_.archive_numbers.LockArchiveNumbers();
  // A controller stopped meanwhile has no list: its next start finds the archives again.
  if (!numbers) return;
  kevrin::RequeueUnsentArchives(ClassName(), *PendingNumbers, *SentNumbers, SkippedNumbers,
                                numbers);
  // The size is read under the same lock and also counts numbers that were added while the uploads
  // ran.
  Status().SetFigure(status_figures::kArchivesWaiting,
                     TFigureValue::Number(static_cast<int64_t>(numbers->size())));
}

}  // namespace kevrin
