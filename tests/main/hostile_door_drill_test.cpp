// Drill: hostile input at the process's own doors, the settings file and the control
// socket. Each gets a clear answer or log line, and the services keep running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/pharmacy_database.h"
#include "support/service_process.h"

namespace kevrin {
namespace {

using testkit::TServiceProcess;

constexpr size_t kTenMegabytes = 10u * 1024 * 1024;

std::string Junk(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

std::string JunkWithoutNul(size_t size) {
  std::string bytes = Junk(size, 7);
  for (char& c : bytes) {
    if (c == '\0') c = '\x01';
  }
  return bytes;
}

struct TIniCase {
  const char* what;
  std::string lines;     // after the database lines of [Main]
  std::string reported;  // a text the log must hold
};

TEST(HostileDoorDrill, ASettingsFileFullOfJunkIsReportedAndTheServicesRun) {
  const std::vector<TIniCase> cases = {
      {"huge values",
       "TCPClientReadTimeOut=99999999999999999999\r\nSplitDataRowCount=2147483648\r\n"
       "PacketSendPeriodInMins=-2147483648\r\nFileTransferPort=999999\r\n",
       "TCPClientReadTimeOut=99999999999999999999"},
      {"wrong types",
       "SplitDataRowCount=many\r\nUseDebugMode=yes please\r\nSecondaryDataPort=0x\r\n"
       "ArchiveCreationPeriodInMins=1.5\r\n",
       "SplitDataRowCount=many"},
      {"binary junk without NUL bytes", "\r\n" + JunkWithoutNul(4096) + "\r\n",
       "of the settings file"},
      {"lines of 10 MB",
       "NoSuchSetting=" + std::string(kTenMegabytes, 'A') + "\r\n" +
           std::string(kTenMegabytes, 'B') + "\r\n",
       "names no setting and is ignored: NoSuchSetting=AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TPharmacyDatabase db;
    TServiceProcess service;
    service.WriteIni("[Main]\r\n" + db.IniLines() + c.lines);
    service.Start();
    EXPECT_TRUE(service.WaitAllRunning()) << service.Output();
    EXPECT_EQ(service.Terminate(), 0) << service.Output();
    const std::string log = service.Log();
    EXPECT_NE(log.find(c.reported), std::string::npos) << log.substr(0, 2000);
    // A junk line is named, not copied whole into the log at every reading of the file.
    EXPECT_LT(log.size(), 256u * 1024) << "log of " << log.size() << " bytes";
  }
}

TEST(HostileDoorDrill, BinaryJunkInTheSettingsFileIsRefusedAtStartAndOnReload) {
  testkit::TPharmacyDatabase db;
  TServiceProcess service;
  const std::string junk = "[Main]\r\n" + Junk(4096, 11);
  // At the start: the process refuses to run on settings it cannot read, and says why.
  service.WriteIni(junk);
  const testkit::TCommandResult refused = service.Run({});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Cannot read the settings: "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("NUL bytes"), std::string::npos) << refused.err;
  // While running: a reload keeps the settings in force and the services run on.
  service.WriteIni("[Main]\r\n" + db.IniLines());
  service.Start();
  ASSERT_TRUE(service.WaitAllRunning()) << service.Output();
  service.WriteIni(junk);
  service.Signal(SIGHUP);
  EXPECT_TRUE(testkit::WaitFor([&] {
    return service.Log().find("Settings not reloaded: ") != std::string::npos;
  })) << service.Log();
  EXPECT_TRUE(service.WaitAllRunning());
  service.WriteIni("[Main]\r\n" + db.IniLines());
  EXPECT_EQ(service.Terminate(), 0) << service.Output();
}

TUniqueFd ConnectControl(const std::string& path) {
  TUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return TUniqueFd();
  }
  return fd;
}

// Everything the server sends until it closes (bounded).
std::string ReadReply(int fd) {
  std::string reply;
  char buffer[512];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 15000) > 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

// Sends raw bytes as a request and returns the answer.
std::string RawRequest(const std::string& path, const std::string& bytes) {
  TUniqueFd fd = ConnectControl(path);
  if (fd.Get() < 0) return "(cannot connect)";
  ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd.Get(), SHUT_WR);
  return ReadReply(fd.Get());
}

TEST(HostileDoorDrill, TheControlSocketAnswersJunkStrangersAndCrowdsAndTheServicesRun) {
  testkit::TPharmacyDatabase db;
  TServiceProcess service;
  service.WriteIni("[Main]\r\n" + db.IniLines());
  service.Start();
  ASSERT_TRUE(service.WaitAllRunning()) << service.Output();
  const std::string socket_path = service.Home() + "kevrin-service.ctl";

  // A client that connects and never writes stays connected through all that follows.
  TUniqueFd silent = ConnectControl(socket_path);
  ASSERT_GE(silent.Get(), 0);

  struct TJunk {
    const char* what;
    std::string bytes;
  };
  const std::vector<TJunk> junk = {
      {"binary junk", Junk(300, 3)},
      {"NUL bytes", std::string("status\0KevrinNomSyncService\n", 28)},
      {"unknown verb", "explode KevrinNomSyncService\n"},
      {"unknown service", "stop KevrinNoSuchService\n"},
      {"verb without its service", "stop\n"},
      {"empty line", "\n"},
      {"too long", std::string(4096, 'x')},
  };
  for (const auto& j : junk) {
    SCOPED_TRACE(j.what);
    const std::string reply = RawRequest(socket_path, j.bytes);
    EXPECT_EQ(reply.rfind("ERROR: ", 0), 0u) << reply;
    EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
  }

  // Another user, straight on the socket with the mode opened: refused by the peer check.
  ASSERT_EQ(::chmod(service.Home().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    const std::string reply = RawRequest(socket_path, "stop KevrinArcGenService\n");
    if (::write(answer[1], reply.data(), reply.size()) < 0) ::_exit(98);
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string stranger = ReadReply(answer[0]);
  ::close(answer[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(stranger, "ERROR: Access denied\n");
  ::chmod(service.Home().c_str(), 0700);

  // A thousand connections at once: those beyond the cap are told so and closed, the
  // command line is told so too while they hang on, and is answered once they are gone.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
    files.rlim_cur = 1200;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<TUniqueFd> crowd;
  for (int i = 0; i < 1000; ++i) {
    TUniqueFd fd = ConnectControl(socket_path);
    if (fd.Get() >= 0) crowd.push_back(std::move(fd));
  }
  EXPECT_GE(crowd.size(), 900u) << "connections made";
  const testkit::TCommandResult during = service.Control("status", "KevrinNomSyncService");
  if (during.exit_code != 0) {
    EXPECT_EQ(during.err, "kevrin-service: Too many control connections\n");
  } else {
    EXPECT_EQ(during.out, "KevrinNomSyncService Running\n");
  }
  size_t refused = 0;
  for (size_t i = crowd.size() / 2; i < crowd.size(); ++i) {
    if (ReadReply(crowd[i].Get()) == "ERROR: Too many control connections\n") ++refused;
  }
  EXPECT_EQ(refused, crowd.size() - crowd.size() / 2) << "the second half is refused with a reason";
  crowd.clear();
  silent = TUniqueFd();
  const testkit::TCommandResult after = service.Control("status", "KevrinNomSyncService");
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "KevrinNomSyncService Running\n");

  EXPECT_TRUE(service.WaitAllRunning()) << "every service still runs";
  EXPECT_EQ(service.Terminate(), 0) << service.Output();
}

}  // namespace
}  // namespace kevrin
