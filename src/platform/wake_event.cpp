/*
 * Waits on the descriptor and the event together without a time limit; if both are ready, the
 * event wins.
 */
#include "platform/wake_event.h"

#include <poll.h>

#include <cerrno>

namespace kevrin {

bool TWakeEvent::WaitReadable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {fd_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & POLLIN) return true;
  }
}

}  // namespace kevrin
