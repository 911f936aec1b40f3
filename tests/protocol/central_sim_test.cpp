#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/exchange.h"
#include "protocol/loopback_server.h"
#include "protocol/packed_block.h"
#include "support/temp_folder.h"

extern char** environ;

namespace kevrin {
namespace {

const std::string kSimPath = std::string(KEVRIN_BINARY_DIR) + "/central-sim";

// Runs central-sim for the length of a test; stops it (SIGTERM, bounded wait) at the end.
class SimProcess {
 public:
  SimProcess(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kSimPath.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kSimPath.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  ~SimProcess() { Stop(); }
  // Asks the simulator to end (SIGTERM) and returns its exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  // The exit status, waiting at most 10 s (then the process is killed).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Connects once the simulator listens (bounded retries).
std::unique_ptr<TcpClient> ConnectWhenUp(int port) {
  for (int i = 0; i < 200; ++i) {
    try {
      return ConnectToCentralServer("127.0.0.1", port, 5000, 5000);
    } catch (const EConnectError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  return nullptr;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CentralSim : public ::testing::Test {
 protected:
  void SetUp() override { RegisterProtocolClasses(); }
  void WriteScript(const std::string& text) {
    std::ofstream(dir_ / "script.txt", std::ios::binary) << text;
  }
  std::vector<std::string> Args(int port) {
    return {"--port",   std::to_string(port),  "--script",  dir_ / "script.txt",
            "--record", dir_ / "record.jsonl", "--seconds", "60"};
  }
  testkit::TTempFolder dir_;
};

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
  SimProcess sim(Args(port));
  ASSERT_TRUE(sim.Started());
  auto connection = ConnectWhenUp(port);
  ASSERT_NE(connection, nullptr);

  auto first = SendCommand<TPharmServerNomActualizationResult>(*connection, *Refresh(5, "s3cret"));
  EXPECT_EQ(JudgeReply(*first).verdict, ReplyVerdict::Accepted);
  EXPECT_EQ(first->CentralSyncAction, csaLock);
  EXPECT_EQ(first->ActionRequestID, 300);
  EXPECT_EQ(first->NomKey, 42);
  EXPECT_EQ(first->NextDataResponseCheckInterval, -1);

  auto second = SendCommand<TPharmServerNomActualizationResult>(*connection, *Refresh(5, "bad"));
  EXPECT_EQ(JudgeReply(*second).verdict, ReplyVerdict::NotAuthorized);
  EXPECT_EQ(second->Data.ToString(), "stored-object-bytes");
  EXPECT_TRUE(second->IsPacketDataValid());

  TPharmServerConfirmActionCommand confirm;
  auto third = SendCommand<TPharmServerConfirmActionResult>(*connection, confirm);
  EXPECT_EQ(JudgeReply(*third).verdict, ReplyVerdict::CustomerInfoInvalid);

  try {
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
  EXPECT_EQ(sim.Stop(), 0);

  const auto lines = ReadLines(dir_ / "record.jsonl");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("\"class\":\"TPharmServerRefreshDataCommand1\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"CustomerCode=5\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"Password=***\""), std::string::npos);
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);  // never in the clear
  EXPECT_NE(lines[0].find("\"password_ok\":true"), std::string::npos);
  EXPECT_NE(lines[0].find("\"frame_size\":"), std::string::npos);
  EXPECT_NE(lines[1].find("\"password_ok\":false"), std::string::npos);
  EXPECT_NE(lines[2].find("\"class\":\"TPharmServerConfirmActionCommand\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"CheckResult\":true"), std::string::npos);
  EXPECT_NE(lines[2].find("\"CentralSyncAction\":\"csaUnknown\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"customer_info_valid\":false"), std::string::npos);
  EXPECT_NE(lines[3].find("\"Password=\""), std::string::npos);
}

TEST_F(CentralSim, RecordsDataSizeAndAnswersOverLongLength) {
  WriteScript("over-long 4294967295\n");
  const int port = testkit::UnusedPort();
  SimProcess sim(Args(port));
  auto connection = ConnectWhenUp(port);
  ASSERT_NE(connection, nullptr);
  TPharmServerNomActualizationCommand1 command;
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

TEST_F(CentralSim, RefusesABadScript) {
  WriteScript("reply TPharmServerNomActualizationResult\nset NomKey notanumber\n");
  SimProcess sim(Args(testkit::UnusedPort()));
  EXPECT_EQ(sim.Wait(), 2);
  WriteScript("reply TNoSuchResult\n");
  SimProcess again(Args(testkit::UnusedPort()));
  EXPECT_EQ(again.Wait(), 2);
}

}  // namespace
}  // namespace kevrin
