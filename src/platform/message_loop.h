#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kevrin {

// The main thread's message loop: timers (TTimer) and calls posted from any thread,
// run one at a time on the thread that calls Run(). While Run() is active the loop is
// registered as the process's nested pump, so ProcessPendingMessages() on that thread
// runs the pending work nested inside the caller.
class TMessageLoop {
 public:
  using TClock = std::chrono::steady_clock;
  // Receives the text of an error that escaped a tick or a posted call.
  using TErrorHandler = std::function<void(const std::string&)>;

  TMessageLoop();
  ~TMessageLoop();

  TMessageLoop(const TMessageLoop&) = delete;
  TMessageLoop& operator=(const TMessageLoop&) = delete;

  // Runs on the calling thread until Quit(). Quit() before Run() makes Run() return at once.
  void Run();

  // Thread-safe; makes Run() return after the work in hand.
  void Quit();

  // Thread-safe; `call` runs on the loop's thread.
  void Post(std::function<void()> call);

  // Runs the calls posted so far and the timers now due, once. Timers whose tick is in
  // progress further up the stack are skipped.
  void ProcessPending();

  void SetErrorHandler(TErrorHandler handler);

 private:
  friend class TTimer;

  struct TTimerSlot {
    std::function<void()> on_timer;
    uint32_t interval_ms = 0;
    bool enabled = false;
    bool ticking = false;
    TClock::time_point due;
  };

  uint64_t AddTimer(std::function<void()> on_timer, uint32_t interval_ms, bool enabled);
  void RemoveTimer(uint64_t id);
  bool TimerEnabled(uint64_t id) const;
  void SetTimerEnabled(uint64_t id, bool enabled);
  uint32_t TimerInterval(uint64_t id) const;
  void SetTimerInterval(uint64_t id, uint32_t interval_ms);
  bool MakeTimerDue(uint64_t id);

  // Under mutex_: the earliest due time of a timer that may fire now, if any.
  bool NextDue(TClock::time_point& due) const;
  void RunGuarded(const std::function<void()>& call);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
  std::map<uint64_t, TTimerSlot> timers_;
  uint64_t next_timer_id_ = 1;
  bool quit_ = false;
  TErrorHandler error_handler_;
};

}  // namespace kevrin
