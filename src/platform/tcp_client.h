#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kevrin {

// One TCP connection of the client, opened on construction and closed on destruction.
// Every wait (connect, each read, each write) is bounded by poll(); failures raise:
// EConnectError "Connect timed out." / "Host not found." / "Socket Error # %d\r\n%s" while
// connecting, then EReadTimeout "Read Timeout", EConnectionClosed
// "Connection Closed Gracefully." and ESocketError "Socket Error # %d\r\n%s".
class TTcpClient {
 public:
  TTcpClient(const std::string& host, int port, int connect_timeout_ms, int read_timeout_ms);
  ~TTcpClient();
  TTcpClient(const TTcpClient&) = delete;
  TTcpClient& operator=(const TTcpClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Disconnect();

  // Writes all bytes; each wait for room in the send buffer is bounded by the read time-out.
  void Write(const void* bytes, size_t count);
  // Reads exactly `count` bytes; each wait for data is bounded by the read time-out.
  void ReadExact(void* bytes, size_t count);

  int ReadTimeoutMs() const { return read_timeout_ms_; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

 private:
  std::string host_;
  int port_;
  int read_timeout_ms_;
  int fd_ = -1;
};

// "Socket Error # %d\r\n%s" for an errno value.
std::string SocketErrorText(int error);

}  // namespace kevrin
