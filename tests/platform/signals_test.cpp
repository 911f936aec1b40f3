#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kevrin {
namespace {

using namespace std::chrono_literals;

// The signals a watcher delivered, in order.
class TDelivered {
 public:
  void Add(int signal) {
    std::lock_guard lock(mutex_);
    signals_.push_back(signal);
    changed_.notify_all();
  }
  size_t CountOf(int signal) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(signals_.begin(), signals_.end(), signal));
  }
  // Waits (a wide hang guard) until `signal` was delivered `count` times.
  bool WaitFor(int signal, size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
      return static_cast<size_t>(std::count(signals_.begin(), signals_.end(), signal)) >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> signals_;
};

// Sends `signal` to this process and waits until the watcher has taken it (it is no
// longer pending), so the next one is a signal of its own, not merged by the kernel.
void SendAndWaitTaken(int signal) {
  ASSERT_EQ(::kill(::getpid(), signal), 0);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, signal)) return;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never taken";
    std::this_thread::yield();
  }
}

TEST(SignalWatcher, ABurstOfACoalescedSignalIsDeliveredOnceAndOthersAtOnce) {
  TDelivered delivered;
  // The quiet time is far longer than a burst of twenty takes here.
  TSignalWatcher watcher({SIGHUP, SIGUSR1}, {{SIGHUP}, 3s, 60s},
                         [&](int signal) { delivered.Add(signal); });
  size_t markers = 0;
  for (size_t burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    for (int i = 0; i < 20; ++i) SendAndWaitTaken(SIGHUP);
    // Another signal is not held back by the burst.
    SendAndWaitTaken(SIGUSR1);
    ASSERT_TRUE(delivered.WaitFor(SIGUSR1, ++markers));
    EXPECT_EQ(delivered.CountOf(SIGHUP), burst - 1) << "the burst is not over yet";
    ASSERT_TRUE(delivered.WaitFor(SIGHUP, burst));
    // Once delivered, the burst is done: a marker that comes after finds one delivery.
    SendAndWaitTaken(SIGUSR1);
    ASSERT_TRUE(delivered.WaitFor(SIGUSR1, ++markers));
    EXPECT_EQ(delivered.CountOf(SIGHUP), burst);
  }
}

TEST(SignalWatcher, ASteadyStreamIsDeliveredAfterTheLongestWait) {
  TDelivered delivered;
  // A quiet time longer than the hang guard: only the longest wait can deliver it.
  TSignalWatcher watcher({SIGHUP}, {{SIGHUP}, 600s, 200ms},
                         [&](int signal) { delivered.Add(signal); });
  SendAndWaitTaken(SIGHUP);
  EXPECT_TRUE(delivered.WaitFor(SIGHUP, 1));
}

TEST(SignalWatcher, WithoutCoalescingEachSignalIsDelivered) {
  TDelivered delivered;
  TSignalWatcher watcher({SIGHUP}, [&](int signal) { delivered.Add(signal); });
  for (int i = 0; i < 5; ++i) SendAndWaitTaken(SIGHUP);
  EXPECT_TRUE(delivered.WaitFor(SIGHUP, 5));
}

}  // namespace
}  // namespace kevrin
