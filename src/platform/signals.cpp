#include "platform/signals.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/errors.h"

namespace kevrin {

TSignalWatcher::TSignalWatcher(std::function<void(int)> on_signal)
    : TSignalWatcher(std::vector<int>{SIGTERM, SIGINT}, std::move(on_signal)) {}

TSignalWatcher::TSignalWatcher(const std::vector<int>& signals, std::function<void(int)> on_signal)
    : TSignalWatcher(signals, TCoalesce{}, std::move(on_signal)) {}

TSignalWatcher::TSignalWatcher(const std::vector<int>& signals, TCoalesce coalesce,
                               std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)), coalesce_(std::move(coalesce)) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int signal : signals) sigaddset(&mask, signal);
  if (pthread_sigmask(SIG_BLOCK, &mask, &old_mask_) != 0) {
    throw Exception("Cannot block the termination signals");
  }
  signal_fd_.Reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd_.Valid() || !wake_.Valid()) {
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    throw Exception(std::string("Cannot watch the termination signals: ") + std::strerror(error));
  }
  thread_ = std::thread([this] { Watch(); });
}

TSignalWatcher::~TSignalWatcher() {
  wake_.Signal();
  if (thread_.joinable()) thread_.join();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void TSignalWatcher::Watch() {
  using TClock = std::chrono::steady_clock;
  // A burst of a coalesced signal that has not been delivered yet.
  struct TBurst {
    int signal;
    TClock::time_point first;
    TClock::time_point last;
  };
  std::vector<TBurst> bursts;
  const auto due = [this](const TBurst& burst) {
    return std::min(burst.last + coalesce_.quiet, burst.first + coalesce_.longest);
  };
  for (;;) {
    int timeout_ms = -1;
    const TClock::time_point now = TClock::now();
    for (const TBurst& burst : bursts) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due(burst) - now).count();
      const int wait_ms = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, 60000));
      if (timeout_ms < 0 || wait_ms < timeout_ms) timeout_ms = wait_ms;
    }
    pollfd fds[2] = {{signal_fd_.Get(), POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    while (::read(signal_fd_.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      const int signal = static_cast<int>(info.ssi_signo);
      const auto& coalesced = coalesce_.signals;
      if (std::find(coalesced.begin(), coalesced.end(), signal) == coalesced.end()) {
        on_signal_(signal);
        continue;
      }
      const TClock::time_point received = TClock::now();
      auto burst = std::find_if(bursts.begin(), bursts.end(),
                                [signal](const TBurst& b) { return b.signal == signal; });
      if (burst == bursts.end()) {
        bursts.push_back({signal, received, received});
      } else {
        burst->last = received;
      }
    }
    const TClock::time_point after = TClock::now();
    for (auto burst = bursts.begin(); burst != bursts.end();) {
      if (due(*burst) > after) {
        ++burst;
        continue;
      }
      const int signal = burst->signal;
      burst = bursts.erase(burst);
      on_signal_(signal);
    }
  }
}

std::vector<int> ServiceProcessSignals() {
  return {SIGTERM, SIGINT, SIGQUIT, SIGHUP,    SIGUSR1, SIGUSR2,
          SIGALRM, SIGIO,  SIGPROF, SIGVTALRM, SIGPWR,  SIGSTKFLT};
}

bool IsStopSignal(int signal) {
  return signal == SIGTERM || signal == SIGINT || signal == SIGQUIT;
}

void IgnoreSignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

}  // namespace kevrin
