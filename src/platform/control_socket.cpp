/*
 * Serves a line-based request protocol on a Unix socket and provides the client side of it. One
 * thread polls the listening socket, the wake descriptor and the connections whose request is
 * still arriving. A complete request moves to a worker thread, which calls the handler, writes the
 * reply and closes the connection, so a connection carries one request and the end of the stream
 * marks the end of the reply. The list of workers belongs to the serving thread; a worker tells it
 * through a shared flag that it has finished. Destruction wakes the serving thread, which joins
 * the workers before it ends.
 */
#include "platform/control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "platform/service_host.h"
#include "platform/status_metrics.h"
#include "platform/status_report.h"

namespace kevrin {
namespace {

// A client that controls a slow service needs a longer time-out than this, or it gives up before
// the answer comes.
constexpr auto kSettleTimeout = std::chrono::seconds(20);
// Checked after each append, so a reply of exactly 65536 bytes is accepted and one more byte is
// refused.
constexpr size_t kMaxReply = 64 * 1024;

std::string ErrnoText(int error) {
  return std::strerror(error);
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the terminating zero needs the last byte.
  // The zeroed structure supplies that zero after the memcpy.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    throw Exception("Control socket path is too long: " + path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Milliseconds left until `deadline`, at least 0.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left already counts as 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends everything or returns false. The deadline is looked at only when the socket's buffer is
// full. MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE, which would by
// default end the process; MSG_DONTWAIT keeps a blocking socket from holding the thread past the
// deadline.
bool SendAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int left = MsLeft(deadline);
      if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The words are views into `text`, so they are valid only as long as its characters are. Runs of
// spaces give no empty words.
std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

// The sizes are compared first because string_view data has no terminating zero to stop
// strncasecmp.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string StatusLine(const std::string& name, TServiceState state) {
  std::string line = name;
  line += ' ';
  line += ServiceStateName(state);
  line += '\n';
  return line;
}

}  // namespace

std::string HandleControlRequest(TServiceHost& host, std::string_view request) {
  while (!request.empty() && (request.back() == '\n' || request.back() == '\r')) {
    request.remove_suffix(1);
  }
  for (char c : request) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xD0 would be negative and be
    // taken for a control character. A tab is refused as well, so the space is the one separator
    // left for SplitWords.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "ERROR: Malformed request\n";
  }
  std::vector<std::string_view> words = SplitWords(request);
  if (words.empty()) return "ERROR: Malformed request\n";

  if (EqualsNoCase(words[0], "status")) {
    // status [--json|--prometheus] [ServiceName], the switch and the name in either order.
    std::string_view form;
    std::string_view name;
    // Each word fills one free slot: "status --json Foo" and "status Foo --json" mean the same,
    // while a second switch, a second name or an unknown switch makes the request malformed.
    for (size_t i = 1; i < words.size(); ++i) {
      if ((EqualsNoCase(words[i], "--json") || EqualsNoCase(words[i], "--prometheus")) &&
          form.empty()) {
        form = words[i];
      } else if (name.empty() && !words[i].starts_with("-")) {
        name = words[i];
      } else {
        return "ERROR: Malformed request\n";
      }
    }
    std::vector<TServiceHost::TStatus> listed;
    for (TServiceHost::TStatus& status : host.Status()) {
      if (!name.empty() && !EqualsNoCase(status.name, name)) continue;
      listed.push_back(std::move(status));
    }
    if (listed.empty()) return "ERROR: " + std::string(TServiceHost::kNoSuchService) + "\n";
    if (EqualsNoCase(form, "--json")) return "OK\n" + StatusJson(listed);
    // A form that is not empty and not --json can only be --prometheus, as the loop above accepts
    // no other switch.
    if (!form.empty()) return "OK\n" + StatusPrometheus(listed, TServiceStatus::TClock::now());
    return "OK\n" + StatusText(listed);
  }
  // Status has returned by now, and the other commands take one name at most. An unknown verb with
  // two arguments is therefore answered as malformed, not as unknown.
  if (words.size() > 2) return "ERROR: Malformed request\n";

  if (EqualsNoCase(words[0], "run")) {
    if (words.size() != 2) return "ERROR: A service name is required\n";
    std::string refused = host.RunNow(words[1]);
    if (!refused.empty()) return "ERROR: " + refused + "\n";
    return "OK\n";
  }

  static constexpr std::pair<std::string_view, TServiceControl> kVerbs[] = {
      {"start", TServiceControl::kStart},
      {"stop", TServiceControl::kStop},
      {"pause", TServiceControl::kPause},
      {"continue", TServiceControl::kContinue},
  };
  for (const auto& [verb, control] : kVerbs) {
    if (!EqualsNoCase(words[0], verb)) continue;
    if (words.size() != 2) return "ERROR: A service name is required\n";
    std::string refused = host.Control(words[1], control);
    // An empty text means that the host accepted the request; otherwise it is the reason for the
    // refusal.
    if (!refused.empty()) return "ERROR: " + refused + "\n";
    // Blocks the calling thread until the service settles or kSettleTimeout runs out. The reply
    // carries the state returned here, under the service's name as the host spells it, not as the
    // request did.
    TServiceState state = host.WaitSettled(words[1], kSettleTimeout);
    for (const TServiceHost::TStatus& status : host.Status()) {
      if (EqualsNoCase(status.name, words[1])) return "OK\n" + StatusLine(status.name, state);
    }
    return "OK\n";
  }
  return "ERROR: Unknown command\n";
}

// A connection whose request has not fully arrived. Destroying it closes the socket, and the
// deadline covers the whole request, so sending it byte by byte gains no time.
struct TControlServer::TPendingClient {
  TUniqueFd fd;
  std::string request;
  std::chrono::steady_clock::time_point deadline;
};

// The flag is shared with the thread, which sets it as its last act; a join after that hardly
// waits.
struct TControlServer::TWorker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// Answers a connection that will not be served and closes it. The request bytes that have
// arrived are read first, so that the peer reads the answer and an orderly end instead of
// a connection reset.
void Refuse(TUniqueFd client, std::string_view reply) {
  // Runs on the serving thread, so the wait is kept to 200 ms and the drain below neither blocks
  // nor reads much more than 64 KB.
  SendAll(client.Get(), reply, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  ::shutdown(client.Get(), SHUT_WR);
  char sink[4096];
  for (size_t drained = 0; drained < 64 * 1024;) {
    ssize_t n = ::recv(client.Get(), sink, sizeof(sink), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// Allows the service's own effective user and root, by the credentials the kernel recorded for the
// peer. When they cannot be read, the answer is no.
bool PeerMayControl(int client) {
  ucred peer{};
  socklen_t peer_size = sizeof(peer);
  return ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 &&
         (peer.uid == ::geteuid() || peer.uid == 0);
}

enum class TReadOutcome { kWaiting, kComplete, kTooLong, kClosed };

// Reads what has arrived of a request. The request ends at its first line end or when the
// peer finishes writing; a peer that leaves without writing anything is Closed.
TReadOutcome ReadRequest(int client, std::string& request) {
  char buffer[512];
  for (;;) {
    ssize_t n = ::recv(client, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TReadOutcome::kWaiting;
    if (n < 0) return TReadOutcome::kClosed;
    // A peer may end its request by closing its writing side instead of sending a line end:
    // "status" and then the end of the stream is a complete request.
    if (n == 0) return request.empty() ? TReadOutcome::kClosed : TReadOutcome::kComplete;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') break;
      request.push_back(buffer[i]);
      // The line end is not stored, so a request of exactly kMaxControlRequest characters still
      // passes.
      if (request.size() > kMaxControlRequest) return TReadOutcome::kTooLong;
    }
    // Bytes that came after the line end in the same read are dropped, as a connection carries one
    // request.
    if (std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr)
      return TReadOutcome::kComplete;
  }
}

}  // namespace

TControlServer::TControlServer(std::string socket_path, TRequestHandler handler)
    : path_(std::move(socket_path)), handler_(std::move(handler)) {
  sockaddr_un address = SocketAddress(path_);

  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      throw Exception("Control socket path exists and is not a socket: " + path_);
    }
    // An existing socket file may be left from a process that ended without removing it. If a
    // connection succeeds, a process is still listening and the file must stay; otherwise it is
    // removed, because bind fails on an existing path.
    TUniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.Valid() &&
        ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      throw Exception("Another kevrin-service process is running on " + path_);
    }
    ::unlink(path_.c_str());
  }

  // Non-blocking, because AcceptClients accepts until nothing is left and would otherwise hang the
  // serving thread there.
  listen_fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd_.Valid()) throw Exception("Cannot create control socket: " + ErrnoText(errno));
  // Created owner-only: no other user can connect between bind and chmod.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(listen_fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) {
    throw Exception("Cannot bind control socket " + path_ + ": " + ErrnoText(bind_error));
  }
  if (::chmod(path_.c_str(), 0600) != 0 ||
      ::listen(listen_fd_.Get(), static_cast<int>(kMaxControlClients)) != 0) {
    // Saved because unlink may change errno. The file is removed by hand, as the destructor does
    // not run when the constructor throws.
    int error = errno;
    ::unlink(path_.c_str());
    throw Exception("Cannot listen on control socket " + path_ + ": " + ErrnoText(error));
  }
  if (!wake_.Valid()) {
    int error = errno;
    ::unlink(path_.c_str());
    throw Exception("Cannot create control socket: " + ErrnoText(error));
  }
  // Started last: the members it uses are ready, and no later throw can destroy a joinable thread,
  // which would end the process.
  thread_ = std::thread([this] { Serve(); });
}

// The join lasts until every worker has finished, so a handler still at work holds the destructor
// up. The path is removed only after that.
TControlServer::~TControlServer() {
  wake_.Signal();
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void TControlServer::Serve() {
  std::vector<TPendingClient> clients;
  std::vector<pollfd> fds;
  for (;;) {
    ReapWorkers(false);
    fds.clear();
    fds.push_back({wake_.Fd(), POLLIN, 0});
    fds.push_back({listen_fd_.Get(), POLLIN, 0});
    auto next_deadline = std::chrono::steady_clock::time_point::max();
    for (const TPendingClient& client : clients) {
      fds.push_back({client.fd.Get(), POLLIN, 0});
      next_deadline = std::min(next_deadline, client.deadline);
    }
    // At least 1 ms, since MsLeft gives 0 for the last fraction and poll would then spin until the
    // deadline. With no clients there is no deadline to wait for.
    int timeout = clients.empty() ? -1 : std::max(MsLeft(next_deadline), 1);
    // A finished worker is reaped at the next wake; with workers running, wake now and then.
    if (!workers_.empty() && (timeout < 0 || timeout > 100)) timeout = 100;
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;

    const auto now = std::chrono::steady_clock::now();
    std::vector<TPendingClient> waiting;
    for (size_t i = 0; i < clients.size(); ++i) {
      TPendingClient& client = clients[i];
      // Entries 0 and 1 are the wake descriptor and the listener, so client i is at i + 2. After
      // an interrupted poll the revents say nothing and are taken as 0; the deadlines are still
      // checked.
      const short revents = ready > 0 ? fds[i + 2].revents : 0;
      TReadOutcome outcome = TReadOutcome::kWaiting;
      if (revents != 0) outcome = ReadRequest(client.fd.Get(), client.request);
      if (outcome == TReadOutcome::kComplete) {
        Dispatch(std::move(client.fd), std::move(client.request));
      } else if (outcome == TReadOutcome::kClosed) {
        continue;  // closed with the TPendingClient
      } else if (outcome == TReadOutcome::kTooLong) {
        Refuse(std::move(client.fd), "ERROR: Request too long\n");
      } else if (client.deadline <= now) {
        Refuse(std::move(client.fd), "ERROR: Request timed out\n");
      } else {
        waiting.push_back(std::move(client));
      }
    }
    clients = std::move(waiting);
    // New clients are accepted only after the loop above, which relies on `clients` matching `fds`
    // entry by entry.
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) AcceptClients(clients);
  }
  clients.clear();
  ReapWorkers(true);
}

void TControlServer::AcceptClients(std::vector<TPendingClient>& clients) {
  for (;;) {
    // Accepted sockets do not inherit the listener's non-blocking mode, which is why reads and
    // writes on them pass MSG_DONTWAIT.
    TUniqueFd client(::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.Valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: all taken; anything else: tried again at the next wake
    }
    if (!PeerMayControl(client.Get())) {
      Refuse(std::move(client), "ERROR: Access denied\n");
    } else if (clients.size() >= kMaxControlClients) {
      Refuse(std::move(client), "ERROR: Too many control connections\n");
    } else {
      clients.push_back(
          {std::move(client), {}, std::chrono::steady_clock::now() + kControlRequestTimeout});
    }
  }
}

void TControlServer::Dispatch(TUniqueFd client, std::string request) {
  // Finished workers count until ReapWorkers removes them at the start of a pass of the serving
  // loop.
  if (workers_.size() >= kMaxControlWorkers) {
    Refuse(std::move(client), "ERROR: Too many requests at once\n");
    return;
  }
  TWorker& worker = workers_.emplace_back();
  auto done = worker.done;
  // Shared so that the socket survives a failed thread start: the thread's function is destroyed
  // then, and the catch below still needs the descriptor to send the refusal.
  auto owned = std::make_shared<TUniqueFd>(std::move(client));
  try {
    worker.thread = std::thread([this, owned, done, request = std::move(request)] {
      std::string reply;
      try {
        reply = handler_(request);
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the process, so the client gets
        // its text instead.
        reply = std::string("ERROR: ") + e.what() + "\n";
      }
      SendAll(owned->Get(), reply, std::chrono::steady_clock::now() + std::chrono::seconds(5));
      // Closing tells the client that the reply is complete. It comes before the flag, so a worker
      // marked done no longer holds a connection.
      owned->Reset();
      done->store(true);
    });
  } catch (const std::exception&) {
    workers_.pop_back();
    Refuse(std::move(*owned), "ERROR: Too many requests at once\n");
  }
}

// Without `wait_for_all` it joins only workers whose flag is set, so the serving thread is not
// held up by a running handler.
void TControlServer::ReapWorkers(bool wait_for_all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (wait_for_all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// One deadline covers connecting, sending and reading together. An "ERROR: ..." answer is returned
// like any other reply; exceptions are for failures of the exchange itself.
std::string SendControlRequest(const std::string& socket_path, std::string_view request,
                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un address = SocketAddress(socket_path);
  TUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) throw Exception("Cannot create socket: " + ErrnoText(errno));
  // A listener whose queue is full answers EAGAIN: try again until the deadline.
  for (;;) {
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EINPROGRESS) {
      const int left = MsLeft(deadline);
      if (left == 0) throw Exception("The service process did not accept the connection in time");
      if (error == EINPROGRESS) {
        pollfd p{fd.Get(), POLLOUT, 0};
        if (::poll(&p, 1, left) <= 0) {
          throw Exception("The service process did not accept the connection in time");
        }
        int result = 0;
        socklen_t size = sizeof(result);
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &result, &size);
        if (result == 0) break;
        throw Exception("Cannot reach the service process at " + socket_path + ": " +
                        ErrnoText(result));
      }
      // Pauses up to 20 ms between attempts, but never beyond the deadline: with 7 ms left it
      // sleeps 7 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
      continue;
    }
    throw Exception("Cannot reach the service process at " + socket_path + ": " + ErrnoText(error));
  }
  std::string line(request);
  line += '\n';
  // A request refused early (too long, access denied) finds the socket closed while it is
  // still being written; the answer waiting to be read says why.
  const bool sent = SendAll(fd.Get(), line, deadline);
  std::string reply;
  char buffer[1024];
  for (;;) {
    pollfd p{fd.Get(), POLLIN, 0};
    int left = MsLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) {
      throw Exception("The service process did not answer in time");
    }
    ssize_t n = ::recv(fd.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      const int error = errno;
      // The server may close while part of the request is still unread, which shows here as a
      // reset. What was read before it is taken as the reply.
      if (!reply.empty() && (error == ECONNRESET || error == EPIPE)) break;
      throw Exception("Cannot read the reply: " + ErrnoText(error));
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    if (reply.size() > kMaxReply) throw Exception("The reply is too long");
  }
  // A failed send is reported only when no answer explains it. After a complete send, an empty
  // reply is returned as it is.
  if (reply.empty() && !sent) throw Exception("Cannot send the request to " + socket_path);
  return reply;
}

}  // namespace kevrin
