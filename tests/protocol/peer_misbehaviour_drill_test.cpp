// Drill: a central server that misbehaves. Every way a peer can break an exchange ends it
// with a clear error, and no later than the time-outs allow.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "protocol/class_registry.h"
#include "protocol/component_stream.h"
#include "protocol/exchange.h"
#include "protocol/loopback_server.h"

namespace kevrin {
namespace {

using testkit::LoopbackServer;
using testkit::ReadFrame;
using testkit::WaitForClose;
using testkit::WriteAll;
using testkit::WriteFrame;
using testkit::WriteLength;

constexpr int kReadTimeoutMs = 400;
// Slack on top of the time-out for scheduling on a busy machine.
constexpr int kSlackMs = 3000;

std::vector<uint8_t> EncodedBytes(const TComponent& object) {
  TMemoryStream buffer;
  EncodeMessage(buffer, object);
  return buffer.Bytes();
}

// Waits (bounded) until the client hangs up, without reading a byte of what it sent. A
// client whose unsent bytes fill the window never gets its end through: the wait ends
// well after the client's time-out.
void WaitForHangUpWithoutReading(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  for (int i = 0; i < 20; ++i) {
    if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
  }
}

// After the request has been read whole, `then` answers.
std::function<void(int)> AfterRequest(std::function<void(int)> then) {
  return [then](int fd) {
    std::vector<uint8_t> frame;
    if (ReadFrame(fd, frame)) then(fd);
  };
}

struct TPeerCase {
  const char* what;
  std::function<void(int)> session;
  bool large_request;  // a request larger than the socket buffers can take
  std::string message;
};

struct TOutcome {
  std::string message;
  long long elapsed_ms = 0;
};

TOutcome RunExchange(const TPeerCase& c) {
  LoopbackServer server(c.session);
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
  return outcome;
}

TEST(PeerMisbehaviourDrill, EveryBrokenPeerEndsTheExchangeWithAClearErrorWithinTheTimeOuts) {
  RegisterProtocolClasses();
  const TPeerCase cases[] = {
      {"closes inside the length", AfterRequest([](int fd) { WriteAll(fd, "\0\0", 2); }), false,
       "Connection Closed Gracefully."},
      {"closes inside the frame", AfterRequest([](int fd) {
         WriteLength(fd, 4000);
         WriteAll(fd, "TPF0\x19TPharmServerSendFileResult", 30);
       }),
       false, "Connection Closed Gracefully."},
      {"frame length of 4 GiB", AfterRequest([](int fd) {
         WriteLength(fd, 0xFFFFFFFFu);
         WaitForClose(fd);
       }),
       false, "Invalid reply length 4294967295: above the limit of 67108864 bytes."},
      {"garbage instead of a frame", AfterRequest([](int fd) {
         WriteAll(fd, "HTTP/1.0 400 Bad Request\r\n\r\n", 28);
         WaitForClose(fd);
       }),
       false, "Invalid reply length 1213486160: above the limit of 67108864 bytes."},
      {"garbage inside a frame", AfterRequest([](int fd) {
         std::vector<uint8_t> junk(512);
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 97 + 13);
         WriteFrame(fd, junk);
         WaitForClose(fd);
       }),
       false, "Invalid stream format"},
      {"answer of the wrong class", AfterRequest([](int fd) {
         WriteFrame(fd, EncodedBytes(TPharmServerNomActualizationResult()));
         WaitForClose(fd);
       }),
       false, "Invalid class typecast"},
      {"stalls past the read time-out", AfterRequest([](int fd) { WaitForClose(fd); }), false,
       "Read Timeout"},
      {"stalls inside the reply", AfterRequest([](int fd) {
         WriteLength(fd, 100);
         WriteAll(fd, "TPF0", 4);
         WaitForClose(fd);
       }),
       false, "Read Timeout"},
      {"accepts and never reads", WaitForHangUpWithoutReading, true,
       "Socket Error # 110\r\nConnection timed out."},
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
