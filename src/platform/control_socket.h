#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "platform/wake_event.h"

namespace kevrin {

class TServiceHost;

// The control socket of the running service process: a Unix stream socket, mode 0600,
// that takes one request line per connection ("<verb> [ServiceName]\n") and answers
// "OK\n" followed by the result lines, or "ERROR: <text>\n". Only the process's own user
// and root may talk to it ("ERROR: Access denied"). Requests longer than
// kMaxControlRequest bytes ("ERROR: Request too long"), or not finished within
// kControlRequestTimeout ("ERROR: Request timed out"), are answered with an error.
//
// Clients are served side by side: one poll loop reads the requests of up to
// kMaxControlClients connections at once, each with its own deadline, and every complete
// request is carried out on a thread of its own (at most kMaxControlWorkers at once), so
// a client that connects and sends nothing, or a start that takes its time, never holds
// up a status request. Connections beyond the caps are answered with an error and closed.
inline constexpr size_t kMaxControlRequest = 512;
inline constexpr size_t kMaxControlClients = 64;
inline constexpr size_t kMaxControlWorkers = 8;
inline constexpr std::chrono::milliseconds kControlRequestTimeout{5000};

class TControlServer {
 public:
  using TRequestHandler = std::function<std::string(std::string_view request)>;

  // Creates the socket at `socket_path` and serves it on a thread of its own. A stale
  // socket left by an ended process is replaced; a socket that a live process answers on
  // is not (kevrin::Exception).
  TControlServer(std::string socket_path, TRequestHandler handler);
  // Stops accepting, closes the waiting connections, waits for the requests being carried
  // out and removes the socket.
  ~TControlServer();

  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

 private:
  struct TPendingClient;
  struct TWorker;

  void Serve();
  void AcceptClients(std::vector<TPendingClient>& clients);
  void Dispatch(TUniqueFd client, std::string request);
  void ReapWorkers(bool wait_for_all);

  std::string path_;
  TRequestHandler handler_;
  TUniqueFd listen_fd_;
  TWakeEvent wake_;
  std::list<TWorker> workers_;  // used by the serving thread only
  std::thread thread_;
};

// The host's answer to one request line: start|stop|pause|continue <ServiceName>, or
// status [--json|--prometheus] [ServiceName]. Verbs and names are compared without
// regard to letter case.
std::string HandleControlRequest(TServiceHost& host, std::string_view request);

// Sends one request line to the socket and returns the reply text. The whole exchange,
// the connect included, ends within `timeout`. A reply the server sent before closing the
// connection is returned even when the request could not be written in full (a request
// refused early). Throws kevrin::Exception when the socket cannot be reached or does not
// answer in time.
std::string SendControlRequest(const std::string& socket_path, std::string_view request,
                               std::chrono::milliseconds timeout);

}  // namespace kevrin
