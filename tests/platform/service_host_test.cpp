#include "platform/service_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "platform/tick_guard.h"
#include "platform/timer.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::WaitFor;

// Records what the host asks of it, and on which thread.
class TFakeService : public TService {
 public:
  TFakeService(std::string name, unsigned handlers, std::vector<std::string>* journal,
               std::mutex* journal_mutex)
      : TService(name, "Display " + name, "T" + name, handlers),
        journal_(journal),
        journal_mutex_(journal_mutex) {}

  void ServiceStart() override {
    Record("start");
    start_thread = std::this_thread::get_id();
    if (fail_start) throw std::runtime_error("start went wrong");
  }
  void ServiceStop() override {
    Record("stop");
    stop_thread = std::this_thread::get_id();
    if (fail_stop) throw std::runtime_error("stop went wrong");
  }
  bool ServicePause() override {
    Record("pause");
    return pause_result;
  }
  bool ServiceContinue() override {
    Record("continue");
    return true;
  }

  std::atomic<bool> fail_start{false};
  std::atomic<bool> fail_stop{false};
  std::atomic<bool> pause_result{true};
  std::thread::id start_thread;
  std::thread::id stop_thread;

 private:
  void Record(const std::string& what) {
    std::lock_guard lock(*journal_mutex_);
    journal_->push_back(Name() + " " + what);
  }
  std::vector<std::string>* journal_;
  std::mutex* journal_mutex_;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEventSink([this](TEventType type, std::string_view text) {
      std::lock_guard lock(mutex_);
      events_.push_back((type == TEventType::kError ? "E " : "? ") + std::string(text));
    });
    constexpr unsigned kAll =
        TService::kStart | TService::kStop | TService::kPause | TService::kContinue;
    a_ = std::make_unique<TFakeService>("Alpha", kAll, &journal_, &mutex_);
    b_ = std::make_unique<TFakeService>("Beta", kAll, &journal_, &mutex_);
    bare_ = std::make_unique<TFakeService>("Bare", 0, &journal_, &mutex_);
    host_ = std::make_unique<TServiceHost>(loop_,
                                           std::vector<TService*>{a_.get(), b_.get(), bare_.get()});
  }
  void TearDown() override {
    if (runner_.joinable()) {
      host_->StopAll();
      runner_.join();
    }
    SetEventSink(nullptr);
  }

  void StartHost() {
    runner_ = std::thread([this] {
      loop_thread_ = std::this_thread::get_id();
      host_->Run();
      run_returned_ = true;
    });
  }

  TServiceState StateOf(const std::string& name) {
    for (const auto& status : host_->Status()) {
      if (status.name == name) return status.state;
    }
    return TServiceState::kStopped;
  }

  bool AllRunning() {
    for (const auto& status : host_->Status()) {
      if (status.state != TServiceState::kRunning) return false;
    }
    return true;
  }

  std::vector<std::string> Journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  TMessageLoop loop_;
  std::mutex mutex_;
  std::vector<std::string> journal_;
  std::vector<std::string> events_;
  std::unique_ptr<TFakeService> a_, b_, bare_;
  std::unique_ptr<TServiceHost> host_;
  std::thread runner_;
  std::thread::id loop_thread_;
  std::atomic<bool> run_returned_{false};
};

TEST_F(ServiceHostTest, StartsInTableOrderEachOnItsOwnThreadAndEndsAfterTheLastStop) {
  StartHost();
  ASSERT_TRUE(WaitFor([&] { return AllRunning(); }));
  EXPECT_EQ(Journal(), (std::vector<std::string>{"Alpha start", "Beta start"}));
  EXPECT_NE(a_->start_thread, b_->start_thread);
  EXPECT_NE(a_->start_thread, loop_thread_);

  EXPECT_EQ(host_->Control("beta", TServiceControl::kStop), "");
  EXPECT_EQ(host_->WaitSettled("Beta", std::chrono::seconds(20)), TServiceState::kStopped);
  EXPECT_EQ(b_->stop_thread, b_->start_thread);
  EXPECT_EQ(StateOf("Alpha"), TServiceState::kRunning);
  EXPECT_EQ(StateOf("Bare"), TServiceState::kRunning);
  EXPECT_FALSE(run_returned_);
  EXPECT_TRUE(b_->StopRequested());
  EXPECT_FALSE(a_->StopRequested());

  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kStop), "");
  EXPECT_EQ(host_->WaitSettled("Alpha", std::chrono::seconds(20)), TServiceState::kStopped);
  EXPECT_FALSE(run_returned_);
  EXPECT_EQ(host_->Control("Bare", TServiceControl::kStop), "");
  ASSERT_TRUE(WaitFor([&] { return run_returned_.load(); }));
  runner_.join();
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kStart), TServiceHost::kCannotAccept);
}

TEST_F(ServiceHostTest, RefusesRequestsThatDoNotFitTheState) {
  StartHost();
  ASSERT_TRUE(WaitFor([&] { return AllRunning(); }));
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kStart), TServiceHost::kAlreadyRunning);
  EXPECT_EQ(host_->Control("Gamma", TServiceControl::kStop), TServiceHost::kNoSuchService);
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kContinue), "");  // running: nothing to do
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kStop), "");
  EXPECT_EQ(host_->WaitSettled("Alpha", std::chrono::seconds(20)), TServiceState::kStopped);
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kStop), TServiceHost::kNotActive);
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kPause), TServiceHost::kNotActive);
  // A stopped service starts again on the same object.
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kStart), "");
  EXPECT_EQ(host_->WaitSettled("Alpha", std::chrono::seconds(20)), TServiceState::kRunning);
  EXPECT_EQ(Journal(),
            (std::vector<std::string>{"Alpha start", "Beta start", "Alpha stop", "Alpha start"}));
}

TEST_F(ServiceHostTest, PauseAndContinueUseHandlersOrTheDefault) {
  StartHost();
  ASSERT_TRUE(WaitFor([&] { return AllRunning(); }));
  // No handlers: the host's default.
  EXPECT_EQ(host_->Control("Bare", TServiceControl::kPause), "");
  EXPECT_EQ(host_->WaitSettled("Bare", std::chrono::seconds(20)), TServiceState::kPaused);
  EXPECT_EQ(host_->Control("Bare", TServiceControl::kContinue), "");
  EXPECT_EQ(host_->WaitSettled("Bare", std::chrono::seconds(20)), TServiceState::kRunning);
  // A pause handler answering false leaves the service running.
  a_->pause_result = false;
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kPause), "");
  EXPECT_EQ(host_->WaitSettled("Alpha", std::chrono::seconds(20)), TServiceState::kRunning);
  a_->pause_result = true;
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kPause), "");
  EXPECT_EQ(host_->WaitSettled("Alpha", std::chrono::seconds(20)), TServiceState::kPaused);
  // A paused service can be stopped.
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kStop), "");
  EXPECT_EQ(host_->WaitSettled("Alpha", std::chrono::seconds(20)), TServiceState::kStopped);
  EXPECT_TRUE(Events().empty());
}

TEST_F(ServiceHostTest, FailingHandlersAreReportedAndTheStateFollowsTheRules) {
  b_->fail_start = true;
  StartHost();
  ASSERT_TRUE(WaitFor([&] { return StateOf("Bare") == TServiceState::kRunning; }));
  EXPECT_EQ(StateOf("Beta"), TServiceState::kStopped);
  EXPECT_EQ(StateOf("Alpha"), TServiceState::kRunning);

  a_->fail_stop = true;
  EXPECT_EQ(host_->Control("Alpha", TServiceControl::kStop), "");
  EXPECT_EQ(host_->WaitSettled("Alpha", std::chrono::seconds(20)), TServiceState::kRunning);
  EXPECT_FALSE(a_->StopRequested());
  EXPECT_EQ(Events(), (std::vector<std::string>{"E Service failed on start: start went wrong",
                                                "E Service failed on stop: stop went wrong"}));
}

TEST_F(ServiceHostTest, StopAllStopsEveryServiceAndRunReturns) {
  StartHost();
  ASSERT_TRUE(WaitFor([&] { return AllRunning(); }));
  host_->StopAll();
  ASSERT_TRUE(WaitFor([&] { return run_returned_.load(); }));
  runner_.join();
  for (const auto& status : host_->Status()) EXPECT_EQ(status.state, TServiceState::kStopped);
  auto journal = Journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "Alpha stop"), journal.end());
  EXPECT_NE(std::find(journal.begin(), journal.end(), "Beta stop"), journal.end());
}

TEST_F(ServiceHostTest, StopAllBeforeRunStartsNothing) {
  host_->StopAll();
  StartHost();
  ASSERT_TRUE(WaitFor([&] { return run_returned_.load(); }));
  runner_.join();
  EXPECT_TRUE(Journal().empty());
}

TEST_F(ServiceHostTest, EveryStartFailingEndsTheProcessRun) {
  a_->fail_start = true;
  b_->fail_start = true;
  std::vector<TService*> failing = {a_.get(), b_.get()};
  TMessageLoop loop;
  TServiceHost host(loop, failing);
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    host.Run();
    returned = true;
  });
  // The run must end by itself once both starts have failed; otherwise it is ended here.
  bool ended = WaitFor([&] { return returned.load(); });
  if (!ended) {
    host.StopAll();
    loop.Quit();
  }
  runner.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(Events(), (std::vector<std::string>{"E Service failed on start: start went wrong",
                                                "E Service failed on start: start went wrong"}));
  EXPECT_EQ(Journal(), (std::vector<std::string>{"Alpha start", "Beta start"}));
  EXPECT_TRUE(host.EveryStartFailed());
  EXPECT_EQ(host.StartFailures(),
            (std::vector<std::string>{"Service failed on start: start went wrong",
                                      "Service failed on start: start went wrong"}));
}

TEST_F(ServiceHostTest, OneGoodStartOrNoStartAtAllIsNoFailedRun) {
  struct TCase {
    const char* what;
    bool alpha_fails;
    bool beta_fails;
    bool stop_before_run;
    bool every_start_failed;
    size_t failures;
  };
  const TCase cases[] = {
      {"both fail", true, true, false, true, 2},
      {"one starts", true, false, false, false, 1},
      {"both start", false, false, false, false, 0},
      {"stopped before any start", true, true, true, false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    a_->fail_start = c.alpha_fails;
    b_->fail_start = c.beta_fails;
    TMessageLoop loop;
    TServiceHost host(loop, {a_.get(), b_.get()});
    if (c.stop_before_run) host.StopAll();
    std::thread runner([&] { host.Run(); });
    EXPECT_TRUE(WaitFor([&] {
      if (c.stop_before_run) return true;
      size_t settled = 0;
      for (const auto& status : host.Status()) {
        if (status.state == TServiceState::kRunning || status.state == TServiceState::kStopped)
          ++settled;
      }
      return settled == 2 && host.StartFailures().size() == c.failures;
    }));
    host.StopAll();
    runner.join();
    EXPECT_EQ(host.EveryStartFailed(), c.every_start_failed);
    EXPECT_EQ(host.StartFailures().size(), c.failures);
  }
}

// A timed service whose tick blocks until told to go on, to stop it in mid-tick.
// `more_handlers` may add pause and continue handlers that disable and enable the timer.
class TTickingService : public TService {
 public:
  explicit TTickingService(TMessageLoop& loop, unsigned more_handlers = 0)
      : TService("Ticking", "Ticking", "TTicking", kStart | kStop | more_handlers),
        timer(
            loop, [this] { Tick(); }, 1, false) {}
  void ServiceStart() override { timer.SetEnabled(true); }
  void ServiceStop() override { timer.SetEnabled(false); }
  bool ServicePause() override {
    timer.SetEnabled(false);
    return true;
  }
  bool ServiceContinue() override {
    timer.SetEnabled(true);
    return true;
  }
  void Tick() {
    {
      timer.SetEnabled(false);
      TTickReenable reenable(*this, timer);
      ++ticks;
      in_tick = true;
      WaitFor([&] { return release_tick.load(); });
      in_tick = false;
    }
    ++ticks_done;
  }
  TTimer timer;
  std::atomic<int> ticks{0};
  std::atomic<int> ticks_done{0};
  std::atomic<bool> in_tick{false};
  std::atomic<bool> release_tick{false};
};

TEST(ServiceHostTick, StopDuringATickLeavesTheTimerDisabled) {
  TMessageLoop loop;
  TTickingService ticking(loop);
  TServiceHost host(loop, {&ticking});
  std::thread runner([&] { host.Run(); });

  ASSERT_TRUE(WaitFor([&] { return ticking.in_tick.load(); }));
  EXPECT_EQ(host.Control("Ticking", TServiceControl::kStop), "");
  // The host may end its run as soon as the service is stopped; the tick still finishes.
  EXPECT_EQ(host.WaitSettled("Ticking", std::chrono::seconds(20)), TServiceState::kStopped);
  ticking.release_tick = true;
  runner.join();
  EXPECT_FALSE(ticking.timer.Enabled());
  EXPECT_EQ(ticking.ticks.load(), 1);
}

// A pause that arrives while a tick runs: with a pause handler (which disables the timer)
// the ending tick must not enable it again; without one the timer keeps ticking while
// the service is paused.
TEST(ServiceHostTick, PauseDuringATickKeepsTheTimerAsThePauseLeftIt) {
  for (unsigned handlers : {TService::kPause | TService::kContinue, 0u}) {
    const bool has_pause_handler = handlers != 0;
    SCOPED_TRACE(has_pause_handler ? "pause handler" : "no pause handler");
    TMessageLoop loop;
    TTickingService ticking(loop, handlers);
    TServiceHost host(loop, {&ticking});
    std::thread runner([&] { host.Run(); });

    EXPECT_TRUE(WaitFor([&] { return ticking.in_tick.load(); }));
    EXPECT_EQ(host.Control("Ticking", TServiceControl::kPause), "");
    EXPECT_EQ(host.WaitSettled("Ticking", std::chrono::seconds(20)), TServiceState::kPaused);
    ticking.release_tick = true;
    EXPECT_TRUE(WaitFor([&] { return ticking.ticks_done.load() >= 1; }));
    EXPECT_EQ(ticking.timer.Enabled(), !has_pause_handler);

    // Continue: the timer runs again and ticks go on.
    EXPECT_EQ(host.Control("Ticking", TServiceControl::kContinue), "");
    EXPECT_EQ(host.WaitSettled("Ticking", std::chrono::seconds(20)), TServiceState::kRunning);
    EXPECT_TRUE(WaitFor([&] { return ticking.ticks_done.load() >= 2; }));
    EXPECT_TRUE(ticking.timer.Enabled());
    host.StopAll();
    runner.join();
  }
}

TEST(ServiceHostTick, TickWithoutStopEnablesTheTimerAgain) {
  TMessageLoop loop;
  TTickingService ticking(loop);
  ticking.release_tick = true;
  TServiceHost host(loop, {&ticking});
  std::thread runner([&] { host.Run(); });
  bool ticked_twice = WaitFor([&] { return ticking.ticks.load() >= 2; });
  host.StopAll();
  runner.join();
  EXPECT_TRUE(ticked_twice);
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

TEST(ServiceHostStopAll, AFailingStopDoesNotKeepTheProcessAlive) {
  std::vector<std::string> events;
  std::mutex mutex;
  SetEventSink([&](TEventType, std::string_view text) {
    std::lock_guard lock(mutex);
    events.emplace_back(text);
  });
  std::vector<std::string> journal;
  TFakeService stubborn("Stubborn", TService::kStart | TService::kStop, &journal, &mutex);
  stubborn.fail_stop = true;
  TMessageLoop loop;
  TServiceHost host(loop, {&stubborn});
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    host.Run();
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return host.Status()[0].state == TServiceState::kRunning; }));
  host.StopAll();
  bool ended = WaitFor([&] { return returned.load(); });
  if (!ended) loop.Quit();
  runner.join();
  SetEventSink(nullptr);
  EXPECT_TRUE(ended);
  EXPECT_EQ(events, (std::vector<std::string>{"Service failed on stop: stop went wrong"}));
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// A start that waits a long time on the thread's stop flag, as the data module's
// connection retries do.
class TWaitingStartService : public TService {
 public:
  TWaitingStartService() : TService("Waiting", "Waiting", "TWaiting", kStart | kStop) {}
  void ServiceStart() override {
    in_start = true;
    const TStopFlag* flag = CurrentStopFlag();
    saw_flag = flag == &StopFlag();
    if (flag != nullptr && flag->SleepFor(std::chrono::seconds(120))) {
      throw std::runtime_error("start cancelled");
    }
  }
  void ServiceStop() override { ++stops; }
  std::atomic<bool> in_start{false};
  std::atomic<bool> saw_flag{false};
  std::atomic<int> stops{0};
};

// A stop (one service's, or every service's as SIGTERM does) that arrives while a start
// waits ends the wait at once; the service ends stopped and the failed start shows in its
// status.
TEST(ServiceHostStopDuringStart, TheStartsWaitEndsAndTheServiceStops) {
  for (bool stop_all : {false, true}) {
    SCOPED_TRACE(stop_all ? "StopAll" : "stop request");
    SetEventSink([](TEventType, std::string_view) {});
    TMessageLoop loop;
    TWaitingStartService waiting;
    TServiceHost host(loop, {&waiting});
    std::thread runner([&] { host.Run(); });
    ASSERT_TRUE(WaitFor([&] { return waiting.in_start.load(); }));
    EXPECT_TRUE(waiting.saw_flag.load());
    EXPECT_EQ(host.Status()[0].state, TServiceState::kStartPending);
    const auto asked = std::chrono::steady_clock::now();
    if (stop_all) {
      host.StopAll();
    } else {
      EXPECT_EQ(host.Control("Waiting", TServiceControl::kStop), "");
    }
    EXPECT_EQ(host.WaitSettled("Waiting", std::chrono::seconds(20)), TServiceState::kStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    const TServiceHost::TStatus status = host.Status()[0];
    EXPECT_EQ(status.detail.last_error, "Service failed on start: start cancelled");
    EXPECT_TRUE(status.detail.last_error_time.has_value());
    runner.join();
    SetEventSink(nullptr);
    EXPECT_EQ(waiting.stops.load(), 0);  // a start that failed needs no stop
  }
}

TEST(ServiceHostTick, ATickIsShownInTheStatusAndSeesTheStopFlag) {
  TMessageLoop loop;
  TTickingService ticking(loop);
  ticking.release_tick = true;
  TServiceHost host(loop, {&ticking});
  std::thread runner([&] { host.Run(); });
  EXPECT_TRUE(WaitFor([&] { return ticking.ticks.load() >= 1; }));
  host.StopAll();
  runner.join();
  EXPECT_TRUE(host.Status()[0].detail.last_tick.has_value());
  EXPECT_EQ(host.Status()[0].detail.last_error, "");
}

}  // namespace
}  // namespace kevrin
