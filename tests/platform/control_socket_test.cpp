/*
 * Drives a service host and a control server over a Unix socket in a temporary folder, and checks
 * the text a client gets back for each request line. A request goes from SendControlRequest
 * through the socket to the server, whose handler passes it to HandleControlRequest and so to the
 * host, while the host runs its loop on a thread of its own. State changes are therefore seen by
 * polling with WaitFor, and the server has to go before the host its handler uses. Other tests
 * leave the client helper aside and work on raw sockets, to hold connections open, fill queues or
 * leave a stale socket file behind.
 */
#include "platform/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <poll.h>

#include <cstring>

#include "base/errors.h"
#include "platform/service_host.h"
#include "platform/timer.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::WaitFor;

// One service in another state is enough for false; an empty status list gives true.
bool AllRunning(const TServiceHost& host) {
  for (const auto& status : host.Status()) {
    if (status.state != TServiceState::kRunning) return false;
  }
  return true;
}

// The services and the loop are declared before host_, which holds pointers to them, so they are
// destroyed after it.
class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<TServiceHost>(loop_, std::vector<TService*>{&alpha_, &beta_});
    runner_ = std::thread([this] { host_->Run(); });
    // The services start on the runner thread, so requests must wait until both run. If this
    // fails, the test body is skipped but TearDown still runs, where resetting the empty server_
    // does nothing.
    ASSERT_TRUE(WaitFor([&] { return AllRunning(*host_); }));
    path_ = folder_.Path() + "test.ctl";
    server_ = std::make_unique<TControlServer>(
        path_, [this](std::string_view request) { return HandleControlRequest(*host_, request); });
  }
  void TearDown() override {
    // The order matters: the server's handler dereferences host_, so the server goes first.
    // StopAll then lets Run return, without which the join would wait for good.
    server_.reset();
    host_->StopAll();
    runner_.join();
  }
  std::string Ask(std::string_view request) {
    // The 30 seconds are an upper bound on the exchange, not a delay.
    return SendControlRequest(path_, request, std::chrono::seconds(30));
  }

  testkit::TTempFolder folder_;
  TMessageLoop loop_;
  TService alpha_{"Alpha", "Alpha Display", "TAlpha", 0};
  TService beta_{"Beta", "Beta Display", "TBeta", 0};
  std::unique_ptr<TServiceHost> host_;
  std::thread runner_;
  std::string path_;
  std::unique_ptr<TControlServer> server_;
};

TEST_F(ControlSocketTest, AnswersEachRequest) {
  struct TCase {
    const char* request;
    const char* reply;
  };
  // The rows run in order against the same two services and build on each other: the second "stop
  // Beta" fails because the first one worked, and "start Beta" then brings it back. Names and
  // commands match in any case, while the reply uses the registered spelling.
  const TCase cases[] = {
      {"status",
       "OK\nAlpha Running\n  last tick: never\n  last error: none\nBeta Running\n  last tick: "
       "never\n  last error: none\n"},
      {"STATUS beta", "OK\nBeta Running\n  last tick: never\n  last error: none\n"},
      {"status Gamma", "ERROR: The specified service does not exist as an installed service.\n"},
      {"pause Alpha", "OK\nAlpha Paused\n"},
      {"continue alpha", "OK\nAlpha Running\n"},
      {"stop Beta", "OK\nBeta Stopped\n"},
      {"stop Beta", "ERROR: The service has not been started.\n"},
      {"start Beta", "OK\nBeta Running\n"},
      {"start Beta", "ERROR: An instance of the service is already running.\n"},
      {"stop", "ERROR: A service name is required\n"},
      {"fly Alpha", "ERROR: Unknown command\n"},
      {"stop Alpha Beta", "ERROR: Malformed request\n"},
      {"", "ERROR: Malformed request\n"},
      {"stop\tAlpha", "ERROR: Malformed request\n"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Ask(c.request), c.reply) << "request: " << c.request;
  }
}

TEST_F(ControlSocketTest, SocketIsOwnerOnlyAndGuardedAgainstSecondServersAndLongRequests) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The refused constructor must leave the socket file of the running server in place, which the
  // next request proves by using the same path.
  EXPECT_THROW(TControlServer(path_, [](std::string_view) { return std::string("OK\n"); }),
               Exception);
  // The running server is still there.
  EXPECT_EQ(Ask("status alpha"), "OK\nAlpha Running\n  last tick: never\n  last error: none\n");

  std::string long_request(kMaxControlRequest + 100, 'x');
  EXPECT_EQ(Ask(long_request), "ERROR: Request too long\n");
}

// A client that connects and sends nothing (yet).
TUniqueFd ConnectIdle(const std::string& path) {
  TUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  // A failed connect is recorded without leaving the function, since the ASSERT macros cannot be
  // used where a value is returned. The caller owns the descriptor either way.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  return fd;
}

// What the server has written to `fd` until it closed the connection (bounded).
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[256];
  // Ends at the close, on an error, after 10 seconds of silence or after 1000 reads of up to 256
  // bytes; what arrived so far is returned in each case.
  for (int rounds = 0; rounds < 1000; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST_F(ControlSocketTest, IdleClientsDoNotHoldUpOthersAndTheCapRefusesTheRest) {
  // Idle clients hang on; every status request is still answered at once (a one-client
  // server would make each of them wait out the idle clients' request time-out first).
  std::vector<TUniqueFd> idle;
  // Leaves two places under the cap: with a cap of 8, six idle clients. The later steps need both,
  // one for the slow client and one for the request made beside it. Adding 2 to i, not taking it
  // from the cap, keeps the unsigned arithmetic from wrapping.
  for (size_t i = 0; i + 2 < kMaxControlClients; ++i) idle.push_back(ConnectIdle(path_));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(SendControlRequest(path_, "status alpha", std::chrono::seconds(3)),
              "OK\nAlpha Running\n  last tick: never\n  last error: none\n");
  }
  // A request carried out while a slow client is writing its own line.
  TUniqueFd slow = ConnectIdle(path_);
  // Nine bytes without a line end: the server has to keep this part until the rest arrives.
  // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the test
  // program.
  ASSERT_EQ(::send(slow.Get(), "status be", 9, MSG_NOSIGNAL), 9);
  EXPECT_EQ(SendControlRequest(path_, "stop Alpha", std::chrono::seconds(10)),
            "OK\nAlpha Stopped\n");
  // Completes the line to "status beta", which is answered although another client's request was
  // carried out in between.
  ASSERT_EQ(::send(slow.Get(), "ta\n", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(ReadToEnd(slow.Get()), "OK\nBeta Running\n  last tick: never\n  last error: none\n");

  // The pending connections are full: the next ones are told so and closed.
  idle.push_back(ConnectIdle(path_));
  // The slow client has been answered and closed by the server, so these two bring the idle
  // clients from the cap less two up to the cap itself.
  idle.push_back(ConnectIdle(path_));
  for (int extra = 0; extra < 3; ++extra) {
    TUniqueFd refused = ConnectIdle(path_);
    // The refusal comes without the client having sent a byte.
    EXPECT_EQ(ReadToEnd(refused.Get()), "ERROR: Too many control connections\n");
  }
  EXPECT_EQ(SendControlRequest(path_, "status", std::chrono::seconds(3)),
            "ERROR: Too many control connections\n");
  idle.clear();
  // The server notices the closed clients in its own time, so the request is repeated until a
  // place is free. Alpha was stopped above, so this reply also shows that the command was carried
  // out, not just accepted.
  EXPECT_TRUE(WaitFor([&] {
    try {
      return SendControlRequest(path_, "start alpha", std::chrono::seconds(3)) ==
             "OK\nAlpha Running\n";
    } catch (const Exception&) {
      // A failed exchange counts as "not yet" and is tried again.
      return false;
    }
  }));
}

TEST_F(ControlSocketTest, RequestsRefusedEarlyAreToldWhyNotReset) {
  // The server stops reading after kMaxControlRequest bytes while the client is still
  // writing; the client reads the answer, not "Connection reset by peer".
  for (size_t size : {kMaxControlRequest + 1, size_t{64 * 1024}, size_t{4 * 1024 * 1024}}) {
    // The sizes go from one byte over the limit to 4 MiB, where the client still has much to write
    // when the server gives up reading.
    EXPECT_EQ(Ask(std::string(size, 'x')), "ERROR: Request too long\n") << size;
  }
  EXPECT_EQ(Ask("status beta"), "OK\nBeta Running\n  last tick: never\n  last error: none\n");
}

TEST_F(ControlSocketTest, AnotherUserIsDeniedEvenWhenTheSocketModeLetsItIn) {
  // The socket's mode keeps other users out; the peer check is the second wall. Open the
  // first one and connect as another user: nothing may be carried out.
  ASSERT_EQ(::chmod(folder_.Path().c_str(), 0755), 0);
  // Connecting to a Unix socket needs write permission on its file and search permission on its
  // folder; both are granted now, so only the peer check is left to refuse.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child takes on the other user, as the test process could not change back. Its assertions
  // would not reach the parent's results, so it sends the reply over the pipe for the parent to
  // judge.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    std::string reply;
    // The group is changed first, because after setuid the process would no longer have the right
    // to do it. Without the privilege to switch users, the text set here reaches the parent and
    // fails the comparison there.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      reply = "cannot drop to another user";
    } else {
      try {
        reply = SendControlRequest(path_, "stop Alpha", std::chrono::seconds(10));
      } catch (const std::exception& e) {
        reply = std::string("exception: ") + e.what();
      }
    }
    // The child leaves by _exit, so it runs neither TearDown nor the destructors, which would act
    // on the folder and threads of the parent's fixture.
    [[maybe_unused]] ssize_t n = ::write(out[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The end of the pipe is seen only when both write ends are closed: the parent's just above, and
  // the child's when it exits.
  std::string reply = ReadToEnd(out[0]);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(reply, "ERROR: Access denied\n");
  // Alpha still running shows that the denied "stop Alpha" had no effect.
  EXPECT_EQ(Ask("status"),
            "OK\nAlpha Running\n  last tick: never\n  last error: none\nBeta Running\n  last tick: "
            "never\n  last error: none\n");
}

TEST(ControlSocket, TheClientsWholeExchangeIsBoundedConnectIncluded) {
  testkit::TTempFolder folder;
  const std::string path = folder.Path() + "full.ctl";
  // A listener that never accepts, its queue filled up.
  TUniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.Get(), 0), 0);
  std::vector<TUniqueFd> queued;
  // The sockets do not block, so a connect to a full queue fails at once and ends the loop; 16 is
  // only an upper limit. The descriptors are kept in `queued` so the connections stay open.
  for (int i = 0; i < 16; ++i) {
    TUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) break;
    queued.push_back(std::move(fd));
  }
  try {
    SendControlRequest(path, "status", std::chrono::milliseconds(300));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    // The text is compared because it tells a time-out while connecting from one while waiting for
    // the reply.
    EXPECT_STREQ(e.what(), "The service process did not accept the connection in time");
  }
  // Accepted but never answered: the same bound.
  queued.clear();
  // Taking one connection off the queue makes room for the next client, so the 300 milliseconds
  // below run out in the wait for an answer, not in the connect.
  TUniqueFd taken(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  (void)taken;
  EXPECT_THROW(SendControlRequest(path, "status", std::chrono::milliseconds(300)), Exception);
}

TEST(ControlSocket, StaleSocketIsReplacedAndOtherFilesAreKept) {
  testkit::TTempFolder folder;
  std::string path = folder.Path() + "stale.ctl";
  {
    // A socket file whose process has gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // bind creates the file and closing the descriptor does not remove it, which leaves a socket
    // file that nobody listens on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  auto echo = [](std::string_view request) { return "OK\n" + std::string(request) + "\n"; };
  {
    // Unlike the path of a running server, this one is taken over, since nothing answers on it.
    TControlServer server(path, echo);
    EXPECT_EQ(SendControlRequest(path, "hello", std::chrono::seconds(30)), "OK\nhello\n");
  }
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket is removed with its server";

  std::string plain = folder.Path() + "plain.ctl";
  testkit::WriteFile(plain, "keep me");
  // A path that holds something other than a socket is refused, and the file keeps its content.
  EXPECT_THROW(TControlServer(plain, echo), Exception);
  EXPECT_EQ(testkit::ReadFile(plain), "keep me");

  // A name of 200 characters does not fit sun_path, which has 108 bytes on Linux; the constructor
  // throws where a shortened path would name another file.
  EXPECT_THROW(TControlServer(folder.Path() + std::string(200, 'n'), echo), Exception);
  EXPECT_THROW(SendControlRequest(folder.Path() + "nobody.ctl", "status", std::chrono::seconds(5)),
               Exception);
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// Runs python3's JSON parser over `json` and prints what it found of each service:
// name, state, last tick, last error text and figures.
std::string ParsedByPython(const std::string& json, const testkit::TTempFolder& folder) {
  // A parser from outside the program judges the JSON, so malformed output shows up as a failure.
  // The tick is reduced to True or False, repr makes control characters visible, and the figures
  // are sorted so their order does not matter.
  const std::string input = folder.Path() + "status.json";
  testkit::WriteFile(input, json);
  return testkit::PythonOutput(
      "import json,sys\n"
      "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
      "for s in d[\"services\"]:\n"
      "  e = s[\"last_error\"]\n"
      "  print(s[\"name\"], s[\"state\"], s[\"last_tick\"] is not None,"
      " repr(e[\"text\"]) if e else None, sorted(s[\"figures\"].items()))",
      input);
}

TEST_F(ControlSocketTest, StatusShowsTicksErrorsAndFiguresAsTextAndAsJson) {
  // One moment serves for every tick, figure and error, so a single stamp fits all the expected
  // texts.
  const auto when = TServiceStatus::TClock::now();
  alpha_.Status().MarkTick(when);
  alpha_.Status().SetFigure("last archive", TFigureValue::NumberAtTime(7, when));
  alpha_.Status().SetFigure("archives waiting", TFigureValue::Number(2));
  alpha_.Status().SetFigure("archives waiting", TFigureValue::Number(3));  // replaced in place
  // A byte count gets its size for people in the text form only, from 1 KiB on.
  alpha_.Status().SetFigure("free bytes", TFigureValue::Bytes(1610612736));
  // Below 1024 bytes the text shows the bare number. The figure above is 1610612736 / 1073741824 =
  // 1.5, hence "(1.5 GiB)".
  alpha_.Status().SetFigure("archive folder bytes", TFigureValue::Bytes(512));
  alpha_.Status().SetFigure("min free bytes", TFigureValue::Text("unknown"));
  // An error text with quotes, a backslash, line breaks, a control byte, Cyrillic and a
  // byte that is not UTF-8.
  beta_.Status().MarkError("Грешка \"x\" C:\\db\r\nnext\x01 \xff end", when);

  const std::string stamp = FormatStatusTime(when);
  // Figures appear in the order they were first set. In the error the carriage return and the line
  // feed each become a space, so it stays on one line; the other odd bytes pass unchanged.
  EXPECT_EQ(Ask("status"), "OK\nAlpha Running\n  last tick: " + stamp +
                               "\n  last error: none\n  last archive: 7 at " + stamp +
                               "\n  archives waiting: 3\n  free bytes: 1610612736 (1.5 GiB)\n"
                               "  archive folder bytes: 512\n  min free bytes: unknown\n"
                               "Beta Running\n  last tick: never\n"
                               "  last error: " +
                               stamp + " Грешка \"x\" C:\\db  next\x01 \xff end\n");

  for (const char* request :
       {"status --json", "STATUS --JSON", "status --json beta", "status beta --json"}) {
    const std::string reply = Ask(request);
    ASSERT_EQ(reply.rfind("OK\n", 0), 0u) << reply;
    const std::string parsed = ParsedByPython(reply.substr(3), folder_);
    // JSON keeps the line breaks, which repr prints as \r\n, and the byte that is not UTF-8
    // arrives as the replacement character U+FFFD, bytes EF BF BD. False stands for no tick yet
    // and [] for no figures.
    const std::string beta =
        "Beta Running False 'Грешка \"x\" C:\\\\db\\r\\nnext\\x01 \xEF\xBF\xBD end' []\n";
    if (std::string(request).find("beta") != std::string::npos) {
      EXPECT_EQ(parsed, beta) << request;
    } else {
      // Figure values are strings in the JSON, the numbers included, and a byte count carries no
      // readable size.
      EXPECT_EQ(parsed,
                "Alpha Running True None [('archive folder bytes', '512'), ('archives waiting', "
                "'3'), ('free bytes', '1610612736'), ('last archive', '7 at " +
                    stamp + "'), ('min free bytes', 'unknown')]\n" + beta)
          << reply;
    }
  }
  // The same state as Prometheus text: the service's figures as numbers, its error as an age.
  for (const char* request : {"status --prometheus beta", "STATUS BETA --PROMETHEUS"}) {
    const std::string reply = Ask(request);
    EXPECT_EQ(reply.rfind("OK\n# HELP kevrin_service_up ", 0), 0u) << reply;
    // The leading line break ties the match to the start of a line, so a HELP or TYPE line cannot
    // satisfy it.
    EXPECT_NE(reply.find("\nkevrin_service_up{service=\"Beta\"} 1\n"), std::string::npos) << reply;
    // The age depends on when the request is made, so only the name and label are compared.
    EXPECT_NE(reply.find("\nkevrin_last_error_age_seconds{service=\"Beta\"} "), std::string::npos)
        << reply;
    EXPECT_EQ(reply.find("Alpha"), std::string::npos) << reply;
  }
  const std::string both = Ask("status --prometheus");
  EXPECT_NE(both.find("\nkevrin_sender_archives_waiting{service=\"Alpha\"} 3\n"), std::string::npos)
      << both;
  // A repeated format flag, two formats at once and an unknown flag are all malformed, and an
  // unknown service gets the plain error line even when JSON was asked for.
  EXPECT_EQ(Ask("status --json --json"), "ERROR: Malformed request\n");
  EXPECT_EQ(Ask("status --json --prometheus"), "ERROR: Malformed request\n");
  EXPECT_EQ(Ask("status Alpha Beta"), "ERROR: Malformed request\n");
  EXPECT_EQ(Ask("status --yaml"), "ERROR: Malformed request\n");
  EXPECT_EQ(Ask("status --json Gamma"),
            "ERROR: The specified service does not exist as an installed service.\n");
}

// A service whose work is a timer with a long countdown; its tick can be held.
class TTickerService : public TService {
 public:
  // The countdown is far longer than the test, so each tick counted comes from a run request.
  explicit TTickerService(TMessageLoop& loop)
      : TService("Ticker", "Ticker Display", "TTicker", kStart | kStop),
        timer_(
            loop, [this] { Tick(); }, 3600 * 1000) {}
  void ServiceStart() override { timer_.SetEnabled(true); }
  void ServiceStop() override { timer_.SetEnabled(false); }
  TTimer* WorkTimer() override { return &timer_; }

  // Atomic, as the test's thread and the one that runs the tick share them.
  std::atomic<int> ticks{0};
  std::atomic<bool> in_tick{false};
  std::atomic<bool> hold{false};

 private:
  void Tick() {
    // Set before the hold loop, so a test that sees in_tick knows the tick is under way and cannot
    // finish until hold is cleared.
    in_tick = true;
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ticks;
    in_tick = false;
  }
  // Declared after the atomics that Tick uses, so it is destroyed before them.
  TTimer timer_;
};

TEST(ControlSocketRun, RunMakesTheWorkTimerOfARunningServiceTickNow) {
  testkit::TTempFolder folder;
  TMessageLoop loop;
  TTickerService ticker(loop);
  TService plain{"Plain", "Plain Display", "TPlain", 0};
  TServiceHost host(loop, {&ticker, &plain});
  std::thread runner([&] { host.Run(); });
  ASSERT_TRUE(WaitFor([&] { return AllRunning(host); }));
  const std::string path = folder.Path() + "test.ctl";
  {
    // The inner block destroys the server before the host is stopped, as its handler refers to the
    // host.
    TControlServer server(
        path, [&](std::string_view request) { return HandleControlRequest(host, request); });
    const auto ask = [&](std::string_view request) {
      return SendControlRequest(path, request, std::chrono::seconds(30));
    };
    EXPECT_EQ(ticker.ticks, 0);
    EXPECT_EQ(ask("run Ticker"), "OK\n");
    // "OK" confirms the request, not the finished tick, so the count is polled.
    EXPECT_TRUE(WaitFor([&] { return ticker.ticks == 1; }));

    // While a tick runs, another is not queued behind it.
    ticker.hold = true;
    EXPECT_EQ(ask("RUN ticker"), "OK\n");
    ASSERT_TRUE(WaitFor([&] { return ticker.in_tick.load(); }));
    EXPECT_EQ(ask("run Ticker"),
              "ERROR: The service's work is running now or waits for its start; try again "
              "later.\n");
    ticker.hold = false;
    EXPECT_TRUE(WaitFor([&] { return ticker.ticks == 2; }));

    const struct {
      const char* request;
      const char* reply;
    } refused[] = {
        {"run Plain", "ERROR: The service has no timed work to run.\n"},
        {"run", "ERROR: A service name is required\n"},
        {"run Gamma", "ERROR: The specified service does not exist as an installed service.\n"},
        {"run Ticker Plain", "ERROR: Malformed request\n"},
    };
    for (const auto& c : refused) EXPECT_EQ(ask(c.request), c.reply) << c.request;

    EXPECT_EQ(ask("stop Ticker"), "OK\nTicker Stopped\n");
    EXPECT_EQ(ask("run Ticker"), "ERROR: The service has not been started.\n");
    // Still two: neither the request refused during the tick nor the one after the stop left a
    // tick behind.
    EXPECT_EQ(ticker.ticks, 2);
  }
  host.StopAll();
  runner.join();
}

}  // namespace
}  // namespace kevrin
