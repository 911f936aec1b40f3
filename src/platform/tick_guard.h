#pragma once

#include "base/stop_flag.h"
#include "platform/service.h"
#include "platform/timer.h"

namespace kevrin {

// Enables a service's timer again when a tick ends, however it ends, unless a stop of
// the service has been requested meanwhile (the stop's disable then stands), and marks
// the end of the tick in the service's status. Its creation is the tick the service's
// status shows; while it lives, data modules the tick opens give up their connection
// retries when the service is asked to stop.
class TTickReenable {
 public:
  TTickReenable(TService& service, TTimer& timer)
      : service_(service), timer_(timer), stop_scope_(&service.StopFlag()) {
    service_.Status().MarkTick();
  }
  ~TTickReenable() {
    service_.UnlessStopped([this] { timer_.SetEnabled(true); });
    service_.Status().MarkTickEnd();
  }
  TTickReenable(const TTickReenable&) = delete;
  TTickReenable& operator=(const TTickReenable&) = delete;

 private:
  TService& service_;
  TTimer& timer_;
  TStopFlagScope stop_scope_;
};

}  // namespace kevrin
