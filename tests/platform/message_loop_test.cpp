/*
 * Exercises the loop, its timers and the nested pump on the test's own thread. Timers and posted
 * calls feed one TMessageLoop, a callback ends it with Quit(), and RunLoopBounded keeps a broken
 * loop from hanging the test. Counters captured by reference are plain variables, because
 * callbacks are expected to run on the loop's thread alone. Where a test shows that something does
 * not happen, another timer first gives it time to happen.
 */
#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_pump.h"
#include "platform/timer.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::RunLoopBounded;

TEST(MessageLoop, EnabledTimerTicksRepeatedlyOnTheLoopThread) {
  TMessageLoop loop;
  int ticks = 0;
  std::thread::id tick_thread;
  TTimer timer(
      loop,
      [&] {
        tick_thread = std::this_thread::get_id();
        // Quit() comes from inside the third tick, and the exact count checked below means that no
        // further tick may follow it.
        if (++ticks == 3) loop.Quit();
      },
      1, true);
  ASSERT_TRUE(RunLoopBounded(loop));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(tick_thread, std::this_thread::get_id());
}

TEST(MessageLoop, DisabledTimerStaysSilentUntilEnabled) {
  TMessageLoop loop;
  int silent_ticks = 0;
  TTimer silent(
      loop, [&] { ++silent_ticks; }, 1, false);
  EXPECT_FALSE(silent.Enabled());

  int later_ticks = 0;
  TTimer later(
      loop,
      [&] {
        ++later_ticks;
        loop.Quit();
      },
      1, false);
  int driver_ticks = 0;
  TTimer driver(
      loop,
      [&] {
        // The first few ticks of the driver pass while `silent` and `later` are disabled.
        if (++driver_ticks == 5) later.SetEnabled(true);
      },
      2, true);
  ASSERT_TRUE(RunLoopBounded(loop));
  EXPECT_EQ(silent_ticks, 0);
  EXPECT_EQ(later_ticks, 1);
  // Only a lower bound holds here: the driver may tick again between enabling `later` and the tick
  // of `later` that quits the loop.
  EXPECT_GE(driver_ticks, 5);
}

TEST(MessageLoop, DisablingInsideTheTickStopsTheTimer) {
  TMessageLoop loop;
  int ticks = 0;
  // The callback reaches its own timer through this pointer, which is set before the loop runs and
  // thus before the first tick can use it.
  TTimer* self = nullptr;
  TTimer once(
      loop,
      [&] {
        ++ticks;
        self->SetEnabled(false);
      },
      1, true);
  self = &once;
  int driver_ticks = 0;
  TTimer driver(
      loop,
      [&] {
        // Ten driver ticks at 3 ms take about 30 ms, room for many more ticks of a 1 ms timer had
        // it not been disabled.
        if (++driver_ticks == 10) loop.Quit();
      },
      3, true);
  ASSERT_TRUE(RunLoopBounded(loop));
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(once.Enabled());
}

TEST(MessageLoop, IntervalIsKeptAndZeroNeverFires) {
  TMessageLoop loop;
  int zero_ticks = 0;
  TTimer zero(
      loop, [&] { ++zero_ticks; }, 60000, true);
  EXPECT_EQ(zero.Interval(), 60000u);
  // Zero leaves the timer enabled but without a due time, so Enabled() and "will fire" are
  // separate things.
  zero.SetInterval(0);
  EXPECT_EQ(zero.Interval(), 0u);
  EXPECT_TRUE(zero.Enabled());

  // A long interval shortened while enabled fires on the new interval.
  int short_ticks = 0;
  TTimer shortened(
      loop,
      [&] {
        ++short_ticks;
        loop.Quit();
      },
      3600000, true);
  // The hour set at construction must be dropped at once; if the new interval counted only from
  // the next tick, the bounded run would fail.
  shortened.SetInterval(1);
  ASSERT_TRUE(RunLoopBounded(loop));
  EXPECT_EQ(short_ticks, 1);
  EXPECT_EQ(zero_ticks, 0);
}

// Negative values become 0, which means no ticks, and large ones stop at the 32-bit maximum. A
// plain cast would turn -5 into 4294967291 and 2^40 into 0, silently switching the timer off.
TEST(MessageLoop, IntervalFromSettingsIsClamped) {
  EXPECT_EQ(TimerIntervalMs(-5), 0u);
  EXPECT_EQ(TimerIntervalMs(0), 0u);
  EXPECT_EQ(TimerIntervalMs(600000), 600000u);
  EXPECT_EQ(TimerIntervalMs(int64_t{1} << 40), 4294967295u);
}

TEST(MessageLoop, CallsPostedFromOtherThreadsRunOnTheLoopThread) {
  TMessageLoop loop;
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 250;
  int calls = 0;  // touched only on the loop thread
  bool all_on_loop_thread = true;
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        // The threads start before the loop does, so calls posted early have to wait in the queue
        // until it runs.
        loop.Post([&] {
          all_on_loop_thread = all_on_loop_thread && std::this_thread::get_id() == loop_thread;
          // The last of the 4 * 250 = 1000 calls ends the loop; a single lost call would leave it
          // running until the bound.
          if (++calls == kThreads * kCallsEach) loop.Quit();
        });
      }
    });
  }
  bool finished = RunLoopBounded(loop);
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would terminate the whole program.
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(calls, kThreads * kCallsEach);
  EXPECT_TRUE(all_on_loop_thread);
}

TEST(MessageLoop, NestedPumpRunsOtherTimersButNeverTheSameOne) {
  TMessageLoop loop;
  int depth = 0;
  int outer_entries = 0;
  int inner_ticks = 0;
  // Both start at -1, so a callback that never ran cannot be mistaken for one that ran at depth 0.
  int inner_depth = -1;
  int posted_depth = -1;
  bool posted = false;

  TTimer inner(
      loop,
      [&] {
        ++inner_ticks;
        inner_depth = depth;
      },
      1, false);
  TTimer outer(
      loop,
      [&] {
        ++outer_entries;
        ++depth;
        inner.SetEnabled(true);
        if (!posted) {
          posted = true;
          loop.Post([&] { posted_depth = depth; });
        }
        // The outer timer stays enabled with a 1 ms interval: it is due again at once, yet
        // the nested pump must not enter it.
        testkit::WaitFor(
            [&] {
              // Runs due timers and posted calls from within the outer tick, while depth is 1.
              // That is why both recorded depths must be 1; entering the outer timer again would
              // raise its entry count to 2.
              ProcessPendingMessages();
              return inner_ticks >= 3;
            },
            std::chrono::seconds(10));
        --depth;
        loop.Quit();
      },
      1, true);

  ASSERT_TRUE(RunLoopBounded(loop));
  EXPECT_EQ(outer_entries, 1);
  EXPECT_GE(inner_ticks, 3);
  EXPECT_EQ(inner_depth, 1);
  EXPECT_EQ(posted_depth, 1);
}

TEST(MessageLoop, PumpElsewhereDoesNothing) {
  TMessageLoop loop;
  int ticks = 0;
  TTimer timer(
      loop, [&] { ++ticks; }, 1, true);
  bool pumped_from_other_thread = false;
  loop.Post([&] {
    // The loop thread is blocked in join() meanwhile, so a tick could only come from the pump call
    // on this other thread. The posted call has to run ahead of the first tick for the count to
    // start at 0.
    std::thread other([&] {
      // Not the loop's thread: nothing runs here.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ProcessPendingMessages();
      pumped_from_other_thread = ticks > 0;
    });
    other.join();
    loop.Quit();
  });
  ASSERT_TRUE(RunLoopBounded(loop));
  EXPECT_FALSE(pumped_from_other_thread);
  // Outside Run() the pump is unregistered.
  int before = ticks;
  // Lets the 1 ms timer fall due again, so an unchanged count means the pump ignored it and not
  // that nothing was pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ProcessPendingMessages();
  EXPECT_EQ(ticks, before);
}

TEST(MessageLoop, ErrorsEscapingTicksAndCallsAreReportedAndTheLoopGoesOn) {
  TMessageLoop loop;
  std::vector<std::string> errors;
  loop.SetErrorHandler([&](const std::string& text) { errors.push_back(text); });
  int ticks = 0;
  TTimer failing(
      loop,
      [&] {
        // Quits and then throws, so the error of the final tick has to be reported as well: one
        // from the call and two from ticks make three.
        if (++ticks == 2) loop.Quit();
        throw std::runtime_error("tick failed");
      },
      1, true);
  loop.Post([] { throw std::runtime_error("call failed"); });
  ASSERT_TRUE(RunLoopBounded(loop));
  // The size is asserted first because the lines below index the vector.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "call failed");
  EXPECT_EQ(errors[1], "tick failed");
  EXPECT_EQ(errors[2], "tick failed");
  EXPECT_TRUE(failing.Enabled());
}

TEST(MessageLoop, QuitBeforeRunReturnsAtOnce) {
  TMessageLoop loop;
  // The request must be remembered until the loop starts, or the run would last until its bound.
  loop.Quit();
  EXPECT_TRUE(RunLoopBounded(loop, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kevrin
