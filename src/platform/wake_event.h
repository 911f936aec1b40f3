#pragma once

#include <sys/eventfd.h>

#include <cstdint>

#include "base/unique_fd.h"

namespace kevrin {

// Lets one thread end another thread's wait on a descriptor: the waiting thread calls
// WaitReadable, any thread calls Signal.
class TWakeEvent {
 public:
  TWakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // False when the event could not be created (errno tells why).
  bool Valid() const { return fd_.Valid(); }

  void Signal() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof(one));
  }

  // The descriptor that turns readable once the event is signalled, for callers that poll
  // several descriptors themselves.
  int Fd() const { return fd_.Get(); }

  // Waits until `fd` is readable (true) or the event was signalled or the wait failed (false).
  bool WaitReadable(int fd) const;

 private:
  TUniqueFd fd_;
};

}  // namespace kevrin
