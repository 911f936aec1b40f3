#pragma once

#include <atomic>

#include "database/service_context.h"
#include "platform/message_loop.h"
#include "platform/service.h"
#include "platform/timer.h"

namespace kevrin {

// The third service: on each tick of tmrNomSyncCheck it sends the pending catalogue
// change requests and carries out the central server's actions.
class TKevrinNomSyncService : public TService {
 public:
  explicit TKevrinNomSyncService(const TServiceContext& context);
  ~TKevrinNomSyncService() override;

  void ServiceCreate() override;
  void ServiceStart() override;
  void ServiceStop() override;

  void tmrNomSyncCheckTimer();

  bool CanRun() const { return CanRun_.load(); }
  TTimer& Timer() { return tmrNomSyncCheck; }

 private:
  // The unit of work of a tick.
  void SendPendingRequests();

  const TServiceContext& context_;
  std::atomic<bool> CanRun_{false};
  TTimer tmrNomSyncCheck;
};

}  // namespace kevrin
