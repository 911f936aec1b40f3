#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/message_loop.h"
#include "platform/service.h"

namespace kevrin {

// Hosts the services of the process. It creates nothing itself: it receives the service
// objects (in table order) and the main thread's message loop. Each service gets its own
// control thread where its start, stop, pause, continue and shutdown handlers run. A
// handler that throws is reported to the event log as "Service failed on %s: %s".
class TServiceHost {
 public:
  struct TStatus {
    std::string name;
    std::string display_name;
    TServiceState state;
    TServiceStatus::TSnapshot detail;  // what the service itself shows
  };

  TServiceHost(TMessageLoop& loop, std::vector<TService*> services);
  ~TServiceHost();

  TServiceHost(const TServiceHost&) = delete;
  TServiceHost& operator=(const TServiceHost&) = delete;

  // Starts the services one after another in table order (each start begins when the one
  // before it has finished) and runs the message loop on the calling thread until the last
  // service has stopped. Runs once.
  void Run();

  // Thread-safe. Queues a control request for the named service (name compared without
  // regard to letter case). Returns "" when accepted, otherwise the reason it was refused.
  // A stop during a start is accepted: the start's waits end early and the stop follows.
  std::string Control(std::string_view service_name, TServiceControl control);

  // Thread-safe. Makes the work timer of the named service, which must be running, tick
  // now instead of at the end of its countdown. Returns "" when the tick is due, otherwise
  // the reason it is not.
  std::string RunNow(std::string_view service_name);

  // Thread-safe. Stops every service (those in a pending state as soon as that ends); the
  // loop then ends. No service starts afterwards.
  void StopAll();

  std::vector<TStatus> Status() const;

  // Whether every service failed its start and none has run at all (a process that then
  // ends has failed, not finished). The reasons: the "Service failed on start: %s" texts
  // written to the event log, one per service in table order.
  bool EveryStartFailed() const;
  std::vector<std::string> StartFailures() const;

  // Waits (at most `timeout`) until the named service is in no pending state; returns
  // its state then. Unknown names give Stopped.
  TServiceState WaitSettled(std::string_view service_name, std::chrono::milliseconds timeout) const;

  static constexpr std::string_view kNoSuchService =
      "The specified service does not exist as an installed service.";
  static constexpr std::string_view kAlreadyRunning =
      "An instance of the service is already running.";
  static constexpr std::string_view kNotActive = "The service has not been started.";
  static constexpr std::string_view kCannotAccept =
      "The service cannot accept control messages at this time.";
  static constexpr std::string_view kNoWorkTimer = "The service has no timed work to run.";
  static constexpr std::string_view kTickNotReady =
      "The service's work is running now or waits for its start; try again later.";

 private:
  struct TSlot {
    TService* service = nullptr;
    TServiceState state = TServiceState::kStopped;
    TServiceState before_request = TServiceState::kStopped;
    std::deque<TServiceControl> requests;
    std::thread thread;
    bool ever_running = false;
    std::string start_failure;      // the last failed start's report, "" after a good start
    bool stop_after_start = false;  // a stop arrived while the start ran
  };

  int FindLocked(std::string_view name) const;
  std::string ControlLocked(size_t index, TServiceControl control);
  void AdvanceStartChainLocked();
  void CheckFinishedLocked();
  void ControlThread(size_t index);
  TServiceState Handle(TSlot& slot, TServiceControl control, TServiceState before,
                       std::string& failure);

  TMessageLoop& loop_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<TSlot> slots_;
  size_t chain_next_ = 0;
  int chain_waiting_ = -1;
  bool stop_all_ = false;
  bool finished_ = false;
  bool threads_exit_ = false;
};

}  // namespace kevrin
