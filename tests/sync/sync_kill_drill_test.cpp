// Drill: the service process killed with SIGKILL during a sync pass, at a loop of points
// (as the server receives the 1st, 2nd and 4th request: between send and mark, or just
// after), then started again. After the kill every queued request is pending or marked
// with a number the server gave for it; after the restart every request is marked so.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/service_process.h"
#include "sync/sync_fixture.h"

namespace kevrin {
namespace {

using testkit::JsonField;
using testkit::TCentralSim;
using testkit::TQueuedRequest;
using testkit::TServiceProcess;
using testkit::TSyncDatabase;

constexpr int kRequests = 5;

std::string Script(int first_number) {
  std::string script = "password s3cret\n";
  for (int i = 0; i < kRequests; ++i) {
    // A pause before each answer widens the window between send and mark.
    script += "delay 150\nreply TPharmServerNomActualizationResult\nset ActionRequestID " +
              std::to_string(first_number + i) + "\n";
  }
  return script + "reply TPharmServerNomActualizationResult\nset CentralSyncAction csaNoData\n";
}

std::string Ini(const TSyncDatabase& db, int port, const std::string& objects) {
  return "[Main]\r\nDataBaseHost=\r\nDataBaseFolder=" + db.Folder() +
         "\r\nConnectToDBMaxTryCount=0\r\nConnectToDBAttemptIntervalInSec=0"
         "\r\nLorvanCentralServerIPAddress=127.0.0.1\r\nLorvanCentralServerCommunicationPort=" +
         std::to_string(port) + "\r\nNomSyncCheckPeriodInMiliS=500\r\nNomObjectDataDir=" + objects +
         "\r\nClientPharmacyID=17\r\nClientPharmacyPassword=s3cret\r\n";
}

// The numbers a simulator gave, by the request's remark: its n-th request got first + n.
void CollectNumbers(const TCentralSim& sim, int first_number,
                    std::map<std::string, std::set<std::string>>& given) {
  int n = 0;
  for (const std::string& line : sim.Records()) {
    if (JsonField(line, "class") != "\"TPharmServerNomActualizationCommand1\"") continue;
    given[JsonField(line, "Remark")].insert(std::to_string(first_number + n++));
  }
}

// Every request pending without a number, or taken with a number given for it.
void ExpectEachPendingOrMarked(const TSyncDatabase& db,
                               const std::map<std::string, std::set<std::string>>& given,
                               bool all_marked) {
  const std::vector<std::string> rows = db.Rows(
      "SELECT ID, IS_SEND, ACTION_REQUEST_ID, DESCRIPTION FROM NOM_UPDATE_REQUEST ORDER BY ID");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRequests));
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const size_t a = row.find('|');
    const size_t b = row.find('|', a + 1);
    const size_t c = row.find('|', b + 1);
    const std::string is_send = row.substr(a + 1, b - a - 1);
    const std::string number = row.substr(b + 1, c - b - 1);
    const std::string remark = "\"" + row.substr(c + 1) + "\"";
    if (is_send == "F") {
      EXPECT_FALSE(all_marked) << "still pending after the restart";
      EXPECT_EQ(number, "<null>");
    } else {
      EXPECT_EQ(is_send, "T");
      const auto found = given.find(remark);
      ASSERT_NE(found, given.end()) << "marked without having reached the server";
      EXPECT_EQ(found->second.count(number), 1u) << "a number the server gave for it";
    }
  }
}

TEST(SyncKillDrill, KilledAtEachPointOfAPassEveryRequestIsPendingOrMarkedWithItsNumber) {
  RegisterProtocolClasses();
  for (size_t kill_at : {size_t{1}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE("killed as the server receives request " + std::to_string(kill_at));
    TSyncDatabase db;
    const std::vector<TQueuedRequest> requests = testkit::ProducerRequests(kRequests);
    db.Queue(requests);
    std::map<std::string, std::set<std::string>> given;
    TServiceProcess service;
    const std::string objects = service.Home() + "objects/";
    {
      TCentralSim sim(Script(700));
      service.WriteIni(Ini(db, sim.Port(), objects));
      service.Start();
      ASSERT_TRUE(sim.WaitRecords(kill_at)) << service.Log();
      service.KillHard();
      CollectNumbers(sim, 700, given);
    }
    ExpectEachPendingOrMarked(db, given, false);

    TCentralSim sim(Script(800));
    service.WriteIni(Ini(db, sim.Port(), objects));
    service.Start();
    ASSERT_TRUE(testkit::WaitFor(
        [&] {
          for (const std::string& line : sim.Records()) {
            if (JsonField(line, "class") == "\"TPharmServerRefreshDataCommand1\"") return true;
          }
          return false;
        },
        std::chrono::seconds(60)))
        << service.Log();
    EXPECT_EQ(service.Terminate(), 0);
    CollectNumbers(sim, 800, given);
    ExpectEachPendingOrMarked(db, given, true);
  }
}

}  // namespace
}  // namespace kevrin
