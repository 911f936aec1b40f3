#include "platform/signals.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "runtime/errors.h"

namespace kevrin {

TSignalWatcher::TSignalWatcher(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &mask, &old_mask_) != 0) {
    throw Exception("Cannot block the termination signals");
  }
  signal_fd_.Reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  wake_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signal_fd_.Valid() || !wake_fd_.Valid()) {
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    throw Exception(std::string("Cannot watch the termination signals: ") + std::strerror(error));
  }
  thread_ = std::thread([this] { Watch(); });
}

TSignalWatcher::~TSignalWatcher() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_.Get(), &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void TSignalWatcher::Watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_.Get(), POLLIN, 0}, {wake_fd_.Get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    while (::read(signal_fd_.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      on_signal_(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace kevrin
