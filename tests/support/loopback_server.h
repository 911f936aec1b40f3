#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kevrin::testkit {

// Every wait of the test server is bounded by this.
inline constexpr int kServerWaitMs = 10000;

// Waits for `events` on `fd` for at most `timeout_ms`.
inline bool PollFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Reads exactly `count` bytes; false when the peer closes or a wait times out.
inline bool ReadAll(int fd, uint8_t* out, size_t count) {
  while (count > 0) {
    if (!PollFor(fd, POLLIN, kServerWaitMs)) return false;
    const ssize_t n = ::recv(fd, out, count, 0);
    if (n <= 0) return false;
    out += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

inline void WriteAll(int fd, const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    const ssize_t n = ::send(fd, p, count, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    count -= static_cast<size_t>(n);
  }
}

// One frame: 4-byte big-endian length, then the bytes.
inline bool ReadFrame(int fd, std::vector<uint8_t>& out) {
  uint8_t length[4];
  if (!ReadAll(fd, length, 4)) return false;
  const uint32_t n = (uint32_t{length[0]} << 24) | (uint32_t{length[1]} << 16) |
                     (uint32_t{length[2]} << 8) | length[3];
  if (n > (1u << 26)) return false;
  out.resize(n);
  return ReadAll(fd, out.data(), n);
}

inline void WriteLength(int fd, uint32_t n) {
  const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  WriteAll(fd, length, 4);
}

inline void WriteFrame(int fd, const std::vector<uint8_t>& bytes) {
  WriteLength(fd, static_cast<uint32_t>(bytes.size()));
  WriteAll(fd, bytes.data(), bytes.size());
}

// Waits (bounded) until the client closes its end.
inline void WaitForClose(int fd) {
  uint8_t byte;
  while (PollFor(fd, POLLIN, kServerWaitMs) && ::recv(fd, &byte, 1, 0) > 0) {
  }
}

// A TCP server on 127.0.0.1 and a free port that accepts one connection and runs
// `session` on it in a thread of its own.
class TLoopbackServer {
 public:
  explicit TLoopbackServer(std::function<void(int)> session) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, session = std::move(session)] {
      if (!PollFor(listener_, POLLIN, kServerWaitMs)) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      session(fd);
      ::close(fd);
    });
  }
  ~TLoopbackServer() {
    Join();
    ::close(listener_);
  }
  // Waits until the session has ended and its connection is closed.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kevrin::testkit
