#pragma once

#include <chrono>
#include <condition_variable>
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
    if (requested) changed_.notify_all();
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
