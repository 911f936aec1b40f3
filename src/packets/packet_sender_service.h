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
// the controller's list. It has no stop handler: a tick that finds the service stopped
// does nothing and leaves the timer disabled.
class TKevrinPacketSenderService : public TService {
 public:
  explicit TKevrinPacketSenderService(const TServiceContext& context);
  ~TKevrinPacketSenderService() override;

  void ServiceCreate() override;
  void ServiceStart() override;
  void ServiceDestroy() override;

  void tmrPacketSenderTimer();

  bool CanRun() const { return CanRun_.load(); }
  TTimer& Timer() { return tmrPacketSender; }

 private:
  // The unit of work of a tick.
  void SendPendingArchives();

  const TServiceContext& context_;
  std::atomic<bool> CanRun_{false};
  std::atomic<bool> Busy{false};
  std::unique_ptr<std::vector<std::string>> PendingNumbers;
  std::unique_ptr<std::vector<std::string>> SentNumbers;
  TTimer tmrPacketSender;
};

}  // namespace kevrin
