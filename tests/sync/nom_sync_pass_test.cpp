// One pass of the nomenclature sync in this process, against central-sim on the loopback
// address and a reference pharmacy database: the parts the binary's runs cannot reach
// (failing database steps, connection attempts, refused object types).

#include <gtest/gtest.h>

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

using testkit::ReadFile;
using testkit::StoredForm;
using testkit::TCentralSim;
using testkit::TQueuedRequest;
using testkit::TSyncDatabase;

std::string ProducerForm(int id, const std::string& name) {
  TProducer producer(nullptr);
  producer.SetID(id);
  producer.SetProdName(name);
  return StoredForm(producer);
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
  TNomSyncEnvironment env = Environment(db, testkit::FreeLoopbackPort());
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
  const TNomSyncEnvironment env = Environment(db, testkit::FreeLoopbackPort());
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

}  // namespace
}  // namespace kevrin
