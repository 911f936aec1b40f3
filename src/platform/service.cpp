#include "platform/service.h"

#include <utility>

namespace kevrin {

std::string_view ServiceStateName(TServiceState state) {
  switch (state) {
    case TServiceState::kStopped:
      return "Stopped";
    case TServiceState::kStartPending:
      return "StartPending";
    case TServiceState::kStopPending:
      return "StopPending";
    case TServiceState::kRunning:
      return "Running";
    case TServiceState::kContinuePending:
      return "ContinuePending";
    case TServiceState::kPausePending:
      return "PausePending";
    case TServiceState::kPaused:
      return "Paused";
  }
  return "Unknown";
}

std::string_view ServiceControlName(TServiceControl control) {
  switch (control) {
    case TServiceControl::kStart:
      return "start";
    case TServiceControl::kStop:
      return "stop";
    case TServiceControl::kPause:
      return "pause";
    case TServiceControl::kContinue:
      return "continue";
    case TServiceControl::kShutdown:
      return "shutdown";
  }
  return "unknown";
}

TService::TService(std::string name, std::string display_name, std::string class_name,
                   unsigned handlers)
    : name_(std::move(name)),
      display_name_(std::move(display_name)),
      class_name_(std::move(class_name)),
      handlers_(handlers) {}

TService::~TService() = default;

bool TService::StopRequested() const {
  std::lock_guard lock(stop_mutex_);
  return stop_requested_;
}

void TService::MarkStopRequested(bool requested) {
  std::lock_guard lock(stop_mutex_);
  stop_requested_ = requested;
  stop_flag_.Set(requested);
}

void TService::MarkPauseHeld(bool held) {
  std::lock_guard lock(stop_mutex_);
  pause_held_ = held;
}

}  // namespace kevrin
