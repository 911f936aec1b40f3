/*
 * Opens a TCP connection with a time limit and moves exact byte counts over it. The constructor
 * resolves the host and tries its addresses until one connects, leaving the non-blocking
 * descriptor in fd_. Write and ReadExact then loop over partial transfers and call WaitFor when
 * the socket is not ready. Failures there come as exceptions, and fd_ at -1 means not connected.
 */
#include "platform/tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "base/unique_fd.h"
#include "platform/socket_errors.h"

namespace kevrin {
namespace {

struct TAddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Waits for `events`; returns false on time-out. Retries on EINTR with the time left.
bool WaitFor(int fd, short events, int timeout_ms) {
  using TClock = std::chrono::steady_clock;
  // A fixed deadline keeps signals from extending the wait: after one at 300 of 1000 ms, the next
  // poll gets about 700.
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    // poll takes a negative timeout as no limit, so a deadline already past must become 0.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw ESocketError(SocketErrorText(errno));
  }
}

}  // namespace

std::string SocketErrorText(int error) {
  return "Socket Error # " + std::to_string(error) + "\r\n" + std::strerror(error) + ".";
}

TTcpClient::TTcpClient(const std::string& host, int port, int connect_timeout_ms,
                       int read_timeout_ms)
    : host_(host), port_(port), read_timeout_ms_(read_timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (port <= 0 || port > 65535) throw EConnectError("Invalid port " + service + ".");
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw EConnectError("Host not found.");
  }
  const std::unique_ptr<addrinfo, TAddrInfoDeleter> addresses(found);
  // Each address in turn (a name may resolve to IPv6 and IPv4); the last failure is reported.
  std::string failure = "Host not found.";
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    TUniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (fd.Get() < 0) {
      failure = SocketErrorText(errno);
      continue;
    }
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        failure = SocketErrorText(errno);
        continue;
      }
      // The limit holds for each address: two silent ones at 5000 ms take about 10 seconds.
      if (!WaitFor(fd.Get(), POLLOUT, connect_timeout_ms)) {
        failure = "Connect timed out.";
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        failure = SocketErrorText(error);
        continue;
      }
    }
    // Small writes go out without waiting for earlier ones to be acknowledged; the connection
    // works even if this option cannot be set.
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The object takes ownership only on success, since its destructor does not run when the
    // constructor throws.
    fd_ = fd.Release();
    return;
  }
  throw EConnectError(failure);
}

TTcpClient::~TTcpClient() {
  Disconnect();
}

void TTcpClient::Disconnect() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second call, such as the destructor's, do nothing.
    fd_ = -1;
  }
}

void TTcpClient::Write(const void* bytes, size_t count) {
  if (fd_ < 0) throw EConnectionClosed("Not Connected");
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    // MSG_NOSIGNAL turns writing to a closed connection into an EPIPE error; SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd_, p, count, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      count -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The time-out starts anew with each wait, so it limits a stall and not the whole transfer.
      if (!WaitFor(fd_, POLLOUT, read_timeout_ms_)) throw ESocketError(SocketErrorText(ETIMEDOUT));
      continue;
    }
    throw ESocketError(SocketErrorText(errno));
  }
}

// When this throws, bytes already received have left the stream, so a repeated call would start in
// the middle of the data.
void TTcpClient::ReadExact(void* bytes, size_t count) {
  if (fd_ < 0) throw EConnectionClosed("Not Connected");
  auto* p = static_cast<uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t n = ::recv(fd_, p, count, 0);
    if (n > 0) {
      p += n;
      count -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) throw EConnectionClosed("Connection Closed Gracefully.");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd_, POLLIN, read_timeout_ms_)) throw EReadTimeout("Read Timeout");
      continue;
    }
    throw ESocketError(SocketErrorText(errno));
  }
}

}  // namespace kevrin
