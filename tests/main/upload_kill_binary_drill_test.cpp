// Drill: the real service process killed with SIGKILL in the middle of an FTP upload and
// right after the server holds the whole archive (before the local rename), then started
// again. After the kill every archive is pending or sent (a sent one whole on the server);
// after the restart's first tick every archive is sent and whole on the server. The packet
// sender ticks once a minute at the most; the drill asks for each tick over the control
// socket instead of waiting for it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "packets/ftp_server.h"
#include "support/pharmacy_database.h"
#include "support/service_process.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::TFtpServer;
using testkit::TServiceProcess;

constexpr char kPacketSender[] = "KevrinPacketSenderService";
// The limit of the requested tick's work: below the timer's own period of a minute, so that
// only the requested tick can meet it.
constexpr auto kTickWithin = std::chrono::seconds(45);
constexpr int kArchives = 2;
constexpr long long kArchiveSize = 160 * 1024;

std::string ArchiveBytes(int number) {
  std::string bytes(static_cast<size_t>(kArchiveSize), '\0');
  uint32_t state = 31u * static_cast<uint32_t>(number);
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

long long SizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

std::string Ini(const testkit::TPharmacyDatabase& db, const TFtpServer& ftp) {
  return "[Main]\r\n" + db.IniLines() +
         "UseDebugMode=1\r\nBlockStandardReplType=0\r\nPacketSendPeriodInMins=1\r\n"
         "LorvanCentralServerIPAddress=127.0.0.1\r\nFileTransferPort=" +
         std::to_string(ftp.Port()) + "\r\nClientPharmacyID=17\r\nClientPharmacyPassword=pw\r\n";
}

struct TPoint {
  const char* what;
  long long remote_size;  // the kill lands once the server's copy of xml1.rar has this size
};

TEST(UploadKillBinaryDrill, TheServiceKilledMidUploadLosesNoArchiveAndSendsAllAfterARestart) {
  const TPoint points[] = {
      {"mid-transfer", 48 * 1024},
      {"between upload and rename", kArchiveSize},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.what);
    testkit::TPharmacyDatabase db;
    TServiceProcess service;
    const std::string archives = service.Home() + "Archives/";
    ::mkdir(archives.c_str(), 0700);
    auto local = [&](int n) { return archives + "xml" + std::to_string(n) + ".rar"; };
    for (int n = 1; n <= kArchives; ++n) testkit::WriteFile(local(n), ArchiveBytes(n));

    TFtpServer slow("pharm17", "pw", /*slow=*/true);
    service.WriteIni(Ini(db, slow));
    service.Start();
    ASSERT_TRUE(service.WaitAllRunning()) << service.Output();
    ASSERT_EQ(service.RunNow(kPacketSender), "OK\n") << service.Log();
    const std::string remote1 = slow.Root() + "xml1.rar";
    ASSERT_TRUE(testkit::WaitFor([&] { return SizeOf(remote1) >= point.remote_size; }, kTickWithin))
        << service.Log();
    service.KillHard();

    for (int n = 1; n <= kArchives; ++n) {
      SCOPED_TRACE("after the kill, archive " + std::to_string(n));
      const bool pending = SizeOf(local(n)) >= 0;
      const bool sent = SizeOf(local(n) + ".sent") >= 0;
      EXPECT_NE(pending, sent);
      EXPECT_EQ(ReadFile(pending ? local(n) : local(n) + ".sent"), ArchiveBytes(n));
      if (sent) {
        EXPECT_EQ(ReadFile(slow.Root() + "xml" + std::to_string(n) + ".rar"), ArchiveBytes(n));
      }
    }

    // The restart, against a server at full pace on the same folder.
    TFtpServer fast("pharm17", "pw", /*slow=*/false, slow.Root());
    service.WriteIni(Ini(db, fast));
    service.Start();
    ASSERT_TRUE(service.WaitAllRunning()) << service.Output();
    ASSERT_EQ(service.RunNow(kPacketSender), "OK\n") << service.Log();
    EXPECT_TRUE(testkit::WaitFor(
        [&] {
          for (int n = 1; n <= kArchives; ++n) {
            if (SizeOf(local(n) + ".sent") < 0) return false;
          }
          return true;
        },
        kTickWithin))
        << service.Log();
    EXPECT_EQ(service.Terminate(), 0);
    for (int n = 1; n <= kArchives; ++n) {
      SCOPED_TRACE("after the restart, archive " + std::to_string(n));
      EXPECT_LT(SizeOf(local(n)), 0) << "no archive left pending";
      EXPECT_EQ(ReadFile(local(n) + ".sent"), ArchiveBytes(n));
      EXPECT_EQ(ReadFile(fast.Root() + "xml" + std::to_string(n) + ".rar"), ArchiveBytes(n));
    }
  }
}

}  // namespace
}  // namespace kevrin
