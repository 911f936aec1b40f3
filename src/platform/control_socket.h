#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "platform/wake_event.h"

namespace kevrin {

class TServiceHost;

// The control socket of the running service process: a Unix stream socket, mode 0600,
// that takes one request line per connection ("<verb> [ServiceName]\n") and answers
// "OK\n" followed by the result lines, or "ERROR: <text>\n". Only the process's own user
// and root may talk to it. Requests longer than kMaxControlRequest bytes, or not finished
// within a few seconds, are answered with an error.
inline constexpr size_t kMaxControlRequest = 512;

class TControlServer {
 public:
  using Handler = std::function<std::string(std::string_view request)>;

  // Creates the socket at `socket_path` and serves it on a thread of its own. A stale
  // socket left by an ended process is replaced; a socket that a live process answers on
  // is not (kevrin::Exception).
  TControlServer(std::string socket_path, Handler handler);
  ~TControlServer();

  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

 private:
  void Serve();
  void ServeClient(int client);

  std::string path_;
  Handler handler_;
  TUniqueFd listen_fd_;
  TWakeEvent wake_;
  std::thread thread_;
};

// The host's answer to one request line: start|stop|pause|continue <ServiceName>, or
// status [ServiceName]. Verbs and names are compared without regard to letter case.
std::string HandleControlRequest(TServiceHost& host, std::string_view request);

// Sends one request line to the socket and returns the reply text. Throws kevrin::Exception
// when the socket cannot be reached or does not answer within `timeout`.
std::string SendControlRequest(const std::string& socket_path, std::string_view request,
                               std::chrono::milliseconds timeout);

}  // namespace kevrin
