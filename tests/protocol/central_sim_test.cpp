/*
 * Runs the central-sim program as a child process and checks, over loopback TCP, both what it
 * answers and what it records. A test writes a script into its own folder, starts the simulator on
 * an unused port, and retries connecting until it listens. Requests then go through the real
 * client calls, or through a raw socket when the frame is malformed or the reply must stay unread.
 * The record file is read only after the process has been stopped, so line counts are final.
 * Script steps are used up in order, one per request, so the order of the requests matters.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "protocol/component_stream.h"
#include "protocol/exchange.h"
#include "protocol/packed_block.h"
#include "support/loopback_server.h"
#include "support/temp_folder.h"

extern char** environ;

namespace kevrin {
namespace {

// The path is fixed by the build through KEVRIN_BINARY_DIR; posix_spawn does not search PATH.
const std::string kSimPath = std::string(KEVRIN_BINARY_DIR) + "/central-sim";

// Runs central-sim for the length of a test; stops it (SIGTERM, bounded wait) at the end.
class TSimProcess {
 public:
  // argv only borrows the characters of kSimPath and args, which outlive the spawn call. The casts
  // are there because the interface takes char*, and the list must end in a null pointer.
  TSimProcess(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kSimPath.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // After a failed spawn the pid's value is unspecified, so it is set to -1; Started() is then
    // false and Stop() and Wait() do nothing.
    if (posix_spawn(&pid_, kSimPath.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  // Ends the child also when a failed ASSERT leaves the test early. After an explicit Stop() or
  // Wait() pid_ is -1, so no second signal is sent.
  ~TSimProcess() { Stop(); }
  // Asks the simulator to end (SIGTERM) and returns its exit status.
  int Stop() {
    // The guard matters: kill() with 0 or -1 would signal a whole group of processes instead of
    // one child.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  // The exit status, waiting at most 30 s, a hang guard (then the process is killed).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // 3000 rounds of 10 ms make the 30 s. With WNOHANG, waitpid returns 0 while the child still
    // runs, so the loop goes on.
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once the child is reaped the system may give its number to another process, so it must
        // not be used again.
        pid_ = -1;
        // A child ended by a signal gives -1, which no normal exit status (0 to 255) can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  // True from a successful spawn until the child is reaped. It does not mean that the simulator
  // listens yet; ConnectWhenUp finds that out.
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Connects once the simulator listens (bounded retries).
std::unique_ptr<TTcpClient> ConnectWhenUp(int port) {
  // 200 tries with 25 ms between them allow about 5 s of pauses. Only EConnectError is retried;
  // another exception reaches the test and fails it. Null means that the simulator never came up.
  for (int i = 0; i < 200; ++i) {
    try {
      return ConnectToCentralServer("127.0.0.1", port, 5000, 5000);
    } catch (const EConnectError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  return nullptr;
}

// A file that cannot be opened gives no lines, so a missing record shows up as a wrong line count.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CentralSim : public ::testing::Test {
 protected:
  void SetUp() override { RegisterProtocolClasses(); }
  // The temporary stream closes at the end of the statement, so the whole script is on disk before
  // a simulator starts. A second call replaces the text.
  void WriteScript(const std::string& text) {
    std::ofstream(dir_ / "script.txt", std::ios::binary) << text;
  }
  std::vector<std::string> Args(int port) {
    return {"--port",   std::to_string(port),  "--script",  dir_ / "script.txt",
            "--record", dir_ / "record.jsonl", "--seconds", "60"};
  }
  testkit::TTempFolder dir_;
};

// Fills the customer the way the settings do, so code and password end up in the customer lines
// that the record shows, such as "CustomerCode=5".
std::unique_ptr<TPharmServerRefreshDataCommand1> Refresh(int code, const std::string& password) {
  TSettingsValues settings;
  settings.ClientPharmacyID = code;
  settings.ClientPharmacyPassword = password;
  TOrderCustomer customer;
  FillCustomerFromSettings(customer, settings);
  auto command = std::make_unique<TPharmServerRefreshDataCommand1>();
  command->AssignCustomer(customer);
  return command;
}

TEST_F(CentralSim, AnswersFromTheScriptAndRecordsRequests) {
  std::ofstream(dir_ / "object.bin", std::ios::binary) << "stored-object-bytes";
  // Five steps for five requests on one connection: three replies, a zero-length reply and a
  // close. The lines after a "reply" shape that reply until the next step begins.
  WriteScript(
      "# a refresh answered with a lock action, then one with data, then faults\n"
      "password s3cret\n"
      "reply TPharmServerNomActualizationResult\n"
      "set CentralSyncAction csaLock\n"
      "set ActionRequestID 300\n"
      "set NomKey 42\n"
      "set NextDataResponseCheckInterval -1\n"
      "reply TPharmServerNomActualizationResult\n"
      "customer unauthorized\n"
      "customer line Extra=1\n"
      "data object.bin\n"
      "delay 50\n"
      "reply TPharmServerConfirmActionResult\n"
      "customer empty\n"
      "zero-length\n"
      "close\n");
  const int port = testkit::UnusedPort();
  TSimProcess sim(Args(port));
  ASSERT_TRUE(sim.Started());
  auto connection = ConnectWhenUp(port);
  ASSERT_NE(connection, nullptr);

  auto first = SendCommand<TPharmServerNomActualizationResult>(*connection, *Refresh(5, "s3cret"));
  EXPECT_EQ(JudgeReply(*first).verdict, ReplyVerdict::Accepted);
  EXPECT_EQ(first->CentralSyncAction, csaLock);
  EXPECT_EQ(first->ActionRequestID, 300);
  EXPECT_EQ(first->NomKey, 42);
  EXPECT_EQ(first->NextDataResponseCheckInterval, -1);

  // The refusal still carries its data: the verdict and the payload are checked separately.
  auto second = SendCommand<TPharmServerNomActualizationResult>(*connection, *Refresh(5, "bad"));
  EXPECT_EQ(JudgeReply(*second).verdict, ReplyVerdict::NotAuthorized);
  EXPECT_EQ(second->Data.ToString(), "stored-object-bytes");
  EXPECT_TRUE(second->IsPacketDataValid());

  // Sent as constructed, with no customer assigned; the third record line therefore shows the
  // default field values and customer_info_valid false.
  TPharmServerConfirmActionCommand confirm;
  auto third = SendCommand<TPharmServerConfirmActionResult>(*connection, confirm);
  EXPECT_EQ(JudgeReply(*third).verdict, ReplyVerdict::CustomerInfoInvalid);

  try {
    // A zero-length reply leaves nothing to decode, which surfaces as a read error. ADD_FAILURE is
    // reached only if nothing is thrown. The connection stays usable for the next request.
    SendCommand<TPharmServerNomActualizationResult>(*connection, *Refresh(5, ""));
    ADD_FAILURE();
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  try {
    SendCommand<TPharmServerNomActualizationResult>(*connection, *Refresh(5, ""));
    ADD_FAILURE();
  } catch (const EConnectionClosed& e) {
    EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
  }
  CloseConnection(connection);
  // Status 0 shows that the simulator handles SIGTERM and exits by itself; death by the signal
  // would give -1.
  EXPECT_EQ(sim.Stop(), 0);

  const auto lines = ReadLines(dir_ / "record.jsonl");
  // Requests answered with a fault are recorded too, so all five appear.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("\"class\":\"TPharmServerRefreshDataCommand1\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"CustomerCode=5\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"Password=***\""), std::string::npos);
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);  // never in the clear
  // Judged against the script's password line: "s3cret" matches here, "bad" does not in the next
  // record.
  EXPECT_NE(lines[0].find("\"password_ok\":true"), std::string::npos);
  EXPECT_NE(lines[0].find("\"frame_size\":"), std::string::npos);
  EXPECT_NE(lines[1].find("\"password_ok\":false"), std::string::npos);
  EXPECT_NE(lines[2].find("\"class\":\"TPharmServerConfirmActionCommand\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"CheckResult\":true"), std::string::npos);
  EXPECT_NE(lines[2].find("\"CentralSyncAction\":\"csaUnknown\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"customer_info_valid\":false"), std::string::npos);
  // An empty password is recorded as empty, not masked, so it can be told from a hidden one.
  EXPECT_NE(lines[3].find("\"Password=\""), std::string::npos);
}

TEST_F(CentralSim, RecordsDataSizeAndAnswersOverLongLength) {
  // 4294967295 is the largest value four length bytes can hold. The client has to reject it from
  // the length alone, with the number shown unsigned in its message.
  WriteScript("over-long 4294967295\n");
  const int port = testkit::UnusedPort();
  TSimProcess sim(Args(port));
  auto connection = ConnectWhenUp(port);
  ASSERT_NE(connection, nullptr);
  TPharmServerNomActualizationCommand1 command;
  // The data and PacketSize are set separately, and the record reports each: data_size for the
  // bytes, PacketSize for the field.
  command.Data.Assign(std::string(1234, 'x'));
  command.PacketSize = 1234;
  try {
    SendCommand<TPharmServerNomActualizationResult>(*connection, command);
    ADD_FAILURE();
  } catch (const ESocketError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid reply length 4294967295"), std::string::npos);
  }
  CloseConnection(connection);
  EXPECT_EQ(sim.Stop(), 0);
  const auto lines = ReadLines(dir_ / "record.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"data_size\":1234"), std::string::npos);
  EXPECT_NE(lines[0].find("\"PacketSize\":1234"), std::string::npos);
  EXPECT_NE(lines[0].find("\"NomObjectType\":\"notArticle\""), std::string::npos);
}

// A plain TCP connection to the simulator, for frames no client of ours would send.
class TRawClient {
 public:
  // If socket() fails, fd_ is -1, connect() fails as well and Connected() returns false. A
  // constructor cannot use ASSERT, so the tests check that flag.
  explicit TRawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TRawClient() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  bool Connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the test program. A failed ASSERT leaves only this method, not the calling test.
  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // A frame: the 4-byte big-endian length, then the bytes.
  void SendFrame(const std::vector<uint8_t>& bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    // Highest byte first: a length of 1234 (0x04D2) becomes 0, 0, 4, 210.
    std::vector<uint8_t> frame = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                  static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    Send(frame);
  }
  // Closes only the sending side: the simulator sees the end of input while this client can still
  // notice the close.
  void FinishWriting() { ::shutdown(fd_, SHUT_WR); }
  // Waits (bounded) until the simulator closes the connection; true when it did.
  bool WaitClosed() {
    // Whatever arrives is read and dropped. An end of stream or a reset both count as closed; 10 s
    // of silence, or data still coming after 1000 reads, gives false.
    char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The message without its length; SendFrame puts that in front.
std::vector<uint8_t> EncodedBytes(const TComponent& object) {
  TMemoryStream stream;
  EncodeMessage(stream, object);
  return stream.Bytes();
}

TEST_F(CentralSim, RecordsTruncatedFramesAsErrors) {
  WriteScript("loop\nreply TPharmServerNomActualizationResult\n");
  const int port = testkit::UnusedPort();
  TSimProcess sim(Args(port));
  ASSERT_NE(ConnectWhenUp(port), nullptr);  // up; leaving without a byte records nothing
  struct TCase {
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // Announces 100 bytes but delivers 10, which gives the "10 of 100" in the second case. The first
  // case stops inside the length itself.
  std::vector<uint8_t> short_body = {0, 0, 0, 100};
  short_body.insert(short_body.end(), 10, 0x54);
  const TCase cases[] = {
      {{0x00, 0x00}, "truncated frame: 2 of 4 length bytes"},
      {short_body, "truncated frame: 10 of 100 bytes"},
  };
  for (const TCase& c : cases) {
    TRawClient client(port);
    ASSERT_TRUE(client.Connected());
    client.Send(c.bytes);
    // The end of input is what makes the frame truncated; without it the missing bytes could still
    // be on their way.
    client.FinishWriting();
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(sim.Stop(), 0);
  const auto lines = ReadLines(dir_ / "record.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"error\":\"truncated frame: 2 of 4 length bytes\"}");
  EXPECT_EQ(lines[1], "{\"error\":\"truncated frame: 10 of 100 bytes\"}");
}

TEST_F(CentralSim, RecordsDateTimesThatAreNoNumbersAsStrings) {
  // One close for each value below; the connection that only tests whether the simulator is up
  // sends no request.
  WriteScript("close\nclose\nclose\nclose\n");
  const int port = testkit::UnusedPort();
  TSimProcess sim(Args(port));
  ASSERT_NE(ConnectWhenUp(port), nullptr);
  const double values[] = {std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), 45000.5};
  for (double value : values) {
    TPharmServerReplicationCommand command;
    command.ArchiveGenDate = TDateTime{value};
    TRawClient client(port);
    ASSERT_TRUE(client.Connected());
    client.SendFrame(EncodedBytes(command));
    // Waiting for the close before the next value keeps the record lines in the order of the
    // values.
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(sim.Stop(), 0);
  const auto lines = ReadLines(dir_ / "record.jsonl");
  ASSERT_EQ(lines.size(), 4u);
  const char* expected[] = {"\"ArchiveGenDate\":\"Infinity\"", "\"ArchiveGenDate\":\"-Infinity\"",
                            "\"ArchiveGenDate\":\"NaN\"", "\"ArchiveGenDate\":45000.5"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    // JSON has no bare infinity or NaN, so such a line could not be parsed. The colon limits the
    // search to unquoted values.
    EXPECT_EQ(lines[i].find(":inf"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find(":-inf"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find(":nan"), std::string::npos) << lines[i];
  }
}

TEST_F(CentralSim, AClientThatNeverReadsHoldsUpNeitherOthersNorTheStop) {
  // A reply far larger than what the sockets buffer.
  std::ofstream(dir_ / "big.bin", std::ios::binary) << std::string(48u << 20, 'b');
  // The replies go out in order of request: the large one to the client that never reads, NomKey
  // 77 to the second client, the large one again to the last.
  WriteScript(
      "reply TPharmServerNomActualizationResult\n"
      "data big.bin\n"
      "reply TPharmServerNomActualizationResult\n"
      "set NomKey 77\n"
      "reply TPharmServerNomActualizationResult\n"
      "data big.bin\n");
  const int port = testkit::UnusedPort();
  {
    TSimProcess sim(Args(port));
    ASSERT_NE(ConnectWhenUp(port), nullptr);
    TRawClient stuck(port);
    ASSERT_TRUE(stuck.Connected());
    stuck.SendFrame(EncodedBytes(*Refresh(5, "")));
    // The next client is answered although the first one takes nothing.
    auto connection = ConnectToCentralServer("127.0.0.1", port, 10000, 30000);
    auto reply = SendCommand<TPharmServerNomActualizationResult>(*connection, *Refresh(5, ""));
    // 77 belongs to the second reply, so this client was served while the first still had its own
    // unread.
    EXPECT_EQ(reply->NomKey, 77);
    CloseConnection(connection);

    // A stop while the simulator is writing to a client that takes nothing.
    TRawClient stuck_again(port);
    ASSERT_TRUE(stuck_again.Connected());
    stuck_again.SendFrame(EncodedBytes(*Refresh(5, "")));
    // Gives the simulator time to take the request and fill the socket buffers, so that the stop
    // arrives in the middle of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // It ends cleanly (a stop that waited for the client would be killed by Wait's guard).
    EXPECT_EQ(sim.Stop(), 0);
  }
  const auto lines = ReadLines(dir_ / "record.jsonl");
  // Three requests and one error. The error comes second: the first reply was given up before the
  // next request was recorded. The write cut short by the stop adds no line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "{\"error\":\"the client did not take the reply\"}");
  EXPECT_NE(lines[2].find("TPharmServerRefreshDataCommand1"), std::string::npos);
}

TEST_F(CentralSim, RefusesABadScript) {
  WriteScript("reply TPharmServerNomActualizationResult\nset NomKey notanumber\n");
  TSimProcess sim(Args(testkit::UnusedPort()));
  // Wait() rather than Stop(): the simulator must end by itself with status 2, without a signal.
  // The first script fails on a field value, the second on a class name.
  EXPECT_EQ(sim.Wait(), 2);
  WriteScript("reply TNoSuchResult\n");
  TSimProcess again(Args(testkit::UnusedPort()));
  EXPECT_EQ(again.Wait(), 2);
}

}  // namespace
}  // namespace kevrin
