// Drill: the central server misbehaves during a sync pass. Each way of breaking the
// exchange ends the pass with the failure logged, within the time-outs, and the queue of
// change requests keeps every request pending: none is lost, none marked as taken.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nomenclature/producer.h"
#include "protocol/exchange.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "support/hostile_peer.h"
#include "sync/request_sender.h"
#include "sync/sync_fixture.h"

namespace kevrin {
namespace {

using testkit::ProducerForm;
using testkit::TLoopbackServer;
using testkit::TSyncDatabase;

// The two time-out cases, a stalled peer and one that never reads, end only when this runs out, so
// it sets how long they take. The elapsed bound in the test is computed from it.
constexpr int kReadTimeoutMs = 400;

struct TPeerCase {
  const char* what;
  testkit::TPeerSession session;
  // Used twice: searched for in the log, and compared exactly, after the prefix "Грешка: ", with
  // the first request's description. A change in the wording of an exchange error must be followed
  // here.
  std::string error;
};

class SyncPeerDrill : public testkit::TLoggedHomeTest {};

TEST_F(SyncPeerDrill, EveryBrokenPeerEndsThePassLoggedInTimeAndTheQueueKeepsEveryRequest) {
  // The garbage case works because the first four bytes of a reply are taken as a big-endian
  // length: "HTTP" is 48 54 54 50 in hex, which is 1213486160 and above the limit of 67108864.
  const TPeerCase cases[] = {
      {"closes inside the length", testkit::ClosesInsideTheLength(2),
       "Connection Closed Gracefully."},
      {"closes inside the frame", testkit::ClosesInsideTheFrame("TPF0"),
       "Connection Closed Gracefully."},
      {"frame length of 4 GiB", testkit::AnnouncesFourGiB(),
       "Invalid reply length 4294967295: above the limit of 67108864 bytes."},
      {"garbage", testkit::SendsInsteadOfAFrame("HTTP/1.0 400 Bad Request\r\n\r\n"),
       "Invalid reply length 1213486160: above the limit of 67108864 bytes."},
      {"answer of the wrong class", testkit::Answers(TPharmServerConfirmActionResult()),
       "Invalid class typecast"},
      {"stalls past the read time-out", testkit::StallsAfterTheRequest(), "Read Timeout"},
      {"accepts and never reads", testkit::HoldUntilHangUp, "Read Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, so a failure text left by one peer cannot satisfy the check of
    // the next.
    TSyncDatabase db;
    db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "заявка", ProducerForm(10, "Софарма")},
              {2, 4, 2, "2026-12-15 10:05:00", "втора", ProducerForm(11, "Актавис")}});
    const std::vector<std::string> before = db.Queue();
    TLoopbackServer server(c.session);
    TNomSyncEnvironment env;
    env.settings = db.Settings();
    env.settings.LorvanCentralServerIPAddress = "127.0.0.1";
    env.settings.LorvanCentralServerCommunicationPort = server.Port();
    env.settings.NomObjectDataDir = home_.Path() + "objects/";
    // Must exist before the pass: is_empty at the end throws on a missing folder.
    std::filesystem::create_directories(env.settings.NomObjectDataDir);
    env.connect = [](const TSettingsValues& settings, int port) {
      return ConnectToCentralServer(settings.LorvanCentralServerIPAddress, port, 2000,
                                    kReadTimeoutMs);
    };
    const auto start = std::chrono::steady_clock::now();
    // An exception that escapes the pass is reported as a failure without leaving the test, so the
    // time and queue checks below still run for this case.
    try {
      SendPendingRequests(env);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the pass raised: " << e.what();
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    // Comes to 4 * 2400 + 3000 = 12600 ms: room for four rounds of connecting and reading, plus
    // slack for a slow machine.
    EXPECT_LT(elapsed, 4 * (2000 + kReadTimeoutMs) + 3000);
    const std::vector<std::string> queue = db.Queue();
    ASSERT_EQ(queue.size(), 2u);
    // The first request carries the failure; both are still pending, neither has a number.
    EXPECT_EQ(queue[0], "1|F|<null>|Грешка: " + c.error);
    // The row is compared whole with its state before the pass, so the failure of the first
    // request must leave no text on the second.
    EXPECT_EQ(queue[1], before[1]);
    EXPECT_NE(Log().find(c.error), std::string::npos) << Log();
    EXPECT_TRUE(std::filesystem::is_empty(env.settings.NomObjectDataDir));
  }
}

}  // namespace
}  // namespace kevrin
