// Drill: a central server that misbehaves. Every way a peer can break an exchange ends it
// with a clear error, and no later than the time-outs allow.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/class_registry.h"
#include "protocol/component_stream.h"
#include "protocol/exchange.h"
#include "support/hostile_peer.h"

namespace kevrin {
namespace {

using testkit::TLoopbackServer;
using testkit::WaitForClose;
using testkit::WriteAll;
using testkit::WriteLength;

constexpr int kReadTimeoutMs = 400;
// Slack on top of the time-out for scheduling on a busy machine.
constexpr int kSlackMs = 3000;

// Holds the connection open, reading nothing, until the exchange has ended on the client's
// side (`exchange_done` becomes readable). A client that closes with unsent bytes filling the
// window never gets its end through, so the hang-up cannot be seen on the socket; closing
// earlier would reset the connection under a client still sending.
void HoldWithoutReading(int exchange_done) {
  testkit::PollFor(exchange_done, POLLIN, testkit::kServerWaitMs);
}

struct TPeerCase {
  const char* what;
  testkit::TPeerSession session;  // none: HoldWithoutReading
  bool large_request;             // a request larger than the socket buffers can take
  std::string message;
};

struct TOutcome {
  std::string message;
  long long elapsed_ms = 0;
};

TOutcome RunExchange(const TPeerCase& c) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const TUniqueFd exchange_done(pipe_fds[0]);
  const TUniqueFd exchange_ended(pipe_fds[1]);
  TLoopbackServer server([&c, &exchange_done](int fd) {
    if (c.session) {
      c.session(fd);
    } else {
      HoldWithoutReading(exchange_done.Get());
    }
  });
  const auto start = std::chrono::steady_clock::now();
  TOutcome outcome{"(no error)"};
  try {
    auto connection = ConnectToCentralServer("127.0.0.1", server.Port(), 2000, kReadTimeoutMs);
    TPharmServerSendFileCommand command;
    command.PacketFileName = "/x/Archive1.rar";
    if (c.large_request) command.Data.SetSize(48u * 1024 * 1024);
    SendCommand<TPharmServerSendFileResult>(*connection, command);
  } catch (const Exception& e) {
    outcome.message = e.what();
  }
  outcome.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  (void)::write(exchange_ended.Get(), "x", 1);
  server.Join();
  return outcome;
}

TEST(PeerMisbehaviourDrill, EveryBrokenPeerEndsTheExchangeWithAClearErrorWithinTheTimeOuts) {
  RegisterProtocolClasses();
  const TPeerCase cases[] = {
      {"closes inside the length", testkit::ClosesInsideTheLength(2), false,
       "Connection Closed Gracefully."},
      {"closes inside the frame",
       testkit::ClosesInsideTheFrame(std::string("TPF0\x19TPharmServerSendFileResult", 30)), false,
       "Connection Closed Gracefully."},
      {"frame length of 4 GiB", testkit::AnnouncesFourGiB(), false,
       "Invalid reply length 4294967295: above the limit of 67108864 bytes."},
      {"garbage instead of a frame",
       testkit::SendsInsteadOfAFrame("HTTP/1.0 400 Bad Request\r\n\r\n"), false,
       "Invalid reply length 1213486160: above the limit of 67108864 bytes."},
      {"garbage inside a frame", testkit::SendsJunkFrame(512), false, "Invalid stream format"},
      {"answer of the wrong class", testkit::Answers(TPharmServerNomActualizationResult()), false,
       "Invalid class typecast"},
      {"stalls past the read time-out", testkit::StallsAfterTheRequest(), false, "Read Timeout"},
      {"stalls inside the reply", testkit::AfterRequest([](int fd) {
         WriteLength(fd, 100);
         WriteAll(fd, "TPF0", 4);
         WaitForClose(fd);
       }),
       false, "Read Timeout"},
      {"accepts and never reads", nullptr, true, "Socket Error # 110\r\nConnection timed out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TOutcome outcome = RunExchange(c);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_LT(outcome.elapsed_ms, kReadTimeoutMs + kSlackMs);
  }
}

}  // namespace
}  // namespace kevrin
