// Values of the central server that the pharmacy database must not take as they come, one
// table per kind, each case through central-sim on the loopback address against a fresh
// reference pharmacy database: floating-point fields, action numbers, the next-check
// interval, long texts, actions whose kind does not apply, and queue rows that cannot be
// read.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/text_encoding.h"
#include "nomenclature/article.h"
#include "nomenclature/article_fixture.h"
#include "nomenclature/producer.h"
#include "protocol/exchange.h"
#include "sync/central_actions.h"
#include "sync/request_sender.h"
#include "sync/sync_fixture.h"

namespace kevrin {
namespace {

using testkit::ActionReply;
using testkit::ArticleRows;
using testkit::ConfirmReply;
using testkit::JsonField;
using testkit::kNoData;
using testkit::Quoted;
using testkit::StoredForm;
using testkit::TCentralSim;
using testkit::TSyncDatabase;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class CentralValues : public testkit::TSyncPassTest {};

// A price, a rate or an age that is no number, or an amount beyond what a currency column
// holds, is refused when the article is read: logged with the field's name, nothing saved,
// no confirmation. The last cases stand at the edge and pass.
TEST_F(CentralValues, FloatFieldsAColumnCannotHoldAreRefusedNamingTheField) {
  const struct {
    const char* name;
    std::function<void(TArticle&)> spoil;
    std::string refusal;  // "" : saved and confirmed
  } cases[] = {
      {"NaN price", [](TArticle& a) { a.SetBASE_PRICE(kNaN); },
       "Невалидна стойност на полето BASE_PRICE: NaN"},
      {"infinite VAT", [](TArticle& a) { a.SetVAT(kInf); },
       "Невалидна стойност на полето VAT: Infinity"},
      {"negative infinite discount", [](TArticle& a) { a.SetDEFAULT_DISCOUNT(-kInf); },
       "Невалидна стойност на полето DEFAULT_DISCOUNT: -Infinity"},
      {"NaN age", [](TArticle& a) { a.SetMIN_AGE(kNaN); },
       "Невалидна стойност на полето MIN_AGE: NaN"},
      {"price beyond a currency", [](TArticle& a) { a.SetMAX_PRICE(1e300); },
       "Невалидна стойност на полето MAX_PRICE: 1.0000000000000001e+300"},
      {"price just beyond a currency",
       [](TArticle& a) { a.SetDIRECT_SALE_MAX_PRICE(-922337203685478.0); },
       "Невалидна стойност на полето DIRECT_SALE_MAX_PRICE: -922337203685478"},
      {"largest currency", [](TArticle& a) { a.SetDIRECT_SALE_MAX_PRICE(922337203685477.0); }, ""},
      {"large rate", [](TArticle& a) { a.SetVAT(1e300); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSyncDatabase db;
    db.Exec(ArticleRows());
    TArticle article(nullptr);
    testkit::FillArticle(article, 5, true);
    c.spoil(article);
    TCentralSim sim(ActionReply("csaDataReceiving",
                                "set NomObjectType notArticle\nset NomCheckReason ncrInsert\n"
                                "set NomKey 5\nset ActionRequestID 901\ndata article.bin\n") +
                        ConfirmReply(0),
                    {{"article.bin", StoredForm(article)}});
    const TExchangeOutcome outcome = RefreshCentralActions(Environment(db, sim.Port()));
    const std::vector<std::string> records = sim.Records();
    if (c.refusal.empty()) {
      EXPECT_TRUE(outcome.ok) << outcome.error;
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(JsonField(records[1], "CheckResult"), "true");
      EXPECT_EQ(db.Row("SELECT COUNT(*) FROM ARTICLE WHERE ID = 5"), "1");
      continue;
    }
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "Грешка: " + c.refusal);
    ASSERT_EQ(records.size(), 1u) << "no confirmation";
    EXPECT_EQ(JsonField(records[0], "class"), Quoted("TPharmServerRefreshDataCommand1"));
    EXPECT_EQ(db.Row("SELECT COUNT(*) FROM ARTICLE"), "0");
    EXPECT_NE(Log().find("[TKevrinNomSyncService] Грешка: " + c.refusal + "\r\n"),
              std::string::npos)
        << Log();
  }
}

// The confirmation carries a 32-bit number: an action whose number does not fit is neither
// carried out nor confirmed under some other number; the edges of the range pass.
TEST_F(CentralValues, AnActionNumberTheConfirmationCannotCarryIsNotCarriedOut) {
  const struct {
    const char* id;
    bool carried_out;
  } cases[] = {
      {"4294967297", false},          {"2147483648", false}, {"-2147483649", false},
      {"9223372036854775807", false}, {"2147483647", true},  {"-2147483648", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TSyncDatabase db;
    db.Exec(testkit::CatalogueRows());
    TCentralSim sim(ActionReply("csaLock", std::string("set NomObjectType notArticle\nset NomKey "
                                                       "1\nset ActionRequestID ") +
                                               c.id + "\n") +
                    ConfirmReply(0));
    const TExchangeOutcome outcome = RefreshCentralActions(Environment(db, sim.Port()));
    const std::vector<std::string> records = sim.Records();
    const std::string lock = db.Row("SELECT IS_CENTRAL_LOCKED FROM ARTICLE_LOCK_INFO");
    if (c.carried_out) {
      EXPECT_TRUE(outcome.ok) << outcome.error;
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(JsonField(records[1], "ActionRequestID"), c.id);
      EXPECT_EQ(lock, "T");
      continue;
    }
    const std::string refusal = std::string("Номерът на действието ") + c.id +
                                " не се побира в потвърждението! Действието не е изпълнено.";
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "Грешка: " + refusal);
    EXPECT_EQ(records.size(), 1u) << "no confirmation";
    EXPECT_EQ(lock, "<no row>");
    EXPECT_NE(Log().find("Грешка: " + refusal), std::string::npos) << Log();
  }
}

// A request the server takes is marked with the server's number whole (ACTION_REQUEST_ID
// is a 64-bit column), and its object file carries that number; a negative number leaves it
// pending.
TEST_F(CentralValues, ARequestIsMarkedWithTheServersWholeNumber) {
  const struct {
    const char* id;
    const char* row;
  } cases[] = {
      {"4294967297", "1|T|4294967297|<null>"},
      {"2147483648", "1|T|2147483648|<null>"},
      {"77", "1|T|77|<null>"},
      {"-4294967295", "1|F|<null>|<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TSyncDatabase db;
    TProducer producer(nullptr);
    producer.SetID(10);
    producer.SetProdName("Софарма");
    db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "заявка", StoredForm(producer)}});
    TCentralSim sim(std::string("reply TPharmServerNomActualizationResult\nset ActionRequestID ") +
                    c.id + "\n" + kNoData);
    const TNomSyncEnvironment env = Environment(db, sim.Port());
    SendPendingRequests(env);
    EXPECT_EQ(db.Queue(), (std::vector<std::string>{c.row}));
    const bool taken = c.row[2] == 'T';
    EXPECT_EQ(std::filesystem::exists(env.settings.NomObjectDataDir + c.id + ".PUD"), taken);
  }
}

// The server's next-check interval sets the delay of the next tick: at most a day, and a
// longer one is cut with a log line.
TEST_F(CentralValues, TheNextCheckIntervalIsCutToADayWithALogLine) {
  const struct {
    int64_t asked;
    int32_t taken;
  } cases[] = {{2147483647, 86400000}, {86400001, 86400000}, {86400000, 86400000}, {5000, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    TSyncDatabase db;
    TCentralSim sim(ActionReply("csaLock", "set NomObjectType notSupplier\nset NomKey 5\n") +
                    ConfirmReply(c.asked));
    EXPECT_EQ(SendPendingRequests(Environment(db, sim.Port())), c.taken);
    const std::string line = "Интервалът до следващата проверка от централния сървър (" +
                             std::to_string(c.asked) + " ms) е намален до 86400000 ms.";
    EXPECT_EQ(Log().find(line) != std::string::npos, c.asked > 86400000) << Log();
  }
}

// A text of the server longer than kServerTextLimit characters reaches the log and the
// outcome cut, with its length; the stored error is cut to its column.
TEST_F(CentralValues, LongServerTextsAreCutBeforeTheLogWithTheirLength) {
  const std::string long_text = "Грешка " + std::string(3 * 1000 * 1000, 'x');
  const size_t characters = 7 + 3 * 1000 * 1000;
  const std::string cut = "Грешка " + std::string(kServerTextLimit - 7, 'x') +
                          " [... съкратен текст, общо " + std::to_string(characters) + " знака]";
  EXPECT_EQ(CutServerText(long_text), cut);
  // "Грешка " is 7 characters in 13 bytes: kServerTextLimit + 6 bytes are the limit.
  const std::string at_limit = long_text.substr(0, kServerTextLimit + 6);
  EXPECT_EQ(CutServerText(at_limit), at_limit);
  EXPECT_EQ(
      CutServerText(long_text.substr(0, kServerTextLimit + 7)),
      at_limit + " [... съкратен текст, общо " + std::to_string(kServerTextLimit + 1) + " знака]");

  const struct {
    const char* where;
    std::string script;
    bool queued;
  } cases[] = {
      {"refresh reply", "reply TPharmServerNomActualizationResult\nset ErrorMessage " + long_text,
       false},
      {"confirmation reply",
       ActionReply("csaLock", "set NomObjectType notSupplier\nset NomKey 5\n") +
           "reply TPharmServerConfirmActionResult\nset ErrorMessage " + long_text,
       false},
      {"send reply",
       "reply TPharmServerNomActualizationResult\nset ErrorMessage " + long_text + "\n" + kNoData,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    TSyncDatabase db;
    if (c.queued) {
      TProducer producer(nullptr);
      producer.SetID(10);
      producer.SetProdName("Софарма");
      db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "заявка", StoredForm(producer)}});
    }
    TCentralSim sim(c.script + "\n");
    const size_t log_before = Log().size();
    const TNomSyncEnvironment env = Environment(db, sim.Port());
    std::vector<std::string> status_errors;
    TNomSyncEnvironment watched = env;
    watched.exchange_ended = [&](const TResult& exchange) {
      status_errors.push_back(exchange.error);
    };
    if (c.queued) {
      SendPendingRequests(watched);
      EXPECT_EQ(db.Queue(), (std::vector<std::string>{"1|F|<null>|" + CutToWidth(long_text, 200)}));
      EXPECT_NE(Log().find("Error Cmd Send: " + cut + "\r\n"), std::string::npos);
    } else {
      const TExchangeOutcome outcome = RefreshCentralActions(env);
      EXPECT_EQ(outcome.error, cut);
      status_errors.push_back(outcome.error);
    }
    ASSERT_FALSE(status_errors.empty());
    EXPECT_EQ(status_errors.front(), cut);
    // Whatever went to the log this pass is a few lines, not the server's megabytes.
    EXPECT_LT(Log().size() - log_before, 20000u);
  }
}

// A data action without a kind of change, and a lock of an article this pharmacy does not
// have, are logged and confirmed as not done; nothing is stored. A lock of an article it
// has is stored and confirmed.
TEST_F(CentralValues, ActionsWhoseKindDoesNotApplyAreLoggedAndAnsweredFalse) {
  const struct {
    const char* name;
    std::string reply;
    const char* check_result;
    const char* log_line;  // "" : none
    std::vector<std::string> locks;
  } cases[] = {
      {"data without a kind of change",
       ActionReply("csaDataReceiving",
                   "set NomObjectType notProducer\nset NomCheckReason "
                   "ncrNone\nset NomKey 11\nset ActionRequestID 7\n"),
       "false",
       "Получени данни без вид на промяната (ncrNone)! Нищо не е записано.",
       {}},
      {"lock of an unknown article",
       ActionReply("csaLock",
                   "set NomObjectType notArticle\nset NomKey 99\nset ActionRequestID 8\n"),
       "false",
       "Заключване на несъществуваща стока (99)! Действието не е изпълнено.",
       {}},
      {"lock of a known article",
       ActionReply("csaLock",
                   "set NomObjectType notArticle\nset NomKey 1\nset ActionRequestID 9\n"),
       "true",
       "",
       {"1|T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSyncDatabase db;
    db.Exec(testkit::CatalogueRows());
    TCentralSim sim(c.reply + ConfirmReply(0));
    const TExchangeOutcome outcome = RefreshCentralActions(Environment(db, sim.Port()));
    EXPECT_TRUE(outcome.ok) << outcome.error;
    const std::vector<std::string> records = sim.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(JsonField(records[1], "CheckResult"), c.check_result);
    EXPECT_EQ(db.Rows("SELECT ARTICLE_ID, IS_CENTRAL_LOCKED FROM ARTICLE_LOCK_INFO"), c.locks);
    EXPECT_EQ(db.Rows("SELECT ID FROM PRODUCER ORDER BY ID"),
              (std::vector<std::string>{"10", "11"}));
    if (*c.log_line != '\0') {
      EXPECT_NE(Log().find("[TKevrinNomSyncService] " + std::string(c.log_line) + "\r\n"),
                std::string::npos)
          << Log();
    }
  }
}

// A queued row that cannot be read is refused for good: marked sent with the refusal and
// its reason in LAST_ERROR_MESSAGE, logged with its ID; the pass ends there.
TEST_F(CentralValues, AQueueRowThatCannotBeReadIsMarkedWithItsRefusal) {
  TArticle spoiled(nullptr);
  testkit::FillArticle(spoiled, 5, false);
  spoiled.SetBASE_PRICE(kNaN);
  const std::string refusal = "Отказана заявка! Причина: Променена структура на данните! (";
  const struct {
    const char* name;
    int nomenclature_id;
    int update_action;
    std::string data;
    std::string reason;  // the start of it
  } cases[] = {
      {"not a stored form", 4, 2, "\x10\x00\x00\x00not zlib", ""},
      {"unknown kind of change", 4, 7, "", "непознат вид промяна 7)"},
      {"NaN price", 1, 2, StoredForm(spoiled), "Невалидна стойност на полето BASE_PRICE: NaN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSyncDatabase db;
    db.Queue({{41, c.nomenclature_id, c.update_action, "2026-12-15 10:00:00", "заявка", c.data}});
    TCentralSim sim(kNoData);
    try {
      SendPendingRequests(Environment(db, sim.Port()));
      ADD_FAILURE() << "the pass did not end with the refusal";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), kRefusedRequestMessage);
    }
    const std::vector<std::string> queue = db.Queue();
    ASSERT_EQ(queue.size(), 1u);
    const std::string marked = "41|T|<null>|" + refusal + c.reason;
    EXPECT_EQ(queue[0].substr(0, marked.size()), marked) << queue[0];
    EXPECT_EQ(queue[0].back(), ')') << queue[0];
    EXPECT_NE(Log().find("[TKevrinNomSyncService] " + refusal +
                         "NOM_UPDATE_REQUEST.ID = 41: " + c.reason),
              std::string::npos)
        << Log();
  }
}

// A row sent after an earlier failure loses that failure's text.
TEST_F(CentralValues, ARowSentAfterAFailureHasItsOldErrorCleared) {
  TSyncDatabase db;
  TProducer producer(nullptr);
  producer.SetID(10);
  producer.SetProdName("Софарма");
  db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "заявка", StoredForm(producer)}});
  TCentralSim sim("reply TPharmServerNomActualizationResult\nset ErrorMessage Сървърът е зает\n" +
                  std::string(kNoData) +
                  "reply TPharmServerNomActualizationResult\nset ActionRequestID 77\n" + kNoData);
  const TNomSyncEnvironment env = Environment(db, sim.Port());
  SendPendingRequests(env);
  EXPECT_EQ(db.Queue(), (std::vector<std::string>{"1|F|<null>|Сървърът е зает"}));
  SendPendingRequests(env);
  EXPECT_EQ(db.Queue(), (std::vector<std::string>{"1|T|77|<null>"}));
}

}  // namespace
}  // namespace kevrin
