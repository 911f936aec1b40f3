// Drill: the resource locks of the real kevrin-service binary against a Firebird server of
// the test's own, while other connections hold what the service needs.
// - Killed (SIGKILL) while it holds lock 4 inside an article save, parked there by another
//   connection that keeps the article's row locked: the next start releases the lock before
//   its first tick, logs it, and the save is done when the central server offers it again.
// - Lock 4 taken by another connection: the sync's status names it, CHECK names it, a stop
//   during the wait for it ends the process at once with status 0, and nothing releases it.
// - Killed while it holds lock 16 inside the mark of a request the central server took,
//   parked there by another connection that keeps the request's row locked: the next start
//   releases the lock, the request goes out again and is marked once, under its new number.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nomenclature/article.h"
#include "nomenclature/article_fixture.h"
#include "nomenclature/producer.h"
#include "support/private_firebird.h"
#include "support/service_process.h"
#include "sync/sync_fixture.h"

namespace kevrin {
namespace {

using testkit::JsonField;
using testkit::ReadFile;
using testkit::StoredForm;
using testkit::TCentralSim;
using testkit::TPrivateFirebird;
using testkit::TServiceProcess;
using testkit::TSyncDatabase;
using testkit::WaitFor;

constexpr const char* kNoData =
    "reply TPharmServerNomActualizationResult\nset CentralSyncAction csaNoData\n";

// The central server offers the update of article 5 (its new form in article5.bin), then
// has nothing more.
std::string OfferArticleUpdate(int action_request_id) {
  return "reply TPharmServerNomActualizationResult\nset CentralSyncAction csaDataReceiving\n"
         "set NomObjectType notArticle\nset NomCheckReason ncrUpdate\nset NomKey 5\n"
         "set ActionRequestID " +
         std::to_string(action_request_id) +
         "\ndata article5.bin\n"
         "reply TPharmServerConfirmActionResult\nset NextDataResponseCheckInterval 0\n" +
         kNoData + "loop\n" + kNoData;
}

std::string Ini(const TPrivateFirebird& server, const TSyncDatabase& db, int port,
                const std::string& home) {
  return "[Main]\r\n" + server.IniLines(db.Folder()) +
         "LorvanCentralServerIPAddress=127.0.0.1\r\nLorvanCentralServerCommunicationPort=" +
         std::to_string(port) + "\r\nNomSyncCheckPeriodInMiliS=500\r\nNomObjectDataDir=" + home +
         "objects/\r\nClientPharmacyID=17\r\nClientPharmacyPassword=s3cret\r\nUseDebugMode=1\r\n";
}

std::map<std::string, std::string> ArticleFiles(const std::string& name) {
  TArticle article(nullptr);
  testkit::FillArticle(article, 5, true);
  article.SetANAME(name);
  return {{"article5.bin", StoredForm(article)}};
}

class SyncLockDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TPrivateFirebird::Available()) GTEST_SKIP() << "the Firebird server is not installed";
    RegisterProtocolClasses();
    server_ = std::make_unique<TPrivateFirebird>();
    // What an article needs beside it, and article 5 itself.
    std::unique_ptr<TDM> dm = Open();
    for (const char* sql : {"INSERT INTO PRODUCER (ID, NAME) VALUES (1, 'Актавис')",
                            "INSERT INTO SHELF (ID, NAME) VALUES (2, 'Хладилник')",
                            "INSERT INTO ARTICLE_GROUP (ID, NAME) VALUES (1, 'Лекарства')",
                            "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (10, 'оп.')",
                            "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (11, 'бл.')",
                            "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (12, 'табл.')"}) {
      dm->ExecSQL(sql);
    }
    dm->CommitRetaining();
    TArticle article(dm.get());
    testkit::FillArticle(article, 5, true);
    article.SetCheckReason(ncrInsert);
    ASSERT_TRUE(article.Save()) << article.LastError();
  }

  std::unique_ptr<TDM> Open() const {
    TDMHooks hooks;
    hooks.report_connect_error = [](const EDatabaseError& e) {
      throw std::runtime_error(e.what());
    };
    return std::make_unique<TDM>(server_->Settings(db_.Folder()), hooks);
  }
  std::string Value(const std::string& sql) const {
    std::unique_ptr<TDM> dm = Open();
    const std::vector<TValue> row = dm->QueryValues(sql);
    return row.empty() || row[0].IsNull() ? "<null>" : row[0].AsString();
  }
  std::string LockState(int number) const {
    return Value("SELECT IS_LOCKED FROM LOCKS WHERE ID = " + std::to_string(number));
  }

  TSyncDatabase db_;
  std::unique_ptr<TPrivateFirebird> server_;
};

TEST_F(SyncLockDrill, KilledHoldingTheArticleLockTheNextStartReleasesItAndTheSaveIsDone) {
  TServiceProcess service;
  const std::string record = service.Home() + "kevrin-service.dblocks";
  {
    // Another connection keeps article 5's row locked: the save parks under lock 4.
    std::unique_ptr<TDM> editor = Open();
    editor->ExecSQL("UPDATE ARTICLE SET NAME = NAME WHERE ID = 5");
    TCentralSim sim(OfferArticleUpdate(901), ArticleFiles("Aspirin 5 first"));
    service.WriteIni(Ini(*server_, db_, sim.Port(), service.Home()));
    service.Start();
    ASSERT_TRUE(WaitFor([&] { return ReadFile(record) == "4\n"; }, std::chrono::seconds(60)))
        << service.Log();
    EXPECT_EQ(LockState(4), "T");
    service.KillHard();
    editor->RollbackRetaining();
  }
  EXPECT_EQ(LockState(4), "T") << "left taken by the killed process";

  TCentralSim sim(OfferArticleUpdate(902), ArticleFiles("Aspirin 5 again"));
  service.WriteIni(Ini(*server_, db_, sim.Port(), service.Home()));
  service.Start();
  // The confirmation of the action offered again.
  ASSERT_TRUE(sim.WaitRecords(2, std::chrono::seconds(60))) << service.Log();
  EXPECT_EQ(service.Terminate(), 0);
  const std::vector<std::string> records = sim.Records();
  EXPECT_EQ(JsonField(records[1], "class"), "\"TPharmServerConfirmActionCommand\"") << records[1];
  EXPECT_EQ(JsonField(records[1], "ActionRequestID"), "902") << records[1];
  EXPECT_EQ(JsonField(records[1], "CheckResult"), "true") << records[1];
  EXPECT_EQ(Value("SELECT NAME FROM ARTICLE WHERE ID = 5"), "Aspirin 5 again");
  EXPECT_EQ(LockState(4), "F");
  EXPECT_EQ(ReadFile(record), "");
  const std::string log = service.Log();
  EXPECT_NE(log.find("[TDM] Resource lock 4, left taken by this program when it ended or lost "
                     "the database while holding it, is released."),
            std::string::npos)
      << log;
  // Released before the restarted sync's first tick carried out anything.
  const size_t restart = log.find("[TKevrinNomSyncService] Starting", log.find("data receiving"));
  ASSERT_NE(restart, std::string::npos) << log;
  EXPECT_LT(log.find("Resource lock 4, left taken"), log.find("data receiving", restart)) << log;
}

TEST_F(SyncLockDrill, ALockTakenElsewhereIsShownNamedByCheckNeverReleasedAndAStopEndsItsWait) {
  {
    std::unique_ptr<TDM> other = Open();
    other->ExecSQL("UPDATE LOCKS SET IS_LOCKED = 'T' WHERE ID = 4");
    other->CommitRetaining();
  }
  TServiceProcess service;
  TCentralSim sim(OfferArticleUpdate(903), ArticleFiles("Aspirin 5 blocked"));
  service.WriteIni(Ini(*server_, db_, sim.Port(), service.Home()));
  service.Start();
  std::string status;
  ASSERT_TRUE(WaitFor(
      [&] {
        status = service.Run({"CONTROL", "status"}).out;
        return status.find("resource lock 4 taken since ") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << status << service.Log();
  // The save waits for the lock (15 s): a stop ends the wait at once.
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(service.Terminate(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(8));
  // Not confirmed: the central server offers the action again.
  for (const std::string& line : sim.Records()) {
    EXPECT_NE(JsonField(line, "class"), "\"TPharmServerConfirmActionCommand\"") << line;
  }
  EXPECT_EQ(Value("SELECT NAME FROM ARTICLE WHERE ID = 5"), "Aspirin 5");
  EXPECT_EQ(LockState(4), "T");

  const testkit::TCommandResult check = service.Run({"CHECK"});
  EXPECT_NE(check.out.find("Resource lock 4 (article saves): FAILED: taken: every article save"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("Resource lock 16 (catalogue change requests): OK (free)"),
            std::string::npos)
      << check.out;
  // A later start does not release it either: it was never this program's.
  TServiceProcess again;
  again.WriteIni(Ini(*server_, db_, sim.Port(), again.Home()));
  again.Start();
  ASSERT_TRUE(again.WaitAllRunning()) << again.Log();
  EXPECT_EQ(again.Terminate(), 0);
  EXPECT_EQ(LockState(4), "T");
}

TEST_F(SyncLockDrill,
       KilledHoldingTheQueueLockInAMarkTheNextStartReleasesItAndMarksTheRequestOnce) {
  {
    TProducer producer(nullptr);
    producer.SetID(10);
    producer.SetProdName("Софарма");
    std::unique_ptr<TDM> dm = Open();
    std::unique_ptr<TQuery> q = dm->CreateQuery(
        "INSERT INTO NOM_UPDATE_REQUEST (ID, USER_ID, NOMENCLATURE_ID, UPDATE_ACTION, "
        "DATE_CREATED, DESCRIPTION, NOM_OBJECT_DATA, IS_SEND) VALUES (1, 1, 4, 2, "
        "'2026-12-15 10:00:00', 'заявка', :DATA, 'F')");
    q->ParamByName("DATA").SetBlob(StoredForm(producer));
    q->ExecSQL();
    dm->CommitRetaining();
  }
  const auto requests_sent = [](const TCentralSim& sim) {
    int sent = 0;
    for (const std::string& line : sim.Records()) {
      sent += JsonField(line, "class") == "\"TPharmServerNomActualizationCommand1\"" ? 1 : 0;
    }
    return sent;
  };
  TServiceProcess service;
  const std::string record = service.Home() + "kevrin-service.dblocks";
  {
    // Another connection keeps the request's row locked: the mark parks under lock 16.
    std::unique_ptr<TDM> editor = Open();
    editor->ExecSQL("UPDATE NOM_UPDATE_REQUEST SET DESCRIPTION = DESCRIPTION WHERE ID = 1");
    TCentralSim sim("reply TPharmServerNomActualizationResult\nset ActionRequestID 801\nloop\n" +
                    std::string(kNoData));
    service.WriteIni(Ini(*server_, db_, sim.Port(), service.Home()));
    service.Start();
    ASSERT_TRUE(WaitFor([&] { return ReadFile(record) == "16\n"; }, std::chrono::seconds(60)))
        << service.Log();
    EXPECT_EQ(requests_sent(sim), 1);
    service.KillHard();
    editor->RollbackRetaining();
  }
  EXPECT_EQ(LockState(16), "T") << "left taken by the killed process";
  EXPECT_EQ(Value("SELECT IS_SEND FROM NOM_UPDATE_REQUEST WHERE ID = 1"), "F");

  TCentralSim sim("reply TPharmServerNomActualizationResult\nset ActionRequestID 802\nloop\n" +
                  std::string(kNoData));
  service.WriteIni(Ini(*server_, db_, sim.Port(), service.Home()));
  service.Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        return Value("SELECT ACTION_REQUEST_ID FROM NOM_UPDATE_REQUEST WHERE ID = 1") == "802";
      },
      std::chrono::seconds(60)))
      << service.Log();
  EXPECT_EQ(service.Terminate(), 0);
  EXPECT_EQ(requests_sent(sim), 1);
  EXPECT_EQ(Value("SELECT IS_SEND FROM NOM_UPDATE_REQUEST WHERE ID = 1"), "T");
  EXPECT_EQ(LockState(16), "F");
  EXPECT_EQ(ReadFile(record), "");
  EXPECT_NE(service.Log().find("[TDM] Resource lock 16, left taken by this program when it ended "
                               "or lost the database while holding it, is released."),
            std::string::npos)
      << service.Log();
}

}  // namespace
}  // namespace kevrin
