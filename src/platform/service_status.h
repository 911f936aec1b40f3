#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kevrin {

// What a service shows an administrator besides its state: when its timer last ticked,
// its last error, and figures of its own work ("last archive", "archives waiting", ...).
// The service sets them from its tick; the control request handler reads them. Thread-safe.
class TServiceStatus {
 public:
  using TClock = std::chrono::system_clock;

  struct TSnapshot {
    std::optional<TClock::time_point> last_tick;
    std::optional<TClock::time_point> last_error_time;
    std::string last_error;
    // In the order first set.
    std::vector<std::pair<std::string, std::string>> figures;
  };

  void MarkTick(TClock::time_point when = TClock::now());
  void MarkError(std::string text, TClock::time_point when = TClock::now());
  // Sets (or replaces) one figure.
  void SetFigure(const std::string& name, std::string value);
  TSnapshot Snapshot() const;

  // The end of a tick: tells the observer (if one is set), on the ticking thread. An
  // error the observer raises goes no further.
  void MarkTickEnd() noexcept;
  void SetTickEndObserver(std::function<void()> observer);

 private:
  mutable std::mutex mutex_;
  TSnapshot data_;
  std::function<void()> tick_end_observer_;
};

// "2026-12-15 08:10:00" in local time.
std::string FormatStatusTime(TServiceStatus::TClock::time_point when);

}  // namespace kevrin
