#pragma once

#include "platform/service.h"
#include "platform/timer.h"

namespace kevrin {

// Enables a service's timer again when a tick ends, however it ends, unless a stop of
// the service has been requested meanwhile (the stop's disable then stands).
class TTickReenable {
 public:
  TTickReenable(TService& service, TTimer& timer) : service_(service), timer_(timer) {}
  ~TTickReenable() {
    service_.UnlessStopped([this] { timer_.SetEnabled(true); });
  }
  TTickReenable(const TTickReenable&) = delete;
  TTickReenable& operator=(const TTickReenable&) = delete;

 private:
  TService& service_;
  TTimer& timer_;
};

}  // namespace kevrin
