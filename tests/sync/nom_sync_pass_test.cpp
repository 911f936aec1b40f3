// One pass of the nomenclature sync in this process, against central-sim on the loopback
// address and a reference pharmacy database: the parts the binary's runs cannot reach
// (failing database steps, connection attempts, refused object types).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/text_encoding.h"
#include "nomenclature/article.h"
#include "nomenclature/producer.h"
#include "protocol/exchange.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "sync/central_actions.h"
#include "sync/request_sender.h"
#include "sync/sync_fixture.h"

namespace kevrin {
namespace {

using testkit::ProducerForm;
using testkit::ReadFile;
using testkit::StoredForm;
using testkit::TCentralSim;
using testkit::TQueuedRequest;
using testkit::TSyncDatabase;

// Central-sim's script taking one request under `number`, then no more actions.
std::string TakeOnce(int number) {
  return "reply TPharmServerNomActualizationResult\nset ActionRequestID " + std::to_string(number) +
         "\n" + testkit::kNoData;
}

// One pending producer update, request 1 with the remark "a".
void QueueOne(const TSyncDatabase& db) {
  db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "a", ProducerForm(10, "Софарма")}});
}

// A pass against a loopback central server, with a home folder and an open log.
class SyncPass : public testkit::TSyncPassTest {};

TEST(SyncText, ErrorTextsAreCutToTheColumnsWidthInCharacters) {
  const std::string cyrillic_201 = [] {
    std::string s;
    for (int i = 0; i < 201; ++i) s += "ж";
    return s;
  }();
  const struct {
    std::string text;
    size_t width;
    std::string expected;
  } cases[] = {
      {"", 200, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"жжжж", 3, "жжж"},
      {"aжb", 2, "aж"},
      {cyrillic_201, 200, cyrillic_201.substr(0, 400)},
      {std::string(200, 'x'), 200, std::string(200, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(CutToWidth(c.text, c.width), c.expected) << c.text;
}

TEST(SyncText, HealthInsuranceNotesAreKnownWhateverTheirCaseAndBlanks) {
  const struct {
    const char* text;
    bool note;
  } cases[] = {
      {"акт. НЗОК - нова стока", true},
      {"акт. НЗОК - промяна на стока", true},
      {"  АКТ. нзок - НОВА СТОКА \t", true},
      {"акт. НЗОК - нова стока!", false},
      {"акт. НЗОК", false},
      {"", false},
      {"Грешка", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TArticle::IsNzokActualizationNote(c.text), c.note) << c.text;
}

TEST_F(SyncPass, WithTheServerDownTheRequestKeepsItsErrorAndTheRefreshIsStillTried) {
  TSyncDatabase db;
  db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "заявка", ProducerForm(10, "Софарма")},
            {2, 4, 2, "2026-12-15 10:05:00", "втора", ProducerForm(11, "Актавис")}});
  TNomSyncEnvironment env = Environment(db, testkit::UnusedPort());
  std::vector<int> attempts;
  env.connect = [&](const TSettingsValues& settings, int port) {
    attempts.push_back(port);
    return ConnectToCentralServer(settings, port);
  };
  EXPECT_EQ(SendPendingRequests(env), 0);
  // The first request, then the refresh; the second request waits for a later pass.
  EXPECT_EQ(attempts.size(), 2u);
  const std::vector<std::string> queue = db.Queue();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].rfind("1|F|<null>|Грешка при свързването с 127.0.0.1. \r\n", 0), 0u)
      << queue[0];
  EXPECT_EQ(queue[1], "2|F|<null>|<null>");
  EXPECT_NE(Log().find("Error Cmd Send: Грешка при свързването с 127.0.0.1. | Socket Error # "),
            std::string::npos);
}

TEST_F(SyncPass, AnActionNamingAnUnknownKindOfObjectIsRefused) {
  TSyncDatabase db;
  const TNomSyncEnvironment env = Environment(db, testkit::UnusedPort());
  for (TCentralSyncAction action : {csaLock, csaUnlock, csaCheck, csaDataReceiving}) {
    TPharmServerNomActualizationResult result;
    result.CentralSyncAction = action;
    result.NomObjectType = static_cast<TNomObjectType>(9);
    result.NomCheckReason = ncrDelete;
    result.NomKey = 1;
    try {
      PerformCentralAction(env, result, 1);
      ADD_FAILURE() << "no error for action " << action;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Непознат вид номенклатура (9)! Действието не е изпълнено.");
    }
  }
}

TEST_F(SyncPass, AnObjectDataFileThatCannotBeWrittenIsLoggedAndTheRequestStaysSent) {
  TSyncDatabase db;
  db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "заявка", ProducerForm(10, "Софарма")}});
  TCentralSim sim(
      "reply TPharmServerNomActualizationResult\nset ActionRequestID 88\n"
      "reply TPharmServerNomActualizationResult\nset CentralSyncAction csaNoData\n");
  TNomSyncEnvironment env = Environment(db, sim.Port());
  env.settings.NomObjectDataDir = home_.Path() + "no-such-folder/";
  EXPECT_EQ(SendPendingRequests(env), 0);
  EXPECT_EQ(db.Queue(), (std::vector<std::string>{"1|T|88|<null>"}));
  EXPECT_NE(Log().find("Failed to save Nom Object Data for ActionRequestID = 88 | Грешка: "),
            std::string::npos)
      << Log();
}

// A database that fails its Nth transaction step (commit, rollback, each retaining) in a
// pass over three requests: whatever step fails, a request is marked sent only with the
// number the central server gave it, and none goes missing.
TEST_F(SyncPass, AFailingDatabaseStepNeverLosesOrWronglyMarksARequest) {
  bool fault_hit = true;
  for (int fail_at = 1; fault_hit && fail_at < 40; ++fail_at) {
    SCOPED_TRACE("failing step " + std::to_string(fail_at));
    TSyncDatabase db;
    db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "a", ProducerForm(10, "Софарма")},
              {2, 4, 2, "2026-12-15 10:05:00", "b", ProducerForm(11, "Актавис")},
              {3, 4, 2, "2026-12-15 10:10:00", "c", ProducerForm(12, "Тева")}});
    TCentralSim sim(
        "reply TPharmServerNomActualizationResult\nset ActionRequestID 601\n"
        "reply TPharmServerNomActualizationResult\nset ActionRequestID 602\n"
        "reply TPharmServerNomActualizationResult\nset ActionRequestID 603\n"
        "reply TPharmServerNomActualizationResult\nset CentralSyncAction csaNoData\n");
    TNomSyncEnvironment env = Environment(db, sim.Port());
    int steps = 0;
    fault_hit = false;
    env.open_data_module = [&](const TSettingsValues& settings) {
      TDMHooks hooks;
      hooks.on_transaction_step = [&](std::string_view step) {
        if (step == "START") return;
        if (++steps == fail_at) {
          fault_hit = true;
          throw EDatabaseError("injected failure of " + std::string(step));
        }
      };
      return std::make_unique<TDM>(settings, hooks);
    };
    try {
      SendPendingRequests(env);
    } catch (const std::exception&) {
      // the injected failure, or what followed from it
    }
    const std::vector<std::string> queue = db.Queue();
    ASSERT_EQ(queue.size(), 3u);
    const std::vector<std::string> records = sim.Records();
    for (size_t i = 0; i < 3; ++i) {
      const std::string marked = std::to_string(i + 1) + "|T|" + std::to_string(601 + i) + "|";
      const std::string pending = std::to_string(i + 1) + "|F|<null>|";
      EXPECT_TRUE(queue[i].rfind(marked, 0) == 0 || queue[i].rfind(pending, 0) == 0) << queue[i];
      if (queue[i].rfind(marked, 0) == 0) {
        // Taken by the server: its request is in the record.
        ASSERT_GT(records.size(), i);
        EXPECT_EQ(testkit::JsonField(records[i], "Remark"),
                  testkit::Quoted(std::string(1, static_cast<char>('a' + i))));
      }
    }
  }
  EXPECT_FALSE(fault_hit) << "the loop ended before a pass ran without a fault";
}

// The pharmacy application rewrites, deletes or marks a request after it was read and sent,
// before the mark: the mark leaves the row as it is and says so in the log; a request still
// pending goes out again on the next pass with its new content and is marked then.
TEST_F(SyncPass, ARequestChangedWhileItWasSentIsNotMarkedAndGoesAgainWithItsNewContent) {
  const std::string rewritten = ProducerForm(10, "Софарма нова");
  const struct {
    const char* name;
    std::function<void(TDM&)> change;
    const char* after_first;   // the row after the pass that sent it
    const char* after_second;  // the row after the next pass ("" = no row)
  } cases[] = {
      {"unchanged", [](TDM&) {}, "1|T|701|<null>", "1|T|701|<null>"},
      {"object rewritten",
       [&](TDM& dm) {
         std::unique_ptr<TQuery> q =
             dm.CreateQuery("UPDATE NOM_UPDATE_REQUEST SET NOM_OBJECT_DATA = :DATA WHERE ID = 1");
         q->ParamByName("DATA").SetBlob(rewritten);
         q->ExecSQL();
       },
       "1|F|<null>|<null>", "1|T|702|<null>"},
      {"remark rewritten",
       [](TDM& dm) { dm.ExecSQL("UPDATE NOM_UPDATE_REQUEST SET DESCRIPTION = 'b' WHERE ID = 1"); },
       "1|F|<null>|<null>", "1|T|702|<null>"},
      {"remark cleared",
       [](TDM& dm) { dm.ExecSQL("UPDATE NOM_UPDATE_REQUEST SET DESCRIPTION = NULL WHERE ID = 1"); },
       "1|F|<null>|<null>", "1|T|702|<null>"},
      {"change kind rewritten",
       [](TDM& dm) { dm.ExecSQL("UPDATE NOM_UPDATE_REQUEST SET UPDATE_ACTION = 1 WHERE ID = 1"); },
       "1|F|<null>|<null>", "1|T|702|<null>"},
      {"deleted", [](TDM& dm) { dm.ExecSQL("DELETE FROM NOM_UPDATE_REQUEST WHERE ID = 1"); }, "",
       ""},
      {"marked by another program",
       [](TDM& dm) {
         dm.ExecSQL(
             "UPDATE NOM_UPDATE_REQUEST SET IS_SEND = 'T', ACTION_REQUEST_ID = 5 "
             "WHERE ID = 1");
       },
       "1|T|5|<null>", "1|T|5|<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSyncDatabase db;
    QueueOne(db);
    const auto row = [&db] {
      const std::vector<std::string> queue = db.Queue();
      return queue.empty() ? std::string() : queue[0];
    };
    {
      TCentralSim sim(TakeOnce(701));
      TNomSyncEnvironment env = Environment(db, sim.Port());
      bool changed = false;
      env.exchange_ended = [&](const TResult&) {
        if (changed) return;
        changed = true;
        std::unique_ptr<TDM> other = db.Open();
        c.change(*other);
        other->CommitRetaining();
      };
      EXPECT_EQ(SendPendingRequests(env), 0);
      EXPECT_EQ(row(), c.after_first);
      EXPECT_EQ(db.Row("SELECT IS_LOCKED FROM LOCKS WHERE ID = 16"), "F");
      const bool marked = std::string(c.after_first) == "1|T|701|<null>";
      EXPECT_EQ(std::filesystem::exists(env.settings.NomObjectDataDir + "701.PUD"), marked);
      EXPECT_EQ(Log().find("Заявката (NOM_UPDATE_REQUEST.ID = 1) е променена или изтрита, "
                           "докато се изпращаше: не е отбелязана като изпратена под номер 701;") ==
                    std::string::npos,
                std::string(c.name) == "unchanged")
          << Log();
    }
    TCentralSim sim(TakeOnce(702));
    TNomSyncEnvironment env = Environment(db, sim.Port());
    EXPECT_EQ(SendPendingRequests(env), 0);
    EXPECT_EQ(row(), c.after_second);
    if (std::string(c.name) == "object rewritten") {
      EXPECT_EQ(ReadFile(env.settings.NomObjectDataDir + "702.PUD"), rewritten);
    }
    if (std::string(c.name) == "remark rewritten") {
      ASSERT_FALSE(sim.Records().empty());
      EXPECT_EQ(testkit::JsonField(sim.Records()[0], "Remark"), testkit::Quoted("b"));
    }
    std::filesystem::remove_all(env.settings.NomObjectDataDir);
    std::filesystem::create_directories(env.settings.NomObjectDataDir);
  }
}

// Each drained request costs two commits: the take of resource lock 16, then the mark
// together with the lock's release, so nobody who takes the lock after it can miss the
// mark.
TEST_F(SyncPass, TheMarkIsCommittedTogetherWithTheReleaseOfTheQueueLock) {
  TSyncDatabase db;
  QueueOne(db);
  TCentralSim sim(TakeOnce(801));
  TNomSyncEnvironment env = Environment(db, sim.Port());
  std::vector<std::string> trace;
  env.open_data_module = [&](const TSettingsValues& settings) {
    TDMHooks hooks;
    hooks.before_statement = [&](std::string_view sql) {
      for (const char* what : {"SP_LOCK_RESOURCE", "UPDATE NOM_UPDATE_REQUEST", "UPDATE LOCKS"}) {
        if (sql.find(what) != std::string_view::npos) trace.push_back(what);
      }
    };
    hooks.on_transaction_step = [&](std::string_view step) {
      if (step != "START") trace.push_back(std::string(step));
    };
    return std::make_unique<TDM>(settings, hooks);
  };
  EXPECT_EQ(SendPendingRequests(env), 0);
  EXPECT_EQ(trace, (std::vector<std::string>{"SP_LOCK_RESOURCE", "COMMIT RETAINING",
                                             "UPDATE NOM_UPDATE_REQUEST", "UPDATE LOCKS",
                                             "COMMIT RETAINING"}));
  EXPECT_EQ(db.Queue(), (std::vector<std::string>{"1|T|801|<null>"}));
  EXPECT_EQ(db.Row("SELECT IS_LOCKED FROM LOCKS WHERE ID = 16"), "F");
}

// The queue lock cannot be taken as it should (its record cannot be written), and the
// closing count of pending requests fails: the pass still asks for the central actions,
// the request stays pending to go out again, the lock is free, and each reason is logged.
TEST_F(SyncPass, ALockThatCannotBeTakenOrAFailingClosingCountDoesNotEndThePass) {
  TSyncDatabase db;
  QueueOne(db);
  TCentralSim sim(TakeOnce(901));
  TNomSyncEnvironment env = Environment(db, sim.Port());
  THeldLocksRecord record(home_.Path() + "no-such-folder/kevrin-service.dblocks");
  env.open_data_module = [&](const TSettingsValues& settings) {
    TDMHooks hooks;
    hooks.held_locks = &record;
    hooks.before_statement = [](std::string_view sql) {
      if (sql.find("COUNT(*)") != std::string_view::npos) {
        throw EDatabaseError("injected failure of the count");
      }
    };
    return std::make_unique<TDM>(settings, hooks);
  };
  bool counted = false;
  env.pass_ended = [&](int64_t) { counted = true; };
  EXPECT_EQ(SendPendingRequests(env), 0);
  EXPECT_FALSE(counted);
  ASSERT_EQ(sim.Records().size(), 2u);
  EXPECT_EQ(testkit::JsonField(sim.Records()[1], "class"), "\"TPharmServerRefreshDataCommand1\"");
  EXPECT_EQ(db.Queue(), (std::vector<std::string>{"1|F|<null>|<null>"}));
  EXPECT_EQ(db.Row("SELECT IS_LOCKED FROM LOCKS WHERE ID = 16"), "F");
  EXPECT_NE(Log().find("Заявката (NOM_UPDATE_REQUEST.ID = 1) е приета от централния сървър под "
                       "номер 901, но не е отбелязана като изпратена: "),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace kevrin
