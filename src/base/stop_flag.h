#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace kevrin {

// A stop request that waits can sleep on: Set wakes every SleepFor at once. Thread-safe.
class TStopFlag {
 public:
  void Set(bool requested) {
    {
      std::lock_guard lock(mutex_);
      requested_ = requested;
    }
    if (!requested) return;
    changed_.notify_all();
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_) listener();
  }
  // Calls `on_set` on the setting thread each time the flag is set, until RemoveListener.
  // For waits that SleepFor cannot end (a database call): the listener interrupts them. It
  // must be quick and must not set or watch this flag itself.
  int AddListener(std::function<void()> on_set) const {
    std::lock_guard lock(listeners_mutex_);
    listeners_.emplace(++last_listener_, std::move(on_set));
    return last_listener_;
  }
  // Once it returns, the listener is not running and is never called again.
  void RemoveListener(int id) const {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
  }
  bool IsSet() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // Sleeps `pause`, or less when the flag is (or becomes) set; returns whether it is set.
  bool SleepFor(std::chrono::milliseconds pause) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, pause, [this] { return requested_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requested_ = false;
  mutable std::mutex listeners_mutex_;
  mutable std::map<int, std::function<void()>> listeners_;
  mutable int last_listener_ = 0;
};

// The stop flag of the work the calling thread does for a service (nullptr: none). A data
// module created on the thread takes it, so a stop ends its connection retries early.
const TStopFlag* CurrentStopFlag();

// Makes `flag` the calling thread's stop flag for its lifetime (restoring the one before).
class TStopFlagScope {
 public:
  explicit TStopFlagScope(const TStopFlag* flag);
  ~TStopFlagScope();
  TStopFlagScope(const TStopFlagScope&) = delete;
  TStopFlagScope& operator=(const TStopFlagScope&) = delete;

 private:
  const TStopFlag* previous_;
};

}  // namespace kevrin
