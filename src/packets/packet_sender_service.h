#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "database/service_context.h"
#include "platform/message_loop.h"
#include "platform/service.h"
#include "platform/timer.h"

namespace kevrin {

// The fourth service: on each tick of tmrPacketSender it uploads the archives waiting in
// the controller's list in ascending order (by FTP, or over the data channel when
// UseSecondaryDataProtocol is set), marks each uploaded one sent by renaming it, and puts
// the numbers it could not send back into the list, each once. Its stop disables the timer, so a
// packet sender stopped while the other services run stays idle; a tick that finds the service
// stopped does nothing.
class TKevrinPacketSenderService : public TService {
 public:
  explicit TKevrinPacketSenderService(const TServiceContext& context);
  ~TKevrinPacketSenderService() override;

  void ServiceCreate() override;
  void ServiceStart() override;
  void ServiceStop() override;
  void ServiceDestroy() override;

  void tmrPacketSenderTimer();

  bool CanRun() const { return can_run_.load(); }
  TTimer& Timer() { return tmrPacketSender; }
  TTimer* WorkTimer() override { return &tmrPacketSender; }

  // The unit of work of a tick: takes the numbers out of the controller's list, uploads
  // their archives with the list unlocked until the first failure, and puts the unsent
  // numbers back (those with nothing to send stay out until a scan finds them again). Does nothing
  // while another unit of work runs (Busy) or while the controller has no list.
  void SendPendingArchives();

  // The numbers of the last unit of work, and those of them that were sent.
  const std::vector<std::string>& Pending() const { return *PendingNumbers; }
  const std::vector<std::string>& Sent() const { return *SentNumbers; }

 private:
  void UploadPendingArchives(const TSettingsValues& settings);
  void RequeueUnsentArchives();

  const TServiceContext& context_;
  std::atomic<bool> can_run_{false};
  std::atomic<bool> Busy{false};
  std::unique_ptr<std::vector<std::string>> PendingNumbers;
  std::unique_ptr<std::vector<std::string>> SentNumbers;
  // The numbers of the last unit of work with no regular archive to send.
  std::vector<std::string> SkippedNumbers;
  TTimer tmrPacketSender;
};

}  // namespace kevrin
