#include "platform/service_host.h"

#include "platform/timer.h"

#include <strings.h>

#include <exception>
#include <utility>

#include "platform/event_log.h"

namespace kevrin {
namespace {

bool IsPending(TServiceState state) {
  return state == TServiceState::kStartPending || state == TServiceState::kStopPending ||
         state == TServiceState::kPausePending || state == TServiceState::kContinuePending;
}

// Writes the failure to the event log and returns the text written.
std::string ReportHandlerFailure(TServiceControl control, const std::string& error) {
  std::string text = "Service failed on ";
  text += ServiceControlName(control);
  text += ": ";
  text += error;
  ReportEvent(TEventType::kError, text);
  return text;
}

}  // namespace

TServiceHost::TServiceHost(TMessageLoop& loop, std::vector<TService*> services) : loop_(loop) {
  slots_.resize(services.size());
  for (size_t i = 0; i < services.size(); ++i) slots_[i].service = services[i];
}

TServiceHost::~TServiceHost() {
  {
    std::lock_guard lock(mutex_);
    threads_exit_ = true;
    finished_ = true;
    for (TSlot& slot : slots_) slot.requests.clear();
  }
  changed_.notify_all();
  for (TSlot& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

int TServiceHost::FindLocked(std::string_view name) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    const std::string& candidate = slots_[i].service->Name();
    if (candidate.size() == name.size() &&
        strncasecmp(candidate.data(), name.data(), name.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string TServiceHost::Control(std::string_view service_name, TServiceControl control) {
  std::lock_guard lock(mutex_);
  int index = FindLocked(service_name);
  if (index < 0) return std::string(kNoSuchService);
  return ControlLocked(static_cast<size_t>(index), control);
}

std::string TServiceHost::RunNow(std::string_view service_name) {
  std::lock_guard lock(mutex_);
  int index = FindLocked(service_name);
  if (index < 0) return std::string(kNoSuchService);
  TSlot& slot = slots_[static_cast<size_t>(index)];
  if (slot.state != TServiceState::kRunning) return std::string(kNotActive);
  TTimer* timer = slot.service->WorkTimer();
  if (timer == nullptr) return std::string(kNoWorkTimer);
  if (!timer->FireNow()) return std::string(kTickNotReady);
  return "";
}

std::string TServiceHost::ControlLocked(size_t index, TServiceControl control) {
  TSlot& slot = slots_[index];
  if (finished_) return std::string(kCannotAccept);
  if (slot.state == TServiceState::kStartPending &&
      (control == TServiceControl::kStop || control == TServiceControl::kShutdown)) {
    // A start that waits (the database's connection retries) ends early; the service
    // stops as soon as its start has ended.
    slot.stop_after_start = true;
    slot.service->MarkStopRequested(true);
    return "";
  }
  if (IsPending(slot.state)) return std::string(kCannotAccept);
  TServiceState next;
  switch (control) {
    case TServiceControl::kStart:
      if (stop_all_) return std::string(kCannotAccept);
      if (slot.state != TServiceState::kStopped) return std::string(kAlreadyRunning);
      next = TServiceState::kStartPending;
      // From here on a stop request reaches the start.
      slot.service->MarkStopRequested(false);
      slot.stop_after_start = false;
      break;
    case TServiceControl::kStop:
    case TServiceControl::kShutdown:
      if (slot.state == TServiceState::kStopped) return std::string(kNotActive);
      next = TServiceState::kStopPending;
      break;
    case TServiceControl::kPause:
      if (slot.state == TServiceState::kStopped) return std::string(kNotActive);
      if (slot.state == TServiceState::kPaused) return "";
      next = TServiceState::kPausePending;
      break;
    case TServiceControl::kContinue:
      if (slot.state == TServiceState::kStopped) return std::string(kNotActive);
      if (slot.state == TServiceState::kRunning) return "";
      next = TServiceState::kContinuePending;
      break;
    default:
      return std::string(kCannotAccept);
  }
  slot.before_request = slot.state;
  slot.state = next;
  slot.requests.push_back(control);
  changed_.notify_all();
  return "";
}

void TServiceHost::AdvanceStartChainLocked() {
  while (chain_waiting_ < 0 && !stop_all_ && chain_next_ < slots_.size()) {
    size_t index = chain_next_++;
    if (ControlLocked(index, TServiceControl::kStart).empty()) {
      chain_waiting_ = static_cast<int>(index);
    }
  }
}

void TServiceHost::CheckFinishedLocked() {
  if (finished_) return;
  if (chain_waiting_ >= 0) return;
  if (!stop_all_ && chain_next_ < slots_.size()) return;
  for (const TSlot& slot : slots_) {
    if (slot.state != TServiceState::kStopped || !slot.requests.empty()) return;
  }
  finished_ = true;
  changed_.notify_all();
  loop_.Quit();
}

void TServiceHost::StopAll() {
  std::lock_guard lock(mutex_);
  stop_all_ = true;
  for (size_t i = 0; i < slots_.size(); ++i) {
    TServiceState state = slots_[i].state;
    if (state == TServiceState::kRunning || state == TServiceState::kPaused) {
      ControlLocked(i, TServiceControl::kStop);
    } else if (state == TServiceState::kStartPending) {
      // The start's waits end early; the stop follows its end.
      slots_[i].service->MarkStopRequested(true);
    }
  }
  CheckFinishedLocked();
}

void TServiceHost::Run() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].thread = std::thread([this, i] { ControlThread(i); });
  }
  {
    std::lock_guard lock(mutex_);
    AdvanceStartChainLocked();
    CheckFinishedLocked();
  }
  loop_.Run();
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    threads_exit_ = true;
  }
  changed_.notify_all();
  for (TSlot& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

TServiceState TServiceHost::Handle(TSlot& slot, TServiceControl control, TServiceState before,
                                   std::string& failure) {
  TService& service = *slot.service;
  try {
    switch (control) {
      case TServiceControl::kStart: {
        service.MarkPauseHeld(false);
        // Data modules the start opens on this thread give up their retries on a stop.
        TStopFlagScope stop_scope(&service.StopFlag());
        if (service.HasHandler(TService::kStart)) service.ServiceStart();
        return TServiceState::kRunning;
      }
      case TServiceControl::kStop:
        service.MarkStopRequested(true);
        if (service.HasHandler(TService::kStop)) service.ServiceStop();
        return TServiceState::kStopped;
      case TServiceControl::kShutdown:
        service.MarkStopRequested(true);
        if (service.HasHandler(TService::kShutdown)) service.ServiceShutdown();
        return TServiceState::kStopped;
      case TServiceControl::kPause:
        // A pause handler disables the timers: a tick ending meanwhile must not undo that.
        if (service.HasHandler(TService::kPause)) {
          service.MarkPauseHeld(true);
          if (!service.ServicePause()) {
            service.MarkPauseHeld(before == TServiceState::kPaused);
            return before;
          }
        }
        return TServiceState::kPaused;
      case TServiceControl::kContinue:
        service.MarkPauseHeld(false);
        if (service.HasHandler(TService::kContinue) && !service.ServiceContinue()) {
          service.MarkPauseHeld(before == TServiceState::kPaused &&
                                service.HasHandler(TService::kPause));
          return before;
        }
        return TServiceState::kRunning;
    }
  } catch (const std::exception& e) {
    failure = ReportHandlerFailure(control, e.what());
  } catch (...) {
    failure = ReportHandlerFailure(control, "Unknown error");
  }
  service.Status().MarkError(failure);
  // A failed start leaves the service stopped; any other failed request leaves it as it was.
  if (control == TServiceControl::kStart) {
    service.MarkStopRequested(true);
    return TServiceState::kStopped;
  }
  if (control == TServiceControl::kStop || control == TServiceControl::kShutdown) {
    service.MarkStopRequested(false);
  }
  if (control == TServiceControl::kPause || control == TServiceControl::kContinue) {
    service.MarkPauseHeld(before == TServiceState::kPaused && service.HasHandler(TService::kPause));
  }
  return before;
}

void TServiceHost::ControlThread(size_t index) {
  std::unique_lock lock(mutex_);
  TSlot& slot = slots_[index];
  for (;;) {
    changed_.wait(lock, [&] { return threads_exit_ || !slot.requests.empty(); });
    if (slot.requests.empty()) return;
    TServiceControl control = slot.requests.front();
    slot.requests.pop_front();
    TServiceState before = slot.before_request;
    lock.unlock();
    std::string failure;
    TServiceState after = Handle(slot, control, before, failure);
    lock.lock();
    if (control == TServiceControl::kStart) {
      slot.start_failure = failure;
      if (after == TServiceState::kRunning) slot.ever_running = true;
    }
    if (stop_all_ && control == TServiceControl::kStop && after != TServiceState::kStopped) {
      // The process is ending: a stop that failed (already reported) is not retried.
      slot.service->MarkStopRequested(true);
      after = TServiceState::kStopped;
    }
    slot.state = after;
    if (chain_waiting_ == static_cast<int>(index) && control == TServiceControl::kStart) {
      chain_waiting_ = -1;
      AdvanceStartChainLocked();
    }
    const bool stop_now =
        stop_all_ || (control == TServiceControl::kStart && slot.stop_after_start);
    if (control == TServiceControl::kStart) slot.stop_after_start = false;
    if (stop_now && (after == TServiceState::kRunning || after == TServiceState::kPaused)) {
      ControlLocked(index, TServiceControl::kStop);
    }
    changed_.notify_all();
    CheckFinishedLocked();
  }
}

std::vector<TServiceHost::TStatus> TServiceHost::Status() const {
  std::lock_guard lock(mutex_);
  std::vector<TStatus> result;
  for (const TSlot& slot : slots_) {
    result.push_back({slot.service->Name(), slot.service->DisplayName(), slot.state,
                      slot.service->Status().Snapshot()});
  }
  return result;
}

bool TServiceHost::EveryStartFailed() const {
  std::lock_guard lock(mutex_);
  if (slots_.empty()) return false;
  for (const TSlot& slot : slots_) {
    if (slot.ever_running || slot.start_failure.empty()) return false;
  }
  return true;
}

std::vector<std::string> TServiceHost::StartFailures() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> failures;
  for (const TSlot& slot : slots_) {
    if (!slot.start_failure.empty()) failures.push_back(slot.start_failure);
  }
  return failures;
}

TServiceState TServiceHost::WaitSettled(std::string_view service_name,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  int index = FindLocked(service_name);
  if (index < 0) return TServiceState::kStopped;
  const TSlot& slot = slots_[static_cast<size_t>(index)];
  changed_.wait_for(lock, timeout, [&] { return !IsPending(slot.state); });
  return slot.state;
}

}  // namespace kevrin
