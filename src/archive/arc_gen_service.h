#pragma once

#include <atomic>

#include "database/service_context.h"
#include "platform/message_loop.h"
#include "platform/service.h"
#include "platform/timer.h"

namespace kevrin {

// The second service: on each tick of tmrArchiveGenerator it starts one archive run,
// unless the first replication type is blocked or the start's database check failed.
class TKevrinArcGenService : public TService {
 public:
  explicit TKevrinArcGenService(const TServiceContext& context);
  ~TKevrinArcGenService() override;

  void ServiceCreate() override;
  void ServiceStart() override;
  void ServiceStop() override;
  bool ServicePause() override;
  bool ServiceContinue() override;
  void ServiceShutdown() override;
  void ServiceDestroy() override;

  void tmrArchiveGeneratorTimer();

  bool CanRun() const { return CanRun_.load(); }
  TTimer& Timer() { return tmrArchiveGenerator; }

 private:
  // The unit of work of a tick.
  void StartArchiveRun();
  // Asks a running archive run to end.
  void StopArchiveRun();

  const TServiceContext& context_;
  std::atomic<bool> CanRun_{false};
  TTimer tmrArchiveGenerator;
};

}  // namespace kevrin
