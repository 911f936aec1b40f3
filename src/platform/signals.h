#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "platform/wake_event.h"

namespace kevrin {

// Delivers signals to a callback on a thread of its own instead of their default action.
// Construct it before any other thread starts, so that every thread inherits the blocked
// mask; the mask is restored on destruction. Child processes start with every signal at
// its default and none blocked (TChildProcess).
class TSignalWatcher {
 public:
  // SIGTERM and SIGINT.
  explicit TSignalWatcher(std::function<void(int signal)> on_signal);
  // Each signal of `signals`.
  TSignalWatcher(const std::vector<int>& signals, std::function<void(int signal)> on_signal);

  // A burst of one signal that asks for work whose repeat adds nothing (SIGHUP: read the
  // settings again) is delivered once: after `quiet` has passed without another, and at the
  // latest `longest` after the first of the burst, so a steady stream of them still gets
  // through. Other signals are delivered as they come, a coalesced one waiting meanwhile.
  struct TCoalesce {
    std::vector<int> signals;
    std::chrono::milliseconds quiet{0};
    std::chrono::milliseconds longest{0};
  };
  TSignalWatcher(const std::vector<int>& signals, TCoalesce coalesce,
                 std::function<void(int signal)> on_signal);
  ~TSignalWatcher();

  TSignalWatcher(const TSignalWatcher&) = delete;
  TSignalWatcher& operator=(const TSignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void(int)> on_signal_;
  TCoalesce coalesce_;
  sigset_t old_mask_;
  TUniqueFd signal_fd_;
  TWakeEvent wake_;
  std::thread thread_;
};

// The signals whose default action ends a service process although nothing is wrong with
// it: the stop requests (SIGTERM, SIGINT, SIGQUIT), the reload request (SIGHUP) and the
// stray ones (SIGUSR1, SIGUSR2, SIGALRM, SIGIO, SIGPROF, SIGVTALRM, SIGPWR, SIGSTKFLT) a
// careless administrator or a script may send. Signals that report a fault of the process
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP, SIGXCPU) keep their default.
std::vector<int> ServiceProcessSignals();
bool IsStopSignal(int signal);

// Sets `signal` to be ignored in this process (SIGPIPE: a peer that goes away makes a
// write fail with EPIPE instead of ending the process; SIGXFSZ likewise with EFBIG).
void IgnoreSignal(int signal);

}  // namespace kevrin
