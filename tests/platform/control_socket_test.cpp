#include "platform/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <thread>

#include "platform/service_host.h"
#include "base/errors.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::WaitFor;

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<TServiceHost>(loop_, std::vector<TService*>{&alpha_, &beta_});
    runner_ = std::thread([this] { host_->Run(); });
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& status : host_->Status()) {
        if (status.state != TServiceState::Running) return false;
      }
      return true;
    }));
    path_ = folder_.Path() + "test.ctl";
    server_ = std::make_unique<TControlServer>(
        path_, [this](std::string_view request) { return HandleControlRequest(*host_, request); });
  }
  void TearDown() override {
    server_.reset();
    host_->StopAll();
    runner_.join();
  }
  std::string Ask(std::string_view request) {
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
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"status", "OK\nAlpha Running\nBeta Running\n"},
      {"STATUS beta", "OK\nBeta Running\n"},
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
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.request), c.reply) << "request: " << c.request;
  }
}

TEST_F(ControlSocketTest, SocketIsOwnerOnlyAndGuardedAgainstSecondServersAndLongRequests) {
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_THROW(TControlServer(path_, [](std::string_view) { return std::string("OK\n"); }),
               Exception);
  // The running server is still there.
  EXPECT_EQ(Ask("status alpha"), "OK\nAlpha Running\n");

  std::string long_request(kMaxControlRequest + 100, 'x');
  EXPECT_EQ(Ask(long_request), "ERROR: Request too long\n");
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
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  auto echo = [](std::string_view request) { return "OK\n" + std::string(request) + "\n"; };
  {
    TControlServer server(path, echo);
    EXPECT_EQ(SendControlRequest(path, "hello", std::chrono::seconds(30)), "OK\nhello\n");
  }
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket is removed with its server";

  std::string plain = folder.Path() + "plain.ctl";
  testkit::WriteFile(plain, "keep me");
  EXPECT_THROW(TControlServer(plain, echo), Exception);
  EXPECT_EQ(testkit::ReadFile(plain), "keep me");

  EXPECT_THROW(TControlServer(folder.Path() + std::string(200, 'n'), echo), Exception);
  EXPECT_THROW(SendControlRequest(folder.Path() + "nobody.ctl", "status", std::chrono::seconds(5)),
               Exception);
}

}  // namespace
}  // namespace kevrin
