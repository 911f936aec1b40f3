// What a confirmation of the central server's actions says, through central-sim on the
// loopback address against a fresh reference pharmacy database: a lock or unlock whose commit
// fails is answered false with its reason in the log; a check that could not be computed (a
// row held by another connection, a lost connection) is not confirmed at all, and the same
// action asked again is answered; a refused check is answered false with the reason logged;
// a refused delete and a save that fails before the article lock log their reason.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nomenclature/article.h"
#include "nomenclature/article_fixture.h"
#include "sync/central_actions.h"
#include "sync/sync_fixture.h"

namespace kevrin {
namespace {

using testkit::ActionReply;
using testkit::ArticleRows;
using testkit::ConfirmReply;
using testkit::JsonField;
using testkit::MeasureRow;
using testkit::Quoted;
using testkit::StoredForm;
using testkit::TCentralSim;
using testkit::TSyncDatabase;

constexpr const char* kEditFailed =
    "[TKevrinNomSyncService] Грешка: Грешка при редактиране на "
    "номенклатурата!\r\n";

class CentralConfirm : public testkit::TSyncPassTest {
 protected:
  // The log line of the pass: "[TKevrinNomSyncService] " + `text` + CR LF.
  bool Logged(const std::string& text) const {
    return Log().find("[TKevrinNomSyncService] " + text + "\r\n") != std::string::npos;
  }
  // No line of the sync's sender is empty.
  bool NoEmptyLine() const {
    return Log().find("[TKevrinNomSyncService] \r\n") == std::string::npos;
  }
};

// A database trigger that makes the commit of any transaction that stored a central lock
// state fail, as a server that refuses the commit would.
std::vector<std::string> CommitRefusingTrigger() {
  return {
      "CREATE EXCEPTION E_COMMIT_REFUSED 'commit refused: lock state rejected'",
      "CREATE TRIGGER T_MARK_LOCK_STATE FOR ARTICLE_LOCK_INFO AFTER INSERT OR UPDATE AS BEGIN "
      "RDB$SET_CONTEXT('USER_TRANSACTION', 'LOCK_STATE_WRITTEN', '1'); END",
      "CREATE TRIGGER T_REFUSE_LOCK_COMMIT ON TRANSACTION COMMIT AS BEGIN IF "
      "(RDB$GET_CONTEXT('USER_TRANSACTION', 'LOCK_STATE_WRITTEN') = '1') THEN EXCEPTION "
      "E_COMMIT_REFUSED; END",
  };
}

// A lock or unlock whose commit the database refuses is confirmed false, the lock state
// unchanged, and the reason written to the log (not only the debug log).
TEST_F(CentralConfirm, ALockWhoseCommitFailsIsAnsweredFalseWithItsReason) {
  const struct {
    const char* action;
    std::vector<std::string> seed;
    const char* logged;
    std::vector<std::string> locks;  // ARTICLE_ID|IS_CENTRAL_LOCKED afterwards
  } cases[] = {
      {"csaLock", {}, "Заключването на стока 1 не е записано: ", {}},
      {"csaUnlock",
       {"INSERT INTO ARTICLE_LOCK_INFO (ARTICLE_ID, IS_CENTRAL_LOCKED) VALUES (1, 'T')"},
       "Отключването на стока 1 не е записано: ",
       {"1|T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    TSyncDatabase db;
    db.Exec(testkit::CatalogueRows());
    db.Exec(c.seed);
    db.Exec(CommitRefusingTrigger());
    TCentralSim sim(
        ActionReply(c.action,
                    "set NomObjectType notArticle\nset NomKey 1\nset ActionRequestID 31\n") +
        ConfirmReply(0));
    const TExchangeOutcome outcome = RefreshCentralActions(Environment(db, sim.Port()));
    EXPECT_TRUE(outcome.ok) << outcome.error;
    const std::vector<std::string> records = sim.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(JsonField(records[1], "class"), Quoted("TPharmServerConfirmActionCommand"));
    EXPECT_EQ(JsonField(records[1], "CheckResult"), "false");
    EXPECT_EQ(db.Rows("SELECT ARTICLE_ID, IS_CENTRAL_LOCKED FROM ARTICLE_LOCK_INFO"), c.locks);
    const std::string line = std::string("[TKevrinNomSyncService] ") + c.logged;
    const size_t at = Log().find(line);
    ASSERT_NE(at, std::string::npos) << Log();
    EXPECT_NE(Log().find("commit refused: lock state rejected", at), std::string::npos) << Log();
  }
}

// Article 5 stored with a pack (51, factor 1) and a tablet (52, factor 10, atomic).
std::vector<std::string> StoredArticle() {
  std::vector<std::string> rows = ArticleRows();
  rows.push_back("INSERT INTO ARTICLE (ID, NAME, SALE_DEFAULT_MEASURE_ID) VALUES (5, 'A', 51)");
  rows.push_back("INSERT INTO MEASURE VALUES (51, 5, 10, 1, 'F')");
  rows.push_back("INSERT INTO MEASURE VALUES (52, 5, 12, 10, 'T')");
  return rows;
}

// StoredArticle() with its tablet at factor `atomic`, a delivery of `delivered` tablets
// (`left` of them left) and a direct sale of `sold`.
std::vector<std::string> StoredArticleWithDelivery(int atomic, int delivered, int left, int sold) {
  std::vector<std::string> rows = StoredArticle();
  rows.push_back("UPDATE MEASURE SET FACTOR = " + std::to_string(atomic) + " WHERE ID = 52");
  rows.push_back("INSERT INTO PARCEL (ID, ARTICLE_ID) VALUES (1, 5)");
  rows.push_back(
      "INSERT INTO DELIVERY_ITEM (ID, PARCEL_ID, MEASURE_ID, QUANTITY, QUANTITY_LEFT) VALUES (1, "
      "1, 52, " +
      std::to_string(delivered) + ", " + std::to_string(left) + ")");
  rows.push_back("INSERT INTO SALE (ID, SALE_TYPE_ID) VALUES (1, 2)");
  rows.push_back(
      "INSERT INTO SALE_ITEM (ID, SALE_ID, PARCEL_ID, MEASURE_ID, QUANTITY) VALUES (1, 1, 1, 52, " +
      std::to_string(sold) + ")");
  return rows;
}

// The stored form of article 5 as the central server sends it for a check of its update:
// its measures changed to `measures`.
std::string ArticleUpdate(const std::vector<TMeasureRow>& measures) {
  TArticle article(nullptr);
  article.SetID(5);
  article.SetANAME("A");
  for (const TMeasureRow& row : measures) article.MeasureList().Append(row);
  article.SetMeasuresModified(true);
  return StoredForm(article);
}

std::string CheckScript(const std::string& type, const std::string& reason, int key) {
  return ActionReply("csaCheck", "set NomObjectType " + type + "\nset NomCheckReason " + reason +
                                     "\nset NomKey " + std::to_string(key) +
                                     "\nset ActionRequestID 41\n" +
                                     (type == "notArticle" ? "data article.bin\n" : ""));
}

// A check whose dry run cannot be computed is not answered: no confirmation goes out, the
// error is logged, nothing of the dry run stays; the central server asks again and, the
// obstacle gone, the same check is answered true.
TEST_F(CentralConfirm, ACheckThatCouldNotBeComputedIsNotConfirmedAndIsAskedAgain) {
  const std::string update =
      ArticleUpdate({MeasureRow(51, 10, 1, "оп."), MeasureRow(52, 12, 20, "табл.", "T")});
  const struct {
    const char* name;
    bool lose_connection;  // else another connection holds measure 51
    const char* error;     // a part of the logged error
  } cases[] = {
      {"a row held by another connection", false, "update conflicts with concurrent update"},
      {"a lost connection", true, "connection shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSyncDatabase db;
    db.Exec(StoredArticle());
    const std::string measures_before = db.Row("SELECT LIST(ID || ':' || FACTOR) FROM MEASURE");
    std::unique_ptr<TDM> holder;
    if (!c.lose_connection) {
      holder = db.Open();
      holder->ExecSQL("UPDATE MEASURE SET FACTOR = 1 WHERE ID = 51");  // kept uncommitted
    }
    TCentralSim sim(CheckScript("notArticle", "ncrUpdate", 5) +
                        CheckScript("notArticle", "ncrUpdate", 5) + ConfirmReply(0),
                    {{"article.bin", update}});
    TNomSyncEnvironment env = Environment(db, sim.Port());
    bool cut = false;
    env.open_data_module = [&](const TSettingsValues&) {
      TDMHooks hooks;
      hooks.lock_timeout = std::chrono::seconds(1);  // the held row fails at once, not in 30 s
      std::shared_ptr<int64_t> attachment = std::make_shared<int64_t>(0);
      if (c.lose_connection && !cut) {
        // The dry run's first write finds its connection ended by the server.
        hooks.before_statement = [&db, &cut, attachment](std::string_view sql) {
          if (cut || sql.rfind("UPDATE MEASURE", 0) != 0) return;
          cut = true;
          std::unique_ptr<TDM> admin = db.Open();
          admin->ExecSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " +
                         std::to_string(*attachment));
          admin->Commit();
        };
      }
      std::unique_ptr<TDM> dm = db.Open(hooks);
      *attachment = dm->QueryValues("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")[0].AsInt64();
      dm->RollbackRetaining();
      return dm;
    };

    const TExchangeOutcome first = RefreshCentralActions(env);
    EXPECT_FALSE(first.ok);
    EXPECT_NE(first.error.find(c.error), std::string::npos) << first.error;
    std::vector<std::string> records = sim.Records();
    ASSERT_EQ(records.size(), 1u) << "no confirmation";
    EXPECT_EQ(JsonField(records[0], "class"), Quoted("TPharmServerRefreshDataCommand1"));
    EXPECT_NE(Log().find("[TKevrinNomSyncService] Грешка: "), std::string::npos) << Log();
    EXPECT_EQ(Log().find("check result: F"), std::string::npos);

    if (holder) holder->Rollback();
    const TExchangeOutcome second = RefreshCentralActions(env);
    EXPECT_TRUE(second.ok) << second.error;
    records = sim.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(JsonField(records[1], "class"), Quoted("TPharmServerRefreshDataCommand1"));
    EXPECT_EQ(JsonField(records[2], "class"), Quoted("TPharmServerConfirmActionCommand"));
    EXPECT_EQ(JsonField(records[2], "ActionRequestID"), "41");
    EXPECT_EQ(JsonField(records[2], "CheckResult"), "true");
    EXPECT_EQ(db.Row("SELECT LIST(ID || ':' || FACTOR) FROM MEASURE"), measures_before)
        << "the check leaves nothing behind";
  }
}

// A check by CanDelete whose query fails, or gets no answer, is not confirmed either: the
// error is logged and the central server asks again.
TEST_F(CentralConfirm, ACheckWhoseReferenceQueryFailsIsNotConfirmed) {
  const struct {
    const char* name;
    std::string script;
    bool lose_connection;           // as the reference query goes out
    std::vector<std::string> seed;  // besides the catalogue rows
    const char* error;              // a part of the logged error
  } cases[] = {
      {"a producer check losing its connection",
       CheckScript("notProducer", "ncrDelete", 11),
       true,
       {},
       "connection shutdown"},
      {"a supplier check over an empty DUMMY",
       CheckScript("notSupplier", "ncrDelete", 5),
       false,
       {"DELETE FROM DUMMY"},
       "Проверката дали записът се използва остана без отговор: "},
      {"an article check over an empty DUMMY",
       CheckScript("notArticle", "ncrDelete", 1),
       false,
       {"DELETE FROM DUMMY"},
       "Проверката дали записът се използва остана без отговор: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSyncDatabase db;
    db.Exec(testkit::CatalogueRows());
    db.Exec(c.seed);
    TCentralSim sim(c.script + ConfirmReply(0), {{"article.bin", ""}});
    TNomSyncEnvironment env = Environment(db, sim.Port());
    env.open_data_module = [&](const TSettingsValues&) {
      TDMHooks hooks;
      auto attachment = std::make_shared<int64_t>(0);
      if (c.lose_connection) {
        hooks.before_statement = [&db, attachment](std::string_view sql) {
          if (sql.find("WHERE PRODUCER_ID = ") == std::string_view::npos) return;
          std::unique_ptr<TDM> admin = db.Open();
          admin->ExecSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " +
                         std::to_string(*attachment));
          admin->Commit();
        };
      }
      std::unique_ptr<TDM> dm = db.Open(hooks);
      *attachment = dm->QueryValues("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")[0].AsInt64();
      return dm;
    };
    const size_t log_before = Log().size();
    const TExchangeOutcome outcome = RefreshCentralActions(env);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
    EXPECT_EQ(sim.Records().size(), 1u) << "no confirmation";
    EXPECT_NE(Log().find("[TKevrinNomSyncService] Грешка: ", log_before), std::string::npos)
        << Log();
  }
}

// A check the local rules refuse is answered false and says why in the log; one they pass
// is answered true without a reason.
TEST_F(CentralConfirm, ARefusedCheckIsAnsweredFalseWithItsReasonLogged) {
  const std::string in_use =
      "Грешка при изтриване на мярка от базата данни! Имате направени доставки/продажби от тази "
      "стока в мерната единица.";
  const struct {
    const char* name;
    std::vector<std::string> seed;
    std::string script;
    std::string data;
    const char* check_result;
    std::string logged;  // "" : no refusal line
  } cases[] = {
      {"measures whose factors do not divide", StoredArticle(),
       CheckScript("notArticle", "ncrUpdate", 5),
       ArticleUpdate({MeasureRow(51, 10, 1, "оп."), MeasureRow(53, 11, 2, "бл."),
                      MeasureRow(52, 12, 15, "табл.", "T")}),
       "false",
       "Мерките на стока 5 не могат да бъдат приети: Въведените от вас количества за мерните "
       "единици не се делят целочислено едно на друго! Напр. не може да има 2 блистера / 15 "
       "табл. в опаковка."},
      {"a dropped measure the deliveries still use",
       [] {
         std::vector<std::string> rows = StoredArticle();
         rows.push_back("INSERT INTO MEASURE VALUES (53, 5, 11, 2, 'F')");
         rows.push_back("INSERT INTO PARCEL (ID, ARTICLE_ID) VALUES (1, 5)");
         rows.push_back(
             "INSERT INTO DELIVERY_ITEM (ID, PARCEL_ID, MEASURE_ID, QUANTITY, QUANTITY_LEFT) "
             "VALUES (1, 1, 53, 4, 4)");
         return rows;
       }(),
       CheckScript("notArticle", "ncrUpdate", 5),
       ArticleUpdate({MeasureRow(51, 10, 1, "оп."), MeasureRow(52, 12, 10, "табл.", "T")}), "false",
       "Мерките на стока 5 не могат да бъдат приети: " + in_use},
      {"an atomic factor the delivered one does not divide",
       StoredArticleWithDelivery(10, 30, 10, 4), CheckScript("notArticle", "ncrUpdate", 5),
       ArticleUpdate({MeasureRow(51, 10, 1, "оп."), MeasureRow(52, 12, 15, "табл.", "T")}), "false",
       "Мерките на стока 5 не могат да бъдат приети: Новото количество в опаковка (15) на "
       "атомарната мярка не се дели целочислено на старото (10)!"},
      {"deliveries whose quantities cannot follow the new factor",
       StoredArticleWithDelivery(20, 15, 10, 4), CheckScript("notArticle", "ncrUpdate", 5),
       ArticleUpdate({MeasureRow(51, 10, 1, "оп."), MeasureRow(52, 12, 10, "табл.", "T")}), "false",
       "Мерките на стока 5 не могат да бъдат приети: CanRecalculateDeliveries Returns False"},
      {"an update without measures", StoredArticle(), CheckScript("notArticle", "ncrUpdate", 5),
       ArticleUpdate({}), "false",
       "Мерките на стока 5 не могат да бъдат приети: Всяка стока трябва да има най-малко една "
       "мярка! | Въведете поне една основна мярка (с количество=1) за стоката."},
      {"measures whose new factor the deliveries can follow",
       StoredArticleWithDelivery(10, 30, 10, 4), CheckScript("notArticle", "ncrUpdate", 5),
       ArticleUpdate({MeasureRow(51, 10, 1, "оп."), MeasureRow(52, 12, 20, "табл.", "T")}), "true",
       ""},
      {"a producer an article names", testkit::CatalogueRows(),
       CheckScript("notProducer", "ncrDelete", 10), "", "false",
       "Производител 10 се използва от стоки."},
      {"an article with a parcel",
       [] {
         std::vector<std::string> rows = testkit::CatalogueRows();
         rows.push_back("INSERT INTO PARCEL (ID, ARTICLE_ID) VALUES (1, 1)");
         return rows;
       }(),
       CheckScript("notArticle", "ncrDelete", 1), "", "false",
       "Стока 1 се използва в партиди или в заявки за доставка."},
      {"a supplier with a delivery", testkit::CatalogueRows(),
       CheckScript("notSupplier", "ncrDelete", 5), "", "false",
       "Доставчик 5 се използва в доставки, заявки за доставка или инвентаризация."},
      {"a producer no article names", testkit::CatalogueRows(),
       CheckScript("notProducer", "ncrDelete", 11), "", "true", ""},
  };
  // The measures and the quantities stored in their units; a check changes none of them.
  const std::string stored_sql =
      "SELECT (SELECT LIST(T) FROM (SELECT ID || ':' || FACTOR || ':' || IS_ATOMIC T FROM MEASURE "
      "ORDER BY ID)), (SELECT LIST(T) FROM (SELECT ID || ':' || QUANTITY || ':' || QUANTITY_LEFT T "
      "FROM DELIVERY_ITEM ORDER BY ID)), (SELECT LIST(T) FROM (SELECT ID || ':' || QUANTITY T FROM "
      "SALE_ITEM ORDER BY ID)) FROM RDB$DATABASE";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSyncDatabase db;
    db.Exec(c.seed);
    const std::string stored = db.Row(stored_sql);
    TCentralSim sim(c.script + ConfirmReply(0), {{"article.bin", c.data}});
    const size_t log_before = Log().size();
    const TExchangeOutcome outcome = RefreshCentralActions(Environment(db, sim.Port()));
    EXPECT_TRUE(outcome.ok) << outcome.error;
    const std::vector<std::string> records = sim.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(JsonField(records[1], "CheckResult"), c.check_result);
    const std::string pass_log = Log().substr(log_before);
    if (c.logged.empty()) {
      // The confirmation's own line is the pass's only line.
      size_t lines = 0;
      for (size_t at = 0; (at = pass_log.find("[TKevrinNomSyncService] ", at)) != std::string::npos;
           ++at) {
        ++lines;
      }
      EXPECT_EQ(lines, 1u) << pass_log;
      EXPECT_NE(pass_log.find("[TKevrinNomSyncService] After Confirm...\r\n"), std::string::npos);
    } else {
      EXPECT_NE(pass_log.find("[TKevrinNomSyncService] " + c.logged + "\r\n"), std::string::npos)
          << pass_log;
    }
    EXPECT_TRUE(NoEmptyLine()) << Log();
    EXPECT_EQ(db.Row(stored_sql), stored) << "the check leaves nothing behind";
  }
}

// Received data that cannot be applied is not confirmed, and the log says why: a delete the
// database refuses, a save that fails before the article lock is taken.
TEST_F(CentralConfirm, AFailedDeleteOrSaveLogsItsReasonBeforeTheError) {
  TArticle incoming(nullptr);
  testkit::FillArticle(incoming, 5, false);
  incoming.SetBARCODE1("3800001000017");
  const struct {
    const char* name;
    std::vector<std::string> seed;
    std::string reply;
    std::string logged;     // the start of the reason's line
    bool hold_article_1;    // another connection keeps article 1's row locked
    std::string count_sql;  // what stays as it was
    std::string count;
  } cases[] = {
      {"an article delete the database refuses",
       {"INSERT INTO PARCEL (ID, ARTICLE_ID) VALUES (1, 1)"},
       ActionReply("csaDataReceiving",
                   "set NomObjectType notArticle\nset NomCheckReason ncrDelete\nset NomKey 1\n"
                   "set ActionRequestID 51\n"),
       "Стока 1 не е изтрита: базата данни отказа изтриването (SP_DELETE_ARTICLE).\r\n",
       false,
       "SELECT COUNT(*) FROM ARTICLE WHERE ID = 1",
       "1"},
      {"a producer delete the database refuses",
       {},
       ActionReply("csaDataReceiving",
                   "set NomObjectType notProducer\nset NomCheckReason ncrDelete\nset NomKey 10\n"
                   "set ActionRequestID 52\n"),
       "Записът 10 не е изтрит: базата данни отказа изтриването (SP_DELETE_PRODUCER).\r\n",
       false,
       "SELECT COUNT(*) FROM PRODUCER WHERE ID = 10",
       "1"},
      {"an article save that fails before the lock",
       {"UPDATE ARTICLE SET BARCODE1 = '3800001000017' WHERE ID = 1"},
       ActionReply("csaDataReceiving",
                   "set NomObjectType notArticle\nset NomCheckReason ncrInsert\nset NomKey 5\n"
                   "set ActionRequestID 53\ndata article.bin\n"),
       "Записът на стока 5 е прекъснат преди заключването: ",
       true,
       "SELECT COUNT(*) FROM ARTICLE WHERE ID = 5",
       "0"},
      {"an article save that fails after taking a barcode from another article",
       {"INSERT INTO ARTICLE (ID, GROUP_ID, PRODUCER_ID, NAME, BARCODE1) VALUES (2, 20, 10, "
        "'Парацетамол', '3800001000017')",
        "UPDATE ARTICLE SET BARCODE2 = '3800001000017' WHERE ID = 1"},
       ActionReply("csaDataReceiving",
                   "set NomObjectType notArticle\nset NomCheckReason ncrInsert\nset NomKey 5\n"
                   "set ActionRequestID 54\ndata article.bin\n"),
       "Записът на стока 5 е прекъснат преди заключването: ",
       true,
       "SELECT BARCODE1 FROM ARTICLE WHERE ID = 2",
       "3800001000017"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSyncDatabase db;
    db.Exec(testkit::CatalogueRows());
    db.Exec(ArticleRows());
    db.Exec(c.seed);
    std::unique_ptr<TDM> holder;
    if (c.hold_article_1) {
      holder = db.Open();
      holder->ExecSQL("UPDATE ARTICLE SET NAME = NAME WHERE ID = 1");  // kept uncommitted
    }
    TCentralSim sim(c.reply + ConfirmReply(0), {{"article.bin", StoredForm(incoming)}});
    TNomSyncEnvironment env = Environment(db, sim.Port());
    env.open_data_module = [&db](const TSettingsValues&) {
      TDMHooks hooks;
      hooks.lock_timeout = std::chrono::seconds(1);
      return db.Open(hooks);
    };
    const size_t log_before = Log().size();
    const TExchangeOutcome outcome = RefreshCentralActions(env);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "Грешка: Грешка при редактиране на номенклатурата!");
    EXPECT_EQ(sim.Records().size(), 1u) << "no confirmation";
    if (holder) holder->Rollback();
    EXPECT_EQ(db.Row(c.count_sql), c.count);
    const std::string log = Log().substr(log_before);
    const size_t reason = log.find("[TKevrinNomSyncService] " + c.logged);
    ASSERT_NE(reason, std::string::npos) << log;
    const size_t error = log.find(kEditFailed);
    ASSERT_NE(error, std::string::npos) << log;
    EXPECT_LT(reason, error) << "the reason comes before the error";
    EXPECT_TRUE(NoEmptyLine()) << log;
  }
}

}  // namespace
}  // namespace kevrin
