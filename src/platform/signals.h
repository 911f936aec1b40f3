#pragma once

#include <csignal>
#include <functional>
#include <thread>

#include "base/unique_fd.h"
#include "platform/wake_event.h"

namespace kevrin {

// Delivers SIGTERM and SIGINT to a callback on a thread of its own instead of their
// default action. Construct it before any other thread starts, so that every thread
// inherits the blocked mask; the mask is restored on destruction.
class TSignalWatcher {
 public:
  explicit TSignalWatcher(std::function<void(int signal)> on_signal);
  ~TSignalWatcher();

  TSignalWatcher(const TSignalWatcher&) = delete;
  TSignalWatcher& operator=(const TSignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void(int)> on_signal_;
  sigset_t old_mask_;
  TUniqueFd signal_fd_;
  TWakeEvent wake_;
  std::thread thread_;
};

}  // namespace kevrin
