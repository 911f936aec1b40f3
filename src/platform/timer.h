#pragma once

#include <cstdint>
#include <functional>

namespace kevrin {

class TMessageLoop;

// A timer on a message loop. Its tick runs on the loop's thread, never nested inside a
// tick of the same timer. Enabling it, or changing its interval, restarts the countdown;
// an interval of 0 never fires. Enable/disable/interval may be called from any thread.
// The timer must be destroyed on the loop's thread, and not from within its own tick.
class TTimer {
 public:
  TTimer(TMessageLoop& loop, std::function<void()> on_timer, uint32_t interval_ms = 60000,
         bool enabled = false);
  ~TTimer();

  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  bool Enabled() const;
  void SetEnabled(bool enabled);
  uint32_t Interval() const;
  void SetInterval(uint32_t interval_ms);
  // Makes the next tick due now (the countdown restarts after it). False, and nothing
  // changes, while the timer is disabled, has no interval or is in its tick.
  bool FireNow();

 private:
  TMessageLoop& loop_;
  uint64_t id_;
};

// Milliseconds from a setting, clamped to what a timer takes (negative gives 0).
uint32_t TimerIntervalMs(int64_t milliseconds);

}  // namespace kevrin
