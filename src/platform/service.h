#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "base/stop_flag.h"
#include "platform/service_status.h"

namespace kevrin {

class TTimer;

// The states a hosted service passes through.
enum class TServiceState {
  kStopped,
  kStartPending,
  kStopPending,
  kRunning,
  kContinuePending,
  kPausePending,
  kPaused,
};

// "Stopped", "StartPending", ...
std::string_view ServiceStateName(TServiceState state);

// The control requests a service can receive.
enum class TServiceControl { kStart, kStop, kPause, kContinue, kShutdown };

// "start", "stop", "pause", "continue", "shutdown".
std::string_view ServiceControlName(TServiceControl control);

// One service of the process. A derived class declares which handlers it has; the host
// calls only those and does its default for the others (a missing start handler simply
// reports the service running, a missing stop handler reports it stopped, ...).
//
// ServiceCreate, ServiceDestroy and timer ticks run on the main thread; start, stop,
// pause, continue and shutdown run on the service's own control thread. A handler
// reports failure by throwing; pause and continue also by returning false.
class TService {
 public:
  enum THandler : unsigned {
    kCreate = 1u << 0,
    kStart = 1u << 1,
    kStop = 1u << 2,
    kPause = 1u << 3,
    kContinue = 1u << 4,
    kShutdown = 1u << 5,
    kDestroy = 1u << 6,
  };

  // `name` is the service name, `display_name` the name shown to people, `class_name` the
  // sender name of its log lines; `handlers` is a mask of THandler.
  TService(std::string name, std::string display_name, std::string class_name, unsigned handlers);
  virtual ~TService();

  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return display_name_; }
  const std::string& ClassName() const { return class_name_; }
  bool HasHandler(THandler handler) const { return (handlers_ & handler) != 0; }

  virtual void ServiceCreate() {}
  virtual void ServiceStart() {}
  virtual void ServiceStop() {}
  virtual bool ServicePause() { return true; }
  virtual bool ServiceContinue() { return true; }
  virtual void ServiceShutdown() {}
  virtual void ServiceDestroy() {}

  // The timer whose tick does the service's work, if it has one: "run" makes it tick now.
  virtual TTimer* WorkTimer() { return nullptr; }

  // True from the moment the host accepts a stop or shutdown request until the next
  // start request.
  bool StopRequested() const;

  // Runs `action` only while no stop has been requested and no pause handler holds the
  // service paused, atomically with respect to the host marking either: a tick that
  // re-enables its timer through this never undoes the disable of a stop or pause handler.
  template <class F>
  void UnlessStopped(F&& action) {
    std::lock_guard lock(stop_mutex_);
    if (!stop_requested_ && !pause_held_) action();
  }

  // Called by the host before it runs a start (false) or a stop/shutdown (true), and (true)
  // when a stop arrives while the start still runs.
  void MarkStopRequested(bool requested);

  // Set while a stop is requested: waits of the service's work (the data module's
  // connection retries among them) sleep on it and end early.
  const TStopFlag& StopFlag() const { return stop_flag_; }

  // State shown by "status" besides the host's state of the service.
  TServiceStatus& Status() { return status_; }
  const TServiceStatus& Status() const { return status_; }

  // Called by the host around the pause and continue handlers of a service that has them:
  // true from a pause request until a continue request or the next start.
  void MarkPauseHeld(bool held);

 private:
  std::string name_;
  std::string display_name_;
  std::string class_name_;
  unsigned handlers_;
  mutable std::mutex stop_mutex_;
  bool stop_requested_ = true;
  bool pause_held_ = false;
  TStopFlag stop_flag_;
  TServiceStatus status_;
};

}  // namespace kevrin
