// Drill: the database server stopped during a sync pass of the running service, at a loop
// of points (as the central server receives the 1st or 3rd request: between send and mark;
// as it receives the refresh that ends the pass), and started again a while later. While
// the server is away each pass fails with the reason reported and the service goes on
// ticking; once it is back a pass completes by itself, and every queued request ends up
// marked sent with a number the central server gave for it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/private_firebird.h"
#include "support/service_process.h"
#include "sync/sync_fixture.h"

namespace kevrin {
namespace {

using testkit::JsonField;
using testkit::TCentralSim;
using testkit::TPrivateFirebird;
using testkit::TQueuedRequest;
using testkit::TServiceProcess;
using testkit::TSyncDatabase;

constexpr int kRequests = 4;
constexpr int kFirstNumber = 900;

// Every request is answered alike after a pause that widens the window between send and
// mark; the n-th answer (counted from 0, refreshes included) carries the number
// kFirstNumber + n, and "no data" ends each refresh loop.
std::string Script() {
  return "password s3cret\ndelay 200\nreply TPharmServerNomActualizationResult\n"
         "set ActionRequestID " +
         std::to_string(kFirstNumber) +
         "\nincrement ActionRequestID\nset CentralSyncAction csaNoData\nloop\n";
}

std::string Ini(const TPrivateFirebird& server, const TSyncDatabase& db, int port,
                const std::string& objects) {
  return "[Main]\r\n" + server.IniLines(db.Folder()) +
         "LorvanCentralServerIPAddress=127.0.0.1\r\nLorvanCentralServerCommunicationPort=" +
         std::to_string(port) + "\r\nNomSyncCheckPeriodInMiliS=500\r\nNomObjectDataDir=" + objects +
         "\r\nClientPharmacyID=17\r\nClientPharmacyPassword=s3cret\r\n";
}

// The numbers the central server gave, by the request's remark.
std::map<std::string, std::set<std::string>> GivenNumbers(const TCentralSim& sim) {
  std::map<std::string, std::set<std::string>> given;
  int n = 0;
  for (const std::string& line : sim.Records()) {
    if (JsonField(line, "class") == "\"TPharmServerNomActualizationCommand1\"") {
      given[JsonField(line, "Remark")].insert(std::to_string(kFirstNumber + n));
    }
    ++n;
  }
  return given;
}

constexpr const char* kQueueSql =
    "SELECT ID, IS_SEND, ACTION_REQUEST_ID, DESCRIPTION FROM NOM_UPDATE_REQUEST ORDER BY ID";

// ID|IS_SEND|ACTION_REQUEST_ID|DESCRIPTION of every request, read through the server.
std::vector<std::string> QueueRows(const TPrivateFirebird& server, const TSyncDatabase& db) {
  TDMHooks hooks;
  hooks.report_connect_error = [](const EDatabaseError& e) { throw std::runtime_error(e.what()); };
  TDM dm(server.Settings(db.Folder()), hooks);
  return testkit::JoinedRows(dm, kQueueSql);
}

bool AllMarked(const std::vector<std::string>& rows) {
  for (const std::string& row : rows) {
    if (row.find("|T|") == std::string::npos) return false;
  }
  return !rows.empty();
}

// Every request pending without a number, or (all of them when `all_marked`) marked sent
// with a number the central server gave for it.
void ExpectPendingOrMarkedWithItsNumber(const std::vector<std::string>& rows,
                                        const std::map<std::string, std::set<std::string>>& given,
                                        bool all_marked) {
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRequests));
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    std::vector<std::string> fields;
    std::istringstream in(row);
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    ASSERT_EQ(fields.size(), 4u);
    if (fields[1] == "F") {
      EXPECT_FALSE(all_marked) << "still pending";
      EXPECT_EQ(fields[2], "<null>");
      continue;
    }
    EXPECT_EQ(fields[1], "T");
    const auto found = given.find("\"" + fields[3] + "\"");
    ASSERT_NE(found, given.end()) << "marked without having reached the central server";
    EXPECT_EQ(found->second.count(fields[2]), 1u) << "a number the central server gave for it";
  }
}

// The lines of the event log that report the database out of reach.
size_t DatabaseErrorReports(const std::string& events) {
  size_t count = 0;
  std::istringstream in(events);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ERROR ") &&
        line.find("Грешка при свързване с базата данни: ") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

struct TPoint {
  size_t record;  // the server stops as the central server receives this request
  int signal;     // how the server is stopped
  const char* what;
};

TEST(SyncDbRestartDrill, ServerStoppedDuringAPassFailsItCleanlyAndTheServiceRecoversLosingNothing) {
  if (!TPrivateFirebird::Available()) GTEST_SKIP() << "the Firebird server is not installed";
  RegisterProtocolClasses();
  const TPoint points[] = {
      {1, SIGKILL, "as the 1st request reaches the central server (killed)"},
      {3, SIGTERM, "as the 3rd request reaches the central server (shut down)"},
      {kRequests + 1, SIGKILL, "as the refresh that ends the pass goes out (killed)"},
  };
  for (const TPoint& point : points) {
    SCOPED_TRACE(point.what);
    TSyncDatabase db;
    const std::vector<TQueuedRequest> requests = testkit::ProducerRequests(kRequests);
    db.Queue(requests);  // before the server opens the file: the embedded engine

    TPrivateFirebird server;
    TCentralSim sim(Script());
    TServiceProcess service;
    service.WriteIni(Ini(server, db, sim.Port(), service.Home() + "objects/"));
    service.Start();
    ASSERT_TRUE(sim.WaitRecords(point.record)) << service.Log() << service.Events();
    const size_t events_at_stop = service.Events().size();
    server.Stop(point.signal);
    const size_t reports_at_stop = DatabaseErrorReports(service.Events());

    // The passes that follow fail at their start with the reason reported, and the
    // service keeps ticking: several reports come while the server is away.
    ASSERT_TRUE(testkit::WaitFor(
        [&] { return DatabaseErrorReports(service.Events()) >= reports_at_stop + 3; },
        std::chrono::seconds(30)))
        << service.Events();
    // The pass that lost its connection ended with the database client's reason reported.
    const std::string since_stop = service.Events().substr(events_at_stop);
    EXPECT_TRUE(since_stop.starts_with("ERROR ")) << since_stop;
    EXPECT_NE(since_stop.find("connection"), std::string::npos) << since_stop;
    EXPECT_TRUE(service.Running());
    EXPECT_TRUE(service.WaitAllRunning(std::chrono::seconds(10)));
    // Meanwhile each request is pending or marked with its number (the file is free while
    // the server is down: the engine of this process reads it).
    ExpectPendingOrMarkedWithItsNumber(db.Rows(kQueueSql), GivenNumbers(sim), false);
    const size_t records_while_away = sim.Records().size();

    server.Start();
    // Back again: a pass completes by itself and marks every request. (Should the server
    // have gone while a mark held the queue's resource lock, that lock stays taken in the
    // database, and each later mark goes ahead only after its 30 tries: hence the margin.)
    std::vector<std::string> rows;
    ASSERT_TRUE(testkit::WaitFor(
        [&] {
          try {
            rows = QueueRows(server, db);
          } catch (const std::exception&) {
            return false;
          }
          return AllMarked(rows);
        },
        std::chrono::seconds(120)))
        << service.Events() << service.Log();
    // The pass that marked them ended with its refresh loop.
    ASSERT_TRUE(testkit::WaitFor([&] {
      const std::vector<std::string> records = sim.Records();
      for (size_t i = records_while_away; i < records.size(); ++i) {
        if (JsonField(records[i], "class") == "\"TPharmServerRefreshDataCommand1\"") return true;
      }
      return false;
    }));
    EXPECT_EQ(service.Terminate(), 0);

    ExpectPendingOrMarkedWithItsNumber(QueueRows(server, db), GivenNumbers(sim), true);
  }
}

}  // namespace
}  // namespace kevrin
