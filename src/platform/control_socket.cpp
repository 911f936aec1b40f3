#include "platform/control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/service_host.h"
#include "base/errors.h"

namespace kevrin {
namespace {

constexpr int kClientReadTimeoutMs = 5000;
constexpr auto kSettleTimeout = std::chrono::seconds(20);
constexpr size_t kMaxReply = 64 * 1024;

std::string ErrnoText(int error) {
  return std::strerror(error);
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    throw Exception("Control socket path is too long: " + path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Milliseconds left until `deadline`, at least 0.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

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
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "ERROR: Malformed request\n";
  }
  std::vector<std::string_view> words = SplitWords(request);
  if (words.empty() || words.size() > 2) return "ERROR: Malformed request\n";

  if (EqualsNoCase(words[0], "status")) {
    std::string reply = "OK\n";
    bool found = false;
    for (const TServiceHost::TStatus& status : host.Status()) {
      if (words.size() == 2 && !EqualsNoCase(status.name, words[1])) continue;
      found = true;
      reply += StatusLine(status.name, status.state);
    }
    if (!found) return "ERROR: " + std::string(TServiceHost::kNoSuchService) + "\n";
    return reply;
  }

  static constexpr std::pair<std::string_view, TServiceControl> kVerbs[] = {
      {"start", TServiceControl::Start},
      {"stop", TServiceControl::Stop},
      {"pause", TServiceControl::Pause},
      {"continue", TServiceControl::Continue},
  };
  for (const auto& [verb, control] : kVerbs) {
    if (!EqualsNoCase(words[0], verb)) continue;
    if (words.size() != 2) return "ERROR: A service name is required\n";
    std::string refused = host.Control(words[1], control);
    if (!refused.empty()) return "ERROR: " + refused + "\n";
    TServiceState state = host.WaitSettled(words[1], kSettleTimeout);
    for (const TServiceHost::TStatus& status : host.Status()) {
      if (EqualsNoCase(status.name, words[1])) return "OK\n" + StatusLine(status.name, state);
    }
    return "OK\n";
  }
  return "ERROR: Unknown command\n";
}

TControlServer::TControlServer(std::string socket_path, Handler handler)
    : path_(std::move(socket_path)), handler_(std::move(handler)) {
  sockaddr_un address = SocketAddress(path_);

  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      throw Exception("Control socket path exists and is not a socket: " + path_);
    }
    TUniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.Valid() &&
        ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      throw Exception("Another kevrin-service process is running on " + path_);
    }
    ::unlink(path_.c_str());
  }

  listen_fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_.Valid()) throw Exception("Cannot create control socket: " + ErrnoText(errno));
  // Created owner-only: no other user can connect between bind and chmod.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(listen_fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) {
    throw Exception("Cannot bind control socket " + path_ + ": " + ErrnoText(bind_error));
  }
  if (::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_.Get(), 8) != 0) {
    int error = errno;
    ::unlink(path_.c_str());
    throw Exception("Cannot listen on control socket " + path_ + ": " + ErrnoText(error));
  }
  if (!wake_.Valid()) {
    int error = errno;
    ::unlink(path_.c_str());
    throw Exception("Cannot create control socket: " + ErrnoText(error));
  }
  thread_ = std::thread([this] { Serve(); });
}

TControlServer::~TControlServer() {
  wake_.Signal();
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void TControlServer::Serve() {
  while (wake_.WaitReadable(listen_fd_.Get())) {
    TUniqueFd client(::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.Valid()) ServeClient(client.Get());
  }
}

void TControlServer::ServeClient(int client) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientReadTimeoutMs);

  ucred peer{};
  socklen_t peer_size = sizeof(peer);
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
      (peer.uid != ::geteuid() && peer.uid != 0)) {
    SendAll(client, "ERROR: Access denied\n", deadline);
    return;
  }

  std::string request;
  char buffer[256];
  bool complete = false;
  while (!complete) {
    pollfd p{client, POLLIN, 0};
    int left = MsLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) {
      SendAll(client, "ERROR: Request timed out\n", deadline + std::chrono::seconds(1));
      return;
    }
    ssize_t n = ::recv(client, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;  // the peer finished writing
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        complete = true;
        break;
      }
      request.push_back(buffer[i]);
    }
    if (request.size() > kMaxControlRequest) {
      SendAll(client, "ERROR: Request too long\n", deadline + std::chrono::seconds(1));
      return;
    }
  }
  std::string reply = handler_(request);
  SendAll(client, reply, std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

std::string SendControlRequest(const std::string& socket_path, std::string_view request,
                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un address = SocketAddress(socket_path);
  TUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) throw Exception("Cannot create socket: " + ErrnoText(errno));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw Exception("Cannot reach the service process at " + socket_path + ": " + ErrnoText(errno));
  }
  std::string line(request);
  line += '\n';
  if (!SendAll(fd.Get(), line, deadline)) {
    throw Exception("Cannot send the request to " + socket_path);
  }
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
    if (n < 0) throw Exception("Cannot read the reply: " + ErrnoText(errno));
    if (n == 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    if (reply.size() > kMaxReply) throw Exception("The reply is too long");
  }
  return reply;
}

}  // namespace kevrin
