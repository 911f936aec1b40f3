/*
 * Runs TCP exchanges over the loopback address and checks what the client sends, how replies are
 * judged and which error texts failures give. A test hands a session function to a loopback
 * server, which reads the request and writes bytes back while the test body connects, sends a
 * command and inspects the typed result. Requests captured by the session are examined only after
 * it has stored them. Message classes must be registered before anything is decoded, so the
 * fixture does that first. Other tests need no session: they cover time-out limits, the
 * credentials block and connects that fail.
 */
#include "protocol/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol/class_registry.h"
#include "protocol/component_stream.h"
#include "protocol/packed_block.h"
#include "protocol/test_bytes.h"
#include "support/loopback_server.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::ReadFrame;
using testkit::TLoopbackServer;
using testkit::WaitForClose;
using testkit::WriteFrame;
using testkit::WriteLength;

constexpr int kShortTimeoutMs = 300;

class Exchange : public ::testing::Test {
 protected:
  // Decoding looks up a class by the name in the stream, so registration has to come before the
  // first decode. It runs again for each test in the process and must bear repetition.
  void SetUp() override { RegisterProtocolClasses(); }
};

// Gives the stream alone; the length in front of it comes from WriteFrame or an explicit
// WriteLength.
std::vector<uint8_t> EncodedBytes(const TComponent& object) {
  TMemoryStream buffer;
  EncodeMessage(buffer, object);
  return buffer.Bytes();
}

// A reply whose CustomerInfo block holds `lines`, valid unless told otherwise.
template <class Result>
std::unique_ptr<Result> Reply(std::initializer_list<std::string> lines) {
  auto result = std::make_unique<Result>();
  StringListToBlock(result->CustomerInfo, TStringList(lines));
  // Has to follow the filling of the block: JudgeReply refuses a reply whose recorded size differs
  // from the block's real size.
  result->StoredCustomerInfoSize = static_cast<int64_t>(result->CustomerInfo.Size());
  return result;
}

std::unique_ptr<TTcpClient> Connect(int port, int read_timeout_ms = 5000) {
  return ConnectToCentralServer("127.0.0.1", port, 5000, read_timeout_ms);
}

TEST_F(Exchange, RefreshAndConfirmOnOneConnection) {
  // These outlive the server in the block below: the session fills them, and the checks read them
  // once the server is gone.
  std::unique_ptr<TComponent> first_request, second_request;
  TSettingsValues settings;
  settings.ClientPharmacyID = 17;
  settings.ClientPharmacyPassword = "парола";
  TOrderCustomer customer;
  FillCustomerFromSettings(customer, settings);
  EXPECT_EQ(customer.Password, u"парола");
  EXPECT_EQ(customer.CustomerCode, 17);
  {
    TLoopbackServer server([&](int fd) {
      std::vector<uint8_t> frame;
      if (!ReadFrame(fd, frame)) return;
      TMemoryStream in(frame);
      first_request = DecodeMessage(in);
      auto reply = Reply<TPharmServerNomActualizationResult>({"CustomerAuthorized=1"});
      reply->CentralSyncAction = csaLock;
      reply->ActionRequestID = 300;
      reply->NomKey = 12;
      reply->NextDataResponseCheckInterval = -1;
      WriteFrame(fd, EncodedBytes(*reply));
      if (!ReadFrame(fd, frame)) return;
      TMemoryStream in2(frame);
      second_request = DecodeMessage(in2);
      WriteFrame(fd,
                 EncodedBytes(*Reply<TPharmServerConfirmActionResult>({"CustomerAuthorized=1"})));
      WaitForClose(fd);
    });

    // Declared after the server and so destroyed before it, also when a call throws; the session's
    // WaitForClose depends on the client closing.
    auto connection = Connect(server.Port());
    TMemoryStream buffer;
    TPharmServerRefreshDataCommand1 refresh;
    refresh.AssignCustomer(customer);
    auto result = SendCommand<TPharmServerNomActualizationResult>(*connection, refresh, buffer);
    EXPECT_EQ(JudgeReply(*result).verdict, ReplyVerdict::Accepted);
    EXPECT_EQ(result->CentralSyncAction, csaLock);
    EXPECT_EQ(result->ActionRequestID, 300);
    EXPECT_EQ(result->NomKey, 12);

    TPharmServerConfirmActionCommand confirm;
    confirm.AssignCustomer(customer);
    // The confirmation repeats the id and action of the refresh reply, so the server's 300 must
    // reach the client and come back to pass the last check.
    confirm.ActionRequestID = static_cast<int32_t>(result->ActionRequestID);
    confirm.CentralSyncAction = result->CentralSyncAction;
    // The same buffer serves both exchanges, so bytes left from the refresh must not get into this
    // frame.
    auto confirmed = SendCommand<TPharmServerConfirmActionResult>(*connection, confirm, buffer);
    EXPECT_EQ(JudgeReply(*confirmed).verdict, ReplyVerdict::Accepted);
    CloseConnection(connection);
    EXPECT_EQ(connection, nullptr);
    CloseConnection(connection);  // safe on a closed connection
  }                               // the server has finished its session
  ASSERT_NE(first_request, nullptr);
  // A request of another class makes this reference cast throw, which fails the test.
  auto& request = dynamic_cast<TPharmServerRefreshDataCommand1&>(*first_request);
  TStringList credentials;
  BlockToStringList(credentials, request.CustomerInfo);
  EXPECT_EQ(credentials.Value("Password"), "парола");
  EXPECT_EQ(credentials.Value("CustomerCode"), "17");
  ASSERT_NE(second_request, nullptr);
  EXPECT_EQ(dynamic_cast<TPharmServerConfirmActionCommand&>(*second_request).ActionRequestID, 300);
}

TEST_F(Exchange, FrameIsBigEndianLengthThenStream) {
  std::vector<uint8_t> raw;
  TLoopbackServer server([&](int fd) {
    raw.resize(4);
    if (!testkit::ReadAll(fd, raw.data(), 4)) return;
    // Widening to size_t before the shift keeps a high first byte from overflowing int. Here 00 00
    // 00 E4 gives 228.
    const size_t n =
        (size_t{raw[0]} << 24) | (size_t{raw[1]} << 16) | (size_t{raw[2]} << 8) | raw[3];
    raw.resize(4 + n);
    if (!testkit::ReadAll(fd, raw.data() + 4, n)) return;
    WriteFrame(fd, EncodedBytes(*Reply<TPharmServerNomActualizationResult>({})));
    WaitForClose(fd);
  });
  TPharmServerRefreshDataCommand1 refresh;
  // A block of fixed size makes the stream length predictable: 150 bytes of data plus 78 for the
  // signature, names, lengths and end marks give 228.
  refresh.CustomerInfo.Assign(std::string(150, 'c'));
  refresh.StoredCustomerInfoSize = 150;
  {
    auto connection = Connect(server.Port());
    SendCommand<TPharmServerNomActualizationResult>(*connection, refresh);
  }
  // The session fills raw before it replies, and SendCommand returns only after the reply, so the
  // bytes are complete here.
  ASSERT_EQ(raw.size(), 4u + 228u);
  EXPECT_EQ(testkit::Hex({raw.begin(), raw.begin() + 8}), "00 00 00 E4 54 50 46 30");
}

struct TVerdictCase {
  const char* what;
  std::function<std::unique_ptr<TPharmServerLoginResult>()> make;
  ReplyVerdict verdict;
  std::string message;
};

TEST_F(Exchange, JudgeReplyOrder) {
  // The cases pin the order of the checks: first the CustomerInfo block, then ErrorMessage, then
  // authorisation. Where two faults are present, the earlier check decides the verdict and the
  // message. The accepted case also shows that the name is matched without regard to case and that
  // 01 counts as 1.
  const TVerdictCase cases[] = {
      {"empty CustomerInfo beats ErrorMessage",
       [] {
         // The stored size and the block size are both 0 and so agree; the emptiness alone makes
         // the block invalid.
         auto r = std::make_unique<TPharmServerLoginResult>();
         r->ErrorMessage = "сървърна грешка";
         return r;
       },
       ReplyVerdict::CustomerInfoInvalid,
       "Грешка при получаване на данни за достъпа от централния сървър!"},
      {"size mismatch",
       [] {
         auto r = Reply<TPharmServerLoginResult>({"CustomerAuthorized=1"});
         r->StoredCustomerInfoSize += 1;
         return r;
       },
       ReplyVerdict::CustomerInfoInvalid,
       "Грешка при получаване на данни за достъпа от централния сървър!"},
      {"ErrorMessage beats authorisation",
       [] {
         auto r = Reply<TPharmServerLoginResult>({"Other=1"});
         r->ErrorMessage = "сървърна грешка";
         return r;
       },
       ReplyVerdict::ServerError, "сървърна грешка"},
      {"not authorised", [] { return Reply<TPharmServerLoginResult>({"CustomerAuthorized=0"}); },
       ReplyVerdict::NotAuthorized,
       "Непозната аптека или грешна парола за достъп до централния сървър!"},
      {"accepted", [] { return Reply<TPharmServerLoginResult>({"customerauthorized=01"}); },
       ReplyVerdict::Accepted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TReplyJudgement j = JudgeReply(*c.make());
    EXPECT_EQ(j.verdict, c.verdict);
    EXPECT_EQ(j.message, c.message);
  }
}

// Runs one refresh exchange against a server session and returns the error text.
std::string ExchangeError(std::function<void(int)> session, int read_timeout_ms = 5000) {
  TLoopbackServer server(std::move(session));
  try {
    // Lives inside the try block, so the connection is closed before the server is destroyed,
    // whether the exchange succeeds or throws.
    auto connection = Connect(server.Port(), read_timeout_ms);
    TPharmServerRefreshDataCommand1 refresh;
    TOrderCustomer customer;
    refresh.AssignCustomer(customer);
    SendCommand<TPharmServerNomActualizationResult>(*connection, refresh);
  } catch (const Exception& e) {
    // Catching the common base turns connect, transport, decoding and class errors alike into text
    // for the callers to compare.
    return e.what();
  }
  // Means only that a reply of the right class arrived; JudgeReply is not applied here, so an
  // unauthorised reply ends here too.
  return "(no error)";
}

struct TFailureCase {
  const char* what;
  std::function<void(int)> session;
  std::string message;
};

TEST_F(Exchange, TransportAndReplyFailures) {
  // Reads the whole request before the failure is staged, so the client has sent its command and
  // fails on the reply. The inner lambda copies `then` because it is called after this one has
  // returned.
  const auto after_request = [](std::function<void(int)> then) {
    return [then](int fd) {
      std::vector<uint8_t> frame;
      if (ReadFrame(fd, frame)) then(fd);
    };
  };
  const TFailureCase cases[] = {
      {"closed without reply", after_request([](int) {}), "Connection Closed Gracefully."},
      {"zero-length reply", after_request([](int fd) {
         // A length of 0 is a complete frame, so the error comes from decoding an empty stream and
         // not from the connection.
         WriteLength(fd, 0);
         WaitForClose(fd);
       }),
       "Stream read error"},
      {"reply cut short", after_request([](int fd) {
         // Promises 100 bytes, sends 4 and ends the session, so the client is still waiting for 96
         // when the connection closes.
         WriteLength(fd, 100);
         testkit::WriteAll(fd, "TPF0", 4);
       }),
       "Connection Closed Gracefully."},
      {"length above the cap", after_request([](int fd) {
         // One byte over the limit, and no data follows: the client must refuse on the length
         // alone, without waiting for the body.
         WriteLength(fd, kMaxReplyLength + 1);
         WaitForClose(fd);
       }),
       "Invalid reply length 67108865: above the limit of 67108864 bytes."},
      {"length with the top bit set", after_request([](int fd) {
         // Read as a signed 32-bit number this would be negative and slip under an upper limit;
         // the expected text shows it is taken as unsigned.
         WriteLength(fd, 0x80000000u);
         WaitForClose(fd);
       }),
       "Invalid reply length 2147483648: above the limit of 67108864 bytes."},
      {"reply of another class", after_request([](int fd) {
         // The reply decodes well, but it is not the result class that SendCommand was asked for.
         WriteFrame(fd, EncodedBytes(TPharmServerConfirmActionResult()));
         WaitForClose(fd);
       }),
       "Invalid class typecast"},
      {"undecodable reply", after_request([](int fd) {
         // After the signature, the byte 3 gives the length of the class name TXY, which is not
         // registered.
         WriteFrame(fd, {'T', 'P', 'F', '0', 3, 'T', 'X', 'Y', 0, 0, 0});
         WaitForClose(fd);
       }),
       "Class TXY not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExchangeError(c.session), c.message);
  }
}

TEST_F(Exchange, ReadTimeOutEndsTheWait) {
  const std::string message = ExchangeError(
      [](int fd) {
        std::vector<uint8_t> frame;
        ReadFrame(fd, frame);
        WaitForClose(fd);  // never replies; the client gives up first
      },
      kShortTimeoutMs);
  EXPECT_EQ(message, "Read Timeout");
  // Each wait has its own time-out: a reply trickling in slower than the total but faster
  // than each wait still arrives (five pieces 300 ms apart against a 1000 ms time-out).
  const std::string slow = ExchangeError(
      [](int fd) {
        std::vector<uint8_t> frame;
        if (!ReadFrame(fd, frame)) return;
        const auto bytes = EncodedBytes(*Reply<TPharmServerNomActualizationResult>({}));
        WriteLength(fd, static_cast<uint32_t>(bytes.size()));
        // The step is a quarter of the size plus one, which gives at most four pieces: 200 bytes
        // go out from 0, 51, 102 and 153. With the length sent at once, four sleeps of 300 ms make
        // 1200 ms, longer than the time-out, though no single wait reaches it.
        for (size_t i = 0; i < bytes.size(); i += bytes.size() / 4 + 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          testkit::WriteAll(fd, bytes.data() + i, std::min(bytes.size() - i, bytes.size() / 4 + 1));
        }
        WaitForClose(fd);
      },
      1000);
  EXPECT_EQ(slow, "(no error)");
}

TEST_F(Exchange, ConnectFailureMessage) {
  const int port = testkit::UnusedPort();
  try {
    ConnectToCentralServer("127.0.0.1", port, 5000, 5000);
    // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
    FAIL();
  } catch (const EConnectError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Грешка при свързването с 127.0.0.1. \r\nSocket Error # 111\r\nConnection refused.");
  }
  TSettingsValues settings;
  settings.LorvanCentralServerIPAddress = "127.0.0.1";
  try {
    // Port 0 is refused with its own text, without a socket error number.
    ConnectToCentralServer(settings, 0);
    FAIL();
  } catch (const EConnectError& e) {
    EXPECT_EQ(std::string(e.what()), "Грешка при свързването с 127.0.0.1. \r\nInvalid port 0.");
  }
}

TEST(ExchangeSettings, TimeOutsHaveLowerBounds) {
  testkit::TTempFolder home;
  {
    // The inner block closes the file, so its text is on disk before TOptions reads it.
    std::ofstream ini(home / "kevrin-service.ini", std::ios::binary);
    ini << "[Main]\r\nTCPClientReadTimeOut=5000\r\nTCPClientConnTimeOut=1000\r\n";
  }
  TOptions options(home / "kevrin-service.ini", home.Path());
  // Values below the limits are raised: 5000 becomes 30000 for reads and 1000 becomes 10000 for
  // connecting. The same limits hold for values set directly, and larger ones pass unchanged.
  EXPECT_EQ(ReadTimeoutMs(*options.Values()), 30000);
  EXPECT_EQ(ConnectTimeoutMs(*options.Values()), 10000);

  TSettingsValues values;
  values.TCPClientReadTimeOut = 5000;
  values.TCPClientConnTimeOut = 1000;
  EXPECT_EQ(ReadTimeoutMs(values), 30000);
  EXPECT_EQ(ConnectTimeoutMs(values), 10000);
  values.TCPClientReadTimeOut = 45000;
  values.TCPClientConnTimeOut = 12000;
  EXPECT_EQ(ReadTimeoutMs(values), 45000);
  EXPECT_EQ(ConnectTimeoutMs(values), 12000);
}

TEST_F(Exchange, EmptyPasswordStillSendsThePasswordLine) {
  TSettingsValues settings;
  TOrderCustomer customer;
  FillCustomerFromSettings(customer, settings);
  TPharmServerRefreshDataCommand1 refresh;
  refresh.AssignCustomer(customer);
  TStringList lines;
  BlockToStringList(lines, refresh.CustomerInfo);
  // Empty fields keep their lines, so the count stays at 11 and the password line stays at index
  // 9.
  ASSERT_EQ(lines.Count(), 11u);
  EXPECT_EQ(lines[9], "Password=");
  EXPECT_EQ(lines[10], "CustomerCode=1");
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// A listener whose accept queue is full drops further connection attempts, so a connect
// to it waits until the connect time-out.
TEST(ExchangeConnect, TimesOutOnAFullAcceptQueue) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Even with a backlog of 0 the system may complete a connection or so, which is why the loop
  // below tries several times until one fails.
  ASSERT_EQ(::listen(listener, 0), 0);
  // The bind asked for port 0, so the system chose the port and it has to be read back.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  std::vector<std::unique_ptr<TTcpClient>> fillers;
  std::string failure;
  for (int i = 0; i < 8 && failure.empty(); ++i) {
    try {
      // The 300 ms go in directly; taken from settings, the connect time-out would be at least
      // 10000 ms.
      fillers.push_back(ConnectToCentralServer("127.0.0.1", port, 300, 300));
    } catch (const EConnectError& e) {
      failure = e.what();
    }
  }
  ::close(listener);
  EXPECT_EQ(failure, "Грешка при свързването с 127.0.0.1. \r\nConnect timed out.");
}

}  // namespace
}  // namespace kevrin
