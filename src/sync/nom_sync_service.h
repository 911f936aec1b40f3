#pragma once

#include <atomic>
#include <cstdint>
#include <map>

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

  bool CanRun() const { return can_run_.load(); }
  TTimer& Timer() { return tmrNomSyncCheck; }
  TTimer* WorkTimer() override { return &tmrNomSyncCheck; }

 private:
  // The unit of work of a tick.
  void SendPendingRequests();
  // A resource lock a save or a mark waits for (taken) or obtained: the "resource locks"
  // figure names each lock seen taken by someone else, with the time this process first
  // saw it taken, until the service obtains it.
  void LockSeen(int32_t number, bool taken);

  const TServiceContext& context_;
  std::atomic<bool> can_run_{false};
  TTimer tmrNomSyncCheck;
  // Main thread only (the ticks).
  std::map<int32_t, TServiceStatus::TClock::time_point> locks_taken_since_;
};

}  // namespace kevrin
