/*
 * Moves bytes and length prefixes over the sockets of both ports and escapes text for the record.
 * Waiting is done in polls of at most 200 ms, with the stop flag tested between them, so a stop is
 * noticed even if the signal did not interrupt a call. Reading waits first and then receives,
 * while writing tries to send first and waits only when the socket is full. Failures come back as
 * return values, and a short read count is left for the caller to interpret.
 */
#include "sim_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace kevrin::sim {
namespace {

// A client that takes no byte of a reply for this long is given up, so that it holds up
// neither the other clients nor a stop.
constexpr auto kWriteStallLimit = std::chrono::seconds(3);

}  // namespace

bool WaitReadable(int fd, TClock::time_point deadline, const TStopFlag& stop) {
  while (stop == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    // The cast drops fractions, so less than one millisecond left counts as passed and does not
    // spin on zero timeouts.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    // A hang-up or socket error also ends the wait; the recv that follows reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

size_t ReadUpTo(int fd, uint8_t* out, size_t count, TClock::time_point deadline,
                const TStopFlag& stop) {
  size_t got = 0;
  while (got < count) {
    if (!WaitReadable(fd, deadline, stop)) break;
    const ssize_t n = ::recv(fd, out + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed its side; the bytes that came before are still counted.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool WriteAll(int fd, const void* bytes, size_t count, const TStopFlag& stop) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  auto stall_deadline = TClock::now() + kWriteStallLimit;
  while (count > 0) {
    if (stop != 0) return false;
    // MSG_NOSIGNAL turns a vanished client into an error instead of a fatal SIGPIPE, and
    // MSG_DONTWAIT keeps a full socket from blocking past the stop test.
    const ssize_t n = ::send(fd, p, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      count -= static_cast<size_t>(n);
      // Any progress restarts the limit, so a slow client that keeps reading may take longer in
      // total.
      stall_deadline = TClock::now() + kWriteStallLimit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (TClock::now() >= stall_deadline) return false;
      pollfd waiting{fd, POLLOUT, 0};
      ::poll(&waiting, 1, 200);
      continue;
    }
    return false;
  }
  return true;
}

bool WriteLength(int fd, uint32_t n, const TStopFlag& stop) {
  const uint8_t b[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return WriteAll(fd, b, 4, stop);
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not look like control characters; they are
  // copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

int ListenOnLoopback(int port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0) {
    // close may overwrite errno, which the caller prints.
    const int saved = errno;
    ::close(listener);
    errno = saved;
    return -1;
  }
  return listener;
}

int WaitForConnection(int first, int second, TClock::time_point deadline, const TStopFlag& stop) {
  while (stop == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) return -1;
    // poll ignores a negative descriptor and leaves its revents at zero. If both are ready,
    // `first` wins.
    pollfd p[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    const int rc = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 200)));
    if (rc < 0 && errno != EINTR) return -1;
    if (rc > 0) {
      if (p[0].revents & POLLIN) return first;
      if (p[1].revents & POLLIN) return second;
    }
  }
  return -1;
}

}  // namespace kevrin::sim
