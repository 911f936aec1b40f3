#include "platform/signals.h"

#include <errno.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/errors.h"

namespace kevrin {

TSignalWatcher::TSignalWatcher(std::function<void(int)> on_signal)
    : TSignalWatcher(std::vector<int>{SIGTERM, SIGINT}, std::move(on_signal)) {}

TSignalWatcher::TSignalWatcher(const std::vector<int>& signals, std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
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
  while (wake_.WaitReadable(signal_fd_.Get())) {
    signalfd_siginfo info{};
    while (::read(signal_fd_.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      on_signal_(static_cast<int>(info.ssi_signo));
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
