/*
 * Installs and removes change capture for replication and checks the resulting catalogue, the
 * captured changes and the exact order of statements. After an install, a write to a replicated
 * table fires a trigger that adds the operation, the table's number and the key to REPL_ITEMS,
 * unless the writer is REPLICATOR. Tests on embedded databases pass in a recording user list,
 * while the server tests work with the real users of a running Firebird and need its password.
 * Hooks on the data module record statements and transaction steps, which the sequence tests
 * compare with complete lists. The exclusion rule, the trigger texts and the user list parser are
 * tested without a database.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>

#include "database/replication_installer.h"
#include "database/sql_params.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using testkit::TTestDatabase;

// Stands in for the server's user list where a test is not about it.
class TRecordingUsers : public TUserAdministration {
 public:
  explicit TRecordingUsers(std::vector<std::string> names, bool fail = false)
      : names_(std::move(names)), fail_(fail) {}
  std::vector<std::string> UserNames() override {
    // Stands for a server that refuses the administration login: the listing already throws, so
    // the installer never learns whether the user exists.
    if (fail_) throw EDatabaseError("Your user name and password are not defined");
    return names_;
  }
  void AddUser(const std::string& name, const std::string& password) override {
    added.emplace_back(name, password);
    // The new name also joins the list, so a second install with the same object finds the user,
    // as it would on a server.
    names_.push_back(name);
  }
  // Name and password of each AddUser call, in order; a test reads it to see whether a user was
  // created and with which password.
  std::vector<std::pair<std::string, std::string>> added;

 private:
  std::vector<std::string> names_;
  bool fail_;
};

TEST(ReplicationExclusion, ListAndPrefixRule) {
  EXPECT_EQ(kReplicationExcludedTables.size(), 54u);
  EXPECT_EQ(kReplicationExcludedTables.front(), "REPL_ITEMS");
  EXPECT_EQ(kReplicationExcludedTables[5], "REPORT");
  EXPECT_EQ(kReplicationExcludedTables.back(), "NOM_UPDATE_REQUEST");
  struct TCase {
    const char* name;
    bool excluded;
  };
  // The two rules treat case differently. The N_ prefix must be upper case, so "N_test" is
  // excluded and "n_test" is not. Listed names match in any case, but only as a whole: "report" is
  // excluded, "REPORTS" and "NZOK" are not.
  for (const TCase& c : {TCase{"N_TEST", true}, TCase{"n_test", false}, TCase{"N_test", true},
                         TCase{"n_TEST", false}, TCase{"Report", true}, TCase{"report", true},
                         TCase{"REPORTS", false}, TCase{"nom_update_request", true},
                         TCase{"SALE", false}, TCase{"DUMMY", true}, TCase{"Locks", true},
                         TCase{"NZOK_BLANKS", true}, TCase{"NZOK", false}, TCase{"", false}}) {
    EXPECT_EQ(IsExcludedTable(c.name), c.excluded) << c.name;
  }
  for (std::string_view name : kReplicationExcludedTables) EXPECT_TRUE(IsExcludedTable(name));
}

// The texts are compared character for character, including the bare carriage returns between
// lines. Operations are numbered 1 for insert, 2 for update and 3 for delete, followed by the
// table's number from REPL_TABLES. The quotes around the names keep lower-case tables such as
// "n_test" apart from N_TEST, since Firebird folds unquoted names to upper case.
TEST(ReplicationTriggers, NamesAndTexts) {
  EXPECT_EQ(ReplicationTriggerName("SALE", 'I'), "RBI_SALE");
  EXPECT_EQ(ReplicationTriggerName("SALE", 'D'), "RBD_SALE");
  EXPECT_EQ(ReplicationTriggerSql('I', "SALE", "RBI_SALE", 7),
            "CREATE TRIGGER \"RBI_SALE\" FOR \"SALE\"\rACTIVE BEFORE INSERT POSITION 0\rAS\r"
            "BEGIN\r  IF (USER<>'REPLICATOR') THEN\r  BEGIN\r    INSERT INTO REPL_ITEMS(ID, OP, "
            "TABLE_ID, KEY_VALUE)\r    VALUES(GEN_ID(GEN_REPL_ID, 1), 1, 7, NEW.ID);\r  END\rEND");
  EXPECT_EQ(ReplicationTriggerSql('U', "n_test", "RBU_n_test", 12),
            "CREATE TRIGGER \"RBU_n_test\" FOR \"n_test\"\rACTIVE BEFORE UPDATE POSITION 0\rAS\r"
            "BEGIN\r  IF (USER<>'REPLICATOR') THEN\r  BEGIN\r    INSERT INTO REPL_ITEMS(ID, OP, "
            "TABLE_ID, KEY_VALUE)\r    VALUES(GEN_ID(GEN_REPL_ID, 1), 2, 12, NEW.ID);\r  END\rEND");
  // A deleted row has no NEW values, so this trigger logs OLD.ID. It also runs after the
  // operation, where the other two run before it.
  EXPECT_EQ(ReplicationTriggerSql('D', "SALE", "RBD_SALE", 7),
            "CREATE TRIGGER \"RBD_SALE\" FOR \"SALE\"\rACTIVE AFTER DELETE POSITION 0\rAS\r"
            "BEGIN\r  IF (USER<>'REPLICATOR') THEN\r  BEGIN\r    INSERT INTO REPL_ITEMS(ID, OP, "
            "TABLE_ID, KEY_VALUE)\r    VALUES(GEN_ID(GEN_REPL_ID,1), 3, 7, OLD.ID);\r  END\rEND");
}

// Each test gets a database of its own and opens a module for each step. Work done in one module
// is visible to the next only if it was committed, so checks through a new module also prove the
// commits.
class InstallerTest : public ::testing::Test {
 protected:
  // Opens a connection and, if a vector is given, copies into it each statement reported by
  // before_exec_sql. The hook keeps the pointer, so the vector must outlive the module. The check
  // is an EXPECT because the fatal ASSERT forms cannot be used in a function that returns a value.
  std::unique_ptr<TDM> Module(std::vector<std::string>* executed = nullptr) {
    TDMHooks hooks;
    if (executed)
      hooks.before_exec_sql = [executed](std::string_view s) { executed->emplace_back(s); };
    auto dm = std::make_unique<TDM>(Settings(), hooks);
    EXPECT_TRUE(dm->Connected()) << dm->ConnectionError().value_or("");
    return dm;
  }
  TSettingsValues Settings() const {
    TSettingsValues s = db_.Settings();
    // The password that the install gives to REPLICATOR if it has to create that user.
    s.ReplicatorPassword = "repl-secret";
    return s;
  }
  // The module lives only for this call, so its connection is closed before the test looks at the
  // result.
  bool Install() {
    auto dm = Module();
    return InstallReplication(*dm, dm->ConnectionString(), &users_);
  }
  // Returns the first column of the first row as an integer; the tests use it for identifiers as
  // well as for counts. The query must return a row.
  int Count(TDM& dm, const std::string& sql) { return dm.QueryValues(sql)[0].AsInteger(); }
  // Collects the first column of all rows as text. Trailing blanks are removed because CHAR
  // columns come back padded, as the parameter tests of the query layer show.
  std::vector<std::string> Column(TDM& dm, const std::string& sql) {
    std::vector<std::string> out;
    for (auto q = dm.OpenQuery(sql); !q->Eof(); q->Next()) {
      std::string v = q->Field(0).AsString();
      while (!v.empty() && v.back() == ' ') v.pop_back();
      out.push_back(v);
    }
    return out;
  }
  TTestDatabase db_;
  // REPLICATOR is already listed, so tests that use this object take the path on which no user is
  // created.
  TRecordingUsers users_{{"SYSDBA", "REPLICATOR"}};
};

TEST_F(InstallerTest, FreshInstallCreatesEveryObject) {
  std::vector<std::string> replicated;
  {
    // The names are taken before the install, in the order in which TableNames gives them; the
    // install must later number its REPL_TABLES rows in that same order.
    auto dm = Module();
    for (const auto& t : dm->TableNames())
      if (!IsExcludedTable(t)) replicated.push_back(t);
  }
  ASSERT_TRUE(Install());
  auto dm = Module();
  for (const char* g : {"REPL_TABLES_ID", "GEN_REPL_ID", "NOM_UPDATE_REQUEST_ID"}) {
    EXPECT_TRUE(dm->GeneratorExists(g)) << g;
  }
  for (const char* t :
       {"REPL_TABLES", "REPL_ITEMS", "REPL_DATA", "N_NOMENCLATURE_DESC", "NOM_UPDATE_REQUEST"}) {
    EXPECT_TRUE(dm->TableExists(t)) << t;
  }
  EXPECT_TRUE(dm->IndexExists("REPL_ITEMS_IDX1"));
  EXPECT_EQ(dm->QueryValues("SELECT ID, CURRENT_RECORD_ID FROM REPL_DATA"),
            (std::vector<TValue>{1, 0}));
  EXPECT_EQ(Column(*dm, "SELECT NAME || '=' || DISPLAY_NAME FROM N_NOMENCLATURE_DESC ORDER BY ID"),
            (std::vector<std::string>{"ARTICLE=Стоки", "ARTICLE_GROUP=Групи стоки",
                                      "SUPPLIER=Доставчици", "PRODUCER=Производители",
                                      "MEASURE_NAME=Мерни единици - наименования"}));
  // One row per replicated table, numbered by the generator in table order.
  EXPECT_EQ(Column(*dm, "SELECT TABLE_NAME FROM REPL_TABLES ORDER BY ID"), replicated);
  // Numbering starts at 1. Together with the ordered comparison above, this pins the generator's
  // first value.
  EXPECT_EQ(Count(*dm, "SELECT MIN(ID) FROM REPL_TABLES"), 1);
  for (std::string_view t : {"CASH_OPERATION", "PATIENT", "COMPANY_DATA", "n_test"}) {
    for (char letter : {'I', 'U', 'D'}) {
      EXPECT_TRUE(dm->TriggerExists(t, ReplicationTriggerName(t, letter))) << t << letter;
    }
  }
  // These tables must have no user trigger at all. APP_EVENT_LOG differs from the others: it is
  // registered in REPL_TABLES, as checked next, and still gets no trigger.
  for (const char* t : {"APP_EVENT_LOG", "N_TEST", "Report", "LOGIN_STATS", "DUMMY", "LOCKS"}) {
    EXPECT_EQ(
        Count(*dm, std::string("SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$RELATION_NAME = ") +
                       QuoteSqlLiteral(t) + " AND RDB$SYSTEM_FLAG = 0"),
        0)
        << t;
  }
  EXPECT_TRUE(dm->QueryHasRows("SELECT ID FROM REPL_TABLES WHERE TABLE_NAME = 'APP_EVENT_LOG'"));
  // N_TEST and n_test are two different tables: the upper-case one falls under the prefix rule,
  // and the lower-case one was found with all three triggers above.
  EXPECT_FALSE(dm->QueryHasRows("SELECT ID FROM REPL_TABLES WHERE TABLE_NAME = 'N_TEST'"));
  EXPECT_FALSE(dm->QueryHasRows("SELECT ID FROM REPL_TABLES WHERE TABLE_NAME = 'Report'"));
  // IS_SEND holds "T"/"F": CHAR(1), not the server's native BOOLEAN.
  EXPECT_EQ(dm->QueryValues("SELECT F.RDB$FIELD_TYPE, F.RDB$CHARACTER_LENGTH FROM "
                            "RDB$RELATION_FIELDS R JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = "
                            "R.RDB$FIELD_SOURCE WHERE R.RDB$RELATION_NAME = 'NOM_UPDATE_REQUEST' "
                            "AND R.RDB$FIELD_NAME = 'IS_SEND'"),
            (std::vector<TValue>{int32_t{14}, int32_t{1}}));
  EXPECT_TRUE(users_.added.empty()) << "REPLICATOR existed already";
}

// MissingReplicationObjects lists what an install would still have to create, each entry as its
// kind and name. It must be empty right after a successful install and must name exactly what was
// dropped later.
TEST_F(InstallerTest, MissingObjectsAreNamedUntilTheInstallHasRun) {
  {
    auto dm = Module();
    const std::vector<std::string> missing = MissingReplicationObjects(*dm);
    // The full number depends on how many tables are replicated, so only a lower bound is fixed.
    // It is fatal because the lines below index into the list.
    ASSERT_GE(missing.size(), 10u);
    EXPECT_EQ(missing[0], "GENERATOR REPL_TABLES_ID");
    EXPECT_EQ(missing[1], "TABLE REPL_TABLES");
    EXPECT_EQ(missing.back(), "GENERATOR NOM_UPDATE_REQUEST_ID");
    EXPECT_NE(std::find(missing.begin(), missing.end(), "TRIGGER RBU_PATIENT"), missing.end());
    // Objects that an install would never create, such as a trigger for an excluded table, must
    // not be reported as missing.
    EXPECT_EQ(std::find(missing.begin(), missing.end(), "TRIGGER RBU_N_TEST"), missing.end());
  }
  ASSERT_TRUE(Install());
  {
    auto dm = Module();
    EXPECT_EQ(MissingReplicationObjects(*dm), std::vector<std::string>{});
    // One object gone is named alone.
    dm->ExecSQL("DROP TRIGGER RBD_PATIENT");
    dm->Commit();
    EXPECT_EQ(MissingReplicationObjects(*dm), std::vector<std::string>{"TRIGGER RBD_PATIENT"});
    dm->ExecSQL("DROP INDEX REPL_ITEMS_IDX1");
    dm->Commit();
    // The index comes first although it was dropped second: the list follows a fixed order of
    // objects and not the order in which they disappeared.
    EXPECT_EQ(MissingReplicationObjects(*dm),
              (std::vector<std::string>{"INDEX REPL_ITEMS_IDX1", "TRIGGER RBD_PATIENT"}));
  }
}

// Writes to two replicated tables and to three that have no triggers, then reads the log. Only the
// first two may leave entries, each in the order of the changes.
TEST_F(InstallerTest, ChangesAreCapturedPerTable) {
  ASSERT_TRUE(Install());
  auto dm = Module();
  // The numbers are looked up because they depend on the position of the table among all
  // replicated ones.
  const int patient = Count(*dm, "SELECT ID FROM REPL_TABLES WHERE TABLE_NAME = 'PATIENT'");
  const int lower = Count(*dm, "SELECT ID FROM REPL_TABLES WHERE TABLE_NAME = 'n_test'");
  dm->ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (41, 'Мария')");
  // The update changes the key itself. The trigger logs NEW.ID, so the entry carries 42 and
  // nothing in it points back to 41.
  dm->ExecSQL("UPDATE PATIENT SET ID = 42 WHERE ID = 41");
  dm->ExecSQL("DELETE FROM PATIENT WHERE ID = 42");
  dm->ExecSQL("INSERT INTO \"n_test\" (ID) VALUES (5)");
  // From here on the writes go to tables without capture: the keys 6 and 7 and the event message
  // must be absent from the log.
  dm->ExecSQL("INSERT INTO N_TEST (ID) VALUES (6)");
  dm->ExecSQL("INSERT INTO APP_EVENT_LOG (MESSAGE) VALUES ('x')");
  dm->ExecSQL("INSERT INTO \"Report\" (ID) VALUES (7)");
  dm->CommitRetaining();
  // Read as operation, table number and key: for PATIENT an insert of 41, an update to 42 and a
  // delete of 42, then the insert of 5 into n_test.
  EXPECT_EQ(
      Column(*dm, "SELECT OP || ':' || TABLE_ID || ':' || KEY_VALUE FROM REPL_ITEMS ORDER BY ID"),
      (std::vector<std::string>{
          "1:" + std::to_string(patient) + ":41", "2:" + std::to_string(patient) + ":42",
          "3:" + std::to_string(patient) + ":42", "1:" + std::to_string(lower) + ":5"}));
}

// A repeated install must be harmless: it may repeat its grants but must not create objects or add
// rows a second time.
TEST_F(InstallerTest, SecondRunExecutesNoDdlAndGrantsTheNewTables) {
  ASSERT_TRUE(Install());
  const std::string grants_on_repl_tables =
      "SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE RDB$USER = 'REPLICATOR' AND "
      "RDB$RELATION_NAME = 'REPL_TABLES'";
  // One row of counts over the bookkeeping tables and the system catalogue. Anything created,
  // dropped or inserted by the second run changes at least one of them, unless an equal loss and
  // gain cancel out.
  const std::string snapshot =
      "SELECT (SELECT COUNT(*) FROM REPL_TABLES), (SELECT COUNT(*) FROM N_NOMENCLATURE_DESC), "
      "(SELECT COUNT(*) FROM REPL_DATA), (SELECT COUNT(*) FROM RDB$TRIGGERS), "
      "(SELECT COUNT(*) FROM RDB$RELATIONS), (SELECT COUNT(*) FROM RDB$GENERATORS), "
      "(SELECT COUNT(*) FROM RDB$INDICES) FROM DUMMY";
  std::vector<TValue> before;
  {
    auto dm = Module();
    EXPECT_GT(Count(*dm, grants_on_repl_tables), 0) << "the first run grants what it created";
    // A grant option of 1 means that REPLICATOR may pass the right on. The table n_test also shows
    // that the grant reached a lower-case name, which works only if the name is quoted.
    EXPECT_GT(Count(*dm,
                    "SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE RDB$USER = 'REPLICATOR' "
                    "AND RDB$RELATION_NAME = 'n_test' AND RDB$GRANT_OPTION = 1"),
              0);
    before = dm->QueryValues(snapshot);
  }
  std::vector<std::string> executed;
  {
    // The module must close before the list is checked and the counts are read, so that only
    // committed work is seen.
    auto dm = Module(&executed);
    EXPECT_TRUE(InstallReplication(*dm, dm->ConnectionString(), &users_));
  }
  // Without this check the loop below would also pass if the hook had recorded nothing.
  ASSERT_FALSE(executed.empty());
  // The prefix test allows only GRANT statements, so a CREATE, an INSERT or an ALTER in the second
  // run fails here and is printed.
  for (const auto& sql : executed) EXPECT_EQ(sql.rfind("GRANT ", 0), 0u) << sql;
  auto dm = Module();
  EXPECT_EQ(dm->QueryValues(snapshot), before);
  EXPECT_GT(Count(*dm, grants_on_repl_tables), 0);
}

// The install looks at each object by itself rather than at one overall mark, so it can fill gaps.
// Here one of its own tables is gone and a new application table has appeared since the first run.
TEST_F(InstallerTest, CompletesAPartialInstallAndPicksUpNewTables) {
  ASSERT_TRUE(Install());
  {
    auto dm = Module();
    // This table refers to N_NOMENCLATURE_DESC through a foreign key, not the other way round, so
    // it can be dropped alone.
    dm->ExecSQL("DROP TABLE NOM_UPDATE_REQUEST");
    dm->ExecSQL("CREATE TABLE CLIENT_CARD (ID INTEGER NOT NULL, CODE VARCHAR(20))");
    dm->Commit();
  }
  ASSERT_TRUE(Install());
  auto dm = Module();
  EXPECT_TRUE(dm->TableExists("NOM_UPDATE_REQUEST"));
  // Still the five rows of the first run: restoring the neighbouring table must not insert the
  // descriptions again.
  EXPECT_EQ(Count(*dm, "SELECT COUNT(*) FROM N_NOMENCLATURE_DESC"), 5);
  EXPECT_TRUE(dm->QueryHasRows("SELECT ID FROM REPL_TABLES WHERE TABLE_NAME = 'CLIENT_CARD'"));
  EXPECT_TRUE(dm->TriggerExists("CLIENT_CARD", "RBU_CLIENT_CARD"));
  // Fires the new insert trigger. The entry is read in the same transaction, so no commit is
  // needed to see it.
  dm->ExecSQL("INSERT INTO CLIENT_CARD (ID, CODE) VALUES (3, 'A')");
  EXPECT_TRUE(dm->QueryHasRows("SELECT ID FROM REPL_ITEMS WHERE KEY_VALUE = 3 AND OP = 1"));
}

// Covers three cases with recorded user lists: no REPLICATOR, a REPLICATOR created by the previous
// run, and a user list that cannot be read.
TEST_F(InstallerTest, AddsTheReplicatorOnlyWhenTheServerHasNone) {
  // The lower-case "replicator" does not count as the user: names are compared exactly, so the
  // install must still add REPLICATOR.
  TRecordingUsers without({"SYSDBA", "replicator"});
  {
    auto dm = Module();
    EXPECT_TRUE(InstallReplication(*dm, dm->ConnectionString(), &without));
  }
  EXPECT_EQ(without.added,
            (std::vector<std::pair<std::string, std::string>>{{"REPLICATOR", "repl-secret"}}));
  {
    auto dm = Module();
    EXPECT_TRUE(InstallReplication(*dm, dm->ConnectionString(), &without));
  }
  // The second install found the name that AddUser had put into the list, so the count stays at
  // one.
  EXPECT_EQ(without.added.size(), 1u);
  TRecordingUsers failing({}, /*fail=*/true);
  auto dm = Module();
  EXPECT_TRUE(InstallReplication(*dm, dm->ConnectionString(), &failing))
      << "user administration errors are ignored";
  EXPECT_TRUE(failing.added.empty());
}

// Provokes an error in the middle of creating triggers. The steps committed earlier must stay, the
// open transaction must be rolled back, and after the cause is removed a new run must finish the
// job.
TEST_F(InstallerTest, FailureRollsBackTheOpenWorkAndKeepsWhatWasCommitted) {
  // 30 characters: "RBI_" + the name is longer than the server allows a trigger name.
  const std::string long_name(30, 'Z');
  {
    auto dm = Module();
    dm->ExecSQL("CREATE TABLE " + long_name + " (ID INTEGER)");
    dm->Commit();
  }
  {
    auto dm = Module();
    // The error is reported by the return value and does not leave the function as an exception.
    // The check after it makes sure that no half-done transaction stays open on the module.
    EXPECT_FALSE(InstallReplication(*dm, dm->ConnectionString(), &users_));
    EXPECT_FALSE(dm->InTransaction());
  }
  auto dm = Module();
  // Committed before the failing table: the tables, the rows and earlier tables' triggers.
  EXPECT_TRUE(dm->TableExists("REPL_ITEMS"));
  // The failing table is registered already, because all REPL_TABLES rows are committed before the
  // first trigger is created.
  EXPECT_TRUE(
      dm->QueryHasRows("SELECT ID FROM REPL_TABLES WHERE TABLE_NAME = '" + long_name + "'"));
  // PATIENT sorts before the name made of Z letters, so its triggers were finished and committed.
  // Lower-case letters sort after upper-case ones, which puts n_test behind the failure.
  EXPECT_TRUE(dm->TriggerExists("PATIENT", "RBD_PATIENT"));
  // Not reached: the tables after it in name order and the nomenclature tables.
  EXPECT_FALSE(dm->TriggerExists("n_test", "RBI_n_test"));
  EXPECT_FALSE(dm->TableExists("N_NOMENCLATURE_DESC"));
  dm->ExecSQL("DROP TABLE " + long_name);
  dm->Commit();
  // Closes this connection before Install opens its own, so that the two do not compete for the
  // same objects.
  dm.reset();
  EXPECT_TRUE(Install()) << "a new run completes the partial install";
  dm = Module();
  // These two objects lie behind the point of failure; their presence shows that the second run
  // went on to the end instead of stopping at what it found in place.
  EXPECT_TRUE(dm->TriggerExists("n_test", "RBI_n_test"));
  EXPECT_TRUE(dm->TableExists("NOM_UPDATE_REQUEST"));
}

// The folder holds no database file, so the module exists but has no connection. Both operations
// must then return false without throwing, and the uninstall must say what went wrong.
TEST(InstallerWithoutDatabase, BothOperationsFailCleanly) {
  testkit::TTempFolder folder{/*shared=*/true};
  TDMHooks quiet;
  // Replaces the reporting of the expected connection error with nothing.
  quiet.report_connect_error = [](const EDatabaseError&) {};
  TDM dm(testkit::EmbeddedSettings(folder.Path()), quiet);
  ASSERT_FALSE(dm.Connected());
  TRecordingUsers users({"REPLICATOR"});
  EXPECT_FALSE(InstallReplication(dm, dm.ConnectionString(), &users));
  std::string error;
  EXPECT_FALSE(UninstallReplication(dm, dm.ConnectionString(), &error));
  // The text must name the database file, which tells the user which path could not be opened.
  EXPECT_NE(error.find("LorvanXP2.gdb"), std::string::npos) << error;
}

TEST_F(InstallerTest, UninstallDropsEverythingItInstalled) {
  std::vector<std::string> tables_before;
  {
    auto dm = Module();
    // The state to return to: after install and uninstall the list of tables must be equal to this
    // one.
    tables_before = dm->TableNames();
  }
  ASSERT_TRUE(Install());
  {
    auto dm = Module();
    std::string error;
    EXPECT_TRUE(UninstallReplication(*dm, dm->ConnectionString(), &error)) << error;
    EXPECT_FALSE(dm->InTransaction());
  }
  auto dm = Module();
  EXPECT_EQ(dm->ReadTableNames(), tables_before);
  for (const char* g : {"REPL_TABLES_ID", "GEN_REPL_ID", "NOM_UPDATE_REQUEST_ID"}) {
    EXPECT_FALSE(dm->GeneratorExists(g)) << g;
  }
  EXPECT_FALSE(dm->IndexExists("REPL_ITEMS_IDX1"));
  // The prefix covers the names RBI_, RBU_ and RBD_, and the flag leaves out the server's own
  // triggers.
  EXPECT_EQ(Count(*dm,
                  "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING WITH 'RB' "
                  "AND RDB$SYSTEM_FLAG = 0"),
            0);
  dm->ExecSQL("INSERT INTO PATIENT (ID) VALUES (1)");  // no trigger left to fail
}

// On a database without replication the uninstall succeeds and executes nothing, because it drops
// only what it finds.
TEST_F(InstallerTest, UninstallOnABareDatabaseDropsNothing) {
  std::vector<std::string> executed;
  auto dm = Module(&executed);
  std::string error;
  EXPECT_TRUE(UninstallReplication(*dm, dm->ConnectionString(), &error)) << error;
  EXPECT_TRUE(executed.empty());
}

TEST_F(InstallerTest, UninstallReportsItsError) {
  ASSERT_TRUE(Install());
  {
    auto dm = Module();
    // Firebird refuses to drop a table on which a view depends, so this view makes the uninstall
    // fail at REPL_ITEMS.
    dm->ExecSQL("CREATE VIEW V_LOG AS SELECT ID, OP FROM REPL_ITEMS");
    dm->Commit();
  }
  {
    auto dm = Module();
    std::string error;
    EXPECT_FALSE(UninstallReplication(*dm, dm->ConnectionString(), &error));
    // The server's message names the table that is in the way, and it must reach the caller
    // through the error argument.
    EXPECT_NE(error.find("REPL_ITEMS"), std::string::npos) << error;
    EXPECT_FALSE(dm->InTransaction());
  }
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// Through the Firebird server on the loopback address: REPLICATOR is a server user.
class ServerInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both branches return from SetUp, and GoogleTest then leaves out the test body. So settings_
    // is only filled, and only used, when a password is present.
    if (!testkit::ServerPassword()) {
      // CI starts the server and hands over its password: there a missing one is a fault.
      if (std::getenv("CI") != nullptr) FAIL() << "KEVRIN_TEST_FB_PASSWORD is not set under CI";
      GTEST_SKIP() << "KEVRIN_TEST_FB_PASSWORD is not set";
    }
    settings_ = db_.ServerSettings();
    // The second test below logs in with this password, which proves that the install passed it on
    // to the server.
    settings_.ReplicatorPassword = "kevrin-repl-test";
  }
  // The same database and server with another login; the stored settings stay unchanged.
  TSettingsValues As(const std::string& user, const std::string& password) const {
    TSettingsValues s = settings_;
    s.DataBaseUser = user;
    s.DataBasePassword = password;
    return s;
  }
  // Gives the captured changes in log order as operation and key: "1:10" is an insert of the row
  // with key 10. The table number is left out because these tests write to one table.
  std::vector<std::string> Log(TDM& dm) {
    std::vector<std::string> out;
    for (auto q = dm.OpenQuery("SELECT OP || ':' || KEY_VALUE FROM REPL_ITEMS ORDER BY ID");
         !q->Eof(); q->Next()) {
      out.push_back(q->Field(0).AsString());
    }
    return out;
  }
  // Declared first and so destroyed last, after the modules that a test opens on it are gone.
  TTestDatabase db_;
  TSettingsValues settings_;
};

TEST_F(ServerInstallerTest, CreatesTheReplicatorWhoseChangesAreNotCaptured) {
  {
    // Start from a server without the user, so that this install creates it.
    TDM dm(settings_);
    ASSERT_TRUE(dm.Connected()) << dm.ConnectionError().value_or("");
    try {
      // Fails if the server does not have the user, which is as good as a successful drop. The
      // rollback then leaves the module with no failed transaction behind it.
      dm.ExecSQL("DROP USER REPLICATOR");
      dm.Commit();
    } catch (const EDatabaseError&) {
      dm.Rollback();
    }
    auto users = ConnectServerUsers("127.0.0.1", "SYSDBA", *testkit::ServerPassword());
    auto names = users->UserNames();
    // Must hold before the install: only then does finding the user afterwards prove that the
    // install created it. SYSDBA is expected too, to show that the list was really read.
    ASSERT_EQ(std::find(names.begin(), names.end(), "REPLICATOR"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "SYSDBA"), names.end());
    EXPECT_TRUE(InstallReplication(dm, dm.ConnectionString()));
    // The first run's grants predate the tables it created (REPL_ITEMS among them, which
    // every replicated table's trigger names); the second run grants them.
    TDM second(settings_);
    EXPECT_TRUE(InstallReplication(second, second.ConnectionString()));
  }
  auto users = ConnectServerUsers("127.0.0.1", "SYSDBA", *testkit::ServerPassword());
  auto names = users->UserNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "REPLICATOR"), names.end());
  {
    TDM ordinary(settings_);
    // Written under the ordinary login, so the trigger's test on USER lets the entry through. It
    // is the one entry expected at the end.
    ordinary.ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (10, 'Петър')");
    ordinary.CommitRetaining();
  }
  {
    TDM replicator(As("REPLICATOR", "kevrin-repl-test"));
    ASSERT_TRUE(replicator.Connected()) << replicator.ConnectionError().value_or("");
    // Here USER is REPLICATOR, the triggers' condition is false and nothing is logged. Without
    // this, replicated changes would be captured again and travel back to where they came from.
    replicator.ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (11, 'Иван')");
    replicator.ExecSQL("UPDATE PATIENT SET NAME = 'Георги' WHERE ID = 10");
    replicator.CommitRetaining();
  }
  TDM check(settings_);
  EXPECT_EQ(Log(check), std::vector<std::string>{"1:10"});
  // Both rows are there, so the replicator's writes did take effect and were merely not logged.
  EXPECT_EQ(check.QueryValues("SELECT COUNT(*) FROM PATIENT")[0].AsInteger(), 2);

  // A later install finds the user and leaves its password alone.
  TSettingsValues other = settings_;
  other.ReplicatorPassword = "another-password";
  {
    TDM dm(other);
    EXPECT_TRUE(InstallReplication(dm, dm.ConnectionString()));
  }
  // The old password must still work after an install whose settings carried a different one.
  TDM again(As("REPLICATOR", "kevrin-repl-test"));
  EXPECT_TRUE(again.Connected()) << again.ConnectionError().value_or("");
}

// One install run is enough: REPLICATOR writes a replicated table (whose trigger inserts
// into REPL_ITEMS and names GEN_REPL_ID, both created by that run) and reads the change
// log, and its own writes leave no entries.
TEST_F(ServerInstallerTest, AFirstInstallAloneLetsTheReplicatorWrite) {
  {
    TDM dm(settings_);
    ASSERT_TRUE(dm.Connected()) << dm.ConnectionError().value_or("");
    ASSERT_TRUE(InstallReplication(dm, dm.ConnectionString()));
  }
  {
    TDM ordinary(settings_);
    // Gives the log its single entry and leaves the row that the replicator updates next.
    ordinary.ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (20, 'Петър')");
    ordinary.CommitRetaining();
  }
  {
    TDM replicator(As("REPLICATOR", "kevrin-repl-test"));
    ASSERT_TRUE(replicator.Connected()) << replicator.ConnectionError().value_or("");
    replicator.ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (21, 'Иван')");
    replicator.ExecSQL("UPDATE PATIENT SET NAME = 'Георги' WHERE ID = 20");
    // With the insert and the update above, this fires all three kinds of trigger. Each must at
    // least be allowed to run for REPLICATOR, even though its condition keeps it from logging.
    replicator.ExecSQL("DELETE FROM PATIENT WHERE ID = 21");
    // Read in the same transaction as the three writes, so an entry made by one of them would
    // already be counted here.
    EXPECT_EQ(replicator.QueryValues("SELECT COUNT(*) FROM REPL_ITEMS")[0].AsInteger(), 1);
    EXPECT_EQ(replicator.QueryValues("SELECT CURRENT_RECORD_ID FROM REPL_DATA")[0].AsInteger(), 0);
    replicator.CommitRetaining();
  }
  TDM check(settings_);
  EXPECT_EQ(Log(check), std::vector<std::string>{"1:20"});
  // The update of row 20 arrived although the log does not mention it.
  EXPECT_EQ(check.QueryValues("SELECT NAME FROM PATIENT WHERE ID = 20")[0].AsString(), "Георги");
}

// Passwords are text like any other setting: one with Cyrillic letters, set through SQL or
// through the server's user administration, logs in with the same characters.
TEST_F(ServerInstallerTest, NonAsciiPasswordsLogIn) {
  // Mixes Cyrillic letters and the numero sign with ASCII, so a wrong conversion between character
  // sets changes the password.
  const std::string password = "Парола-№1";
  // Removes a user through a connection of its own. A user that does not exist raises an error,
  // which is rolled back and ignored.
  auto drop = [&](const char* user) {
    TDM dm(settings_);
    try {
      dm.ExecSQL(std::string("DROP USER ") + user);
      dm.Commit();
    } catch (const EDatabaseError&) {
      dm.Rollback();
    }
  };
  // Server users outlive the test database. One left behind by an interrupted run would make the
  // creation below fail, so both are removed first as well as at the end.
  drop("KEVRIN_CYR_SQL");
  drop("KEVRIN_CYR_SVC");
  {
    TDM dm(settings_);
    ASSERT_TRUE(dm.Connected()) << dm.ConnectionError().value_or("");
    // The first of two ways to create a user: here the password is part of an SQL statement, while
    // the second user below gets it through the server's user administration.
    dm.ExecSQL("CREATE USER KEVRIN_CYR_SQL PASSWORD '" + password + "'");
    dm.Commit();
  }
  ConnectServerUsers("127.0.0.1", "SYSDBA", *testkit::ServerPassword())
      ->AddUser("KEVRIN_CYR_SVC", password);
  for (const char* user : {"KEVRIN_CYR_SQL", "KEVRIN_CYR_SVC"}) {
    SCOPED_TRACE(user);
    TDMHooks quiet;
    quiet.report_connect_error = [](const EDatabaseError&) {};
    TDM right(As(user, password), quiet);
    EXPECT_TRUE(right.Connected()) << right.ConnectionError().value_or("");
    // Differs from the right password only in its last character. A login that compared just a
    // leading part, or lost the end in conversion, would accept it.
    TDM wrong(As(user, "Парола-№2"), quiet);
    EXPECT_FALSE(wrong.Connected());
  }
  drop("KEVRIN_CYR_SQL");
  drop("KEVRIN_CYR_SVC");
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// A name record starts with 0x07, followed by a two-byte length with the low byte first and the
// text: 06 00 stands before the six letters of SYSDBA. The s suffix is needed because the reply
// contains zero bytes, at which a plain literal would end. "Doe" is a separate literal because a
// hexadecimal escape takes in all hex digits that follow, so \x00Doe would begin with the byte
// 0x0D.
TEST(ServerUserList, ParsesUserRecordsAndRejectsBrokenOnes) {
  using namespace std::string_literals;
  // SYSDBA with empty first name, user id 0, admin 1; then REPLICATOR with a last name.
  const std::string reply =
      "\x07\x06\x00SYSDBA"s
      "\x0a\x00\x00"s
      "\x05\x00\x00\x00\x00"s
      "\x0d\x01\x00\x00\x00"s
      "\x07\x0a\x00REPLICATOR"s
      "\x0c\x03\x00"
      "Doe"s
      "\x06\x00\x00\x00\x00"s;
  EXPECT_EQ(ParseServerUserList(reply), (std::vector<std::string>{"SYSDBA", "REPLICATOR"}));
  // Names come in UTF-8 ("Иван": eight bytes) and stay as they are.
  EXPECT_EQ(ParseServerUserList("\x07\x08\x00\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"s),
            std::vector<std::string>{"Иван"});
  // An empty reply is valid and means that no users were listed.
  EXPECT_TRUE(ParseServerUserList("").empty());
  // Starts at 1 because the empty reply is covered above, and stops before the full length, which
  // was parsed successfully.
  for (size_t cut = 1; cut < reply.size(); ++cut) {
    const std::string part = reply.substr(0, cut);
    // Every prefix either ends on a record boundary or is refused; none reads past its end.
    try {
      auto names = ParseServerUserList(part);
      EXPECT_LE(names.size(), 2u);
    } catch (const EDatabaseError&) {
    }
  }
  // In turn: a length of six with only three letters behind it, a number cut after two bytes, an
  // unknown record code, and the largest possible length with no text at all. Each must be refused
  // instead of giving a partial list.
  EXPECT_THROW(ParseServerUserList("\x07\x06\x00SYS"s), EDatabaseError);
  EXPECT_THROW(ParseServerUserList("\x05\x00\x00"s), EDatabaseError);
  EXPECT_THROW(ParseServerUserList("\x63"s), EDatabaseError);
  EXPECT_THROW(ParseServerUserList("\x07\xff\xff"s), EDatabaseError);
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// A database of five tables only, so that every statement of a run can be written out.
class InstallerSequenceTest : public ::testing::Test {
 protected:
  // The tables cover the cases the installer tells apart. SALE is replicated with triggers.
  // APP_LOG has no ID column for a trigger to log, so it is only registered. DUMMY and "Report"
  // are on the exclusion list, and N_X falls under the prefix rule. The two domains must exist
  // because the installer's CREATE TABLE statements use them.
  void SetUp() override {
    testkit::CreateEmptyDatabase(folder_.Path() + testkit::kDatabaseFileName);
    TDM dm(Settings());
    ASSERT_TRUE(dm.Connected()) << dm.ConnectionError().value_or("");
    dm.RunScript(R"(
      CREATE DOMAIN DNAME AS VARCHAR(100);
      CREATE DOMAIN DDESCRIPTION AS VARCHAR(200);
      COMMIT;
      CREATE TABLE DUMMY (ID INTEGER NOT NULL);
      CREATE TABLE SALE (ID INTEGER NOT NULL, TOTAL NUMERIC(15, 4));
      CREATE TABLE APP_LOG (MESSAGE DDESCRIPTION);
      CREATE TABLE N_X (ID INTEGER NOT NULL);
      CREATE TABLE "Report" (ID INTEGER NOT NULL);
      COMMIT;
      INSERT INTO DUMMY (ID) VALUES (1);
      COMMIT;)");
  }
  TSettingsValues Settings() const { return testkit::EmbeddedSettings(folder_.Path()); }
  // Every statement and transaction step of one run, in order.
  template <typename Run>
  std::vector<std::string> Record(Run run) {
    // Declared before the hooks and the module, so the references held by the lambdas stay valid
    // while the module closes.
    std::vector<std::string> steps;
    TDMHooks hooks;
    hooks.before_exec_sql = [&](std::string_view s) { steps.emplace_back(s); };
    // Transaction steps go into the same list as the statements, which keeps their relative order.
    // The leading "-- " tells them apart from SQL that was executed.
    hooks.on_transaction_step = [&](std::string_view s) {
      steps.push_back("-- " + std::string(s));
    };
    TDM dm(Settings(), hooks);
    EXPECT_TRUE(dm.Connected()) << dm.ConnectionError().value_or("");
    // The operation runs between opening and closing the module, so its own result is checked here
    // and the caller only compares the steps.
    EXPECT_TRUE(run(dm));
    return steps;
  }
  testkit::TTempFolder folder_{/*shared=*/true};
};

// Builds the expected trigger text from the parts that differ: the heading lines and the four
// logged values. It is written out here instead of calling ReplicationTriggerSql, so an error in
// that function cannot confirm itself.
std::string Trigger(const std::string& head, const std::string& values) {
  return head +
         "\rAS\rBEGIN\r  IF (USER<>'REPLICATOR') THEN\r  BEGIN\r    INSERT INTO "
         "REPL_ITEMS(ID, OP, TABLE_ID, KEY_VALUE)\r    VALUES(" +
         values + ");\r  END\rEND";
}

TEST_F(InstallerSequenceTest, InstallRunsItsStatementsAndCommitsInOrder) {
  TRecordingUsers users({"REPLICATOR"});
  const std::vector<std::string> steps =
      Record([&](TDM& dm) { return InstallReplication(dm, dm.ConnectionString(), &users); });
  // The order follows the dependencies. The tables that exist are granted first. REPL_TABLES is
  // then filled, which gives APP_LOG number 1 and SALE number 2, the 2 found in SALE's triggers.
  // REPL_ITEMS and its generator come before those triggers, which name them. N_NOMENCLATURE_DESC
  // comes before NOM_UPDATE_REQUEST, whose foreign key refers to it. A commit followed directly by
  // another start and commit is a step that had nothing to execute.
  const std::vector<std::string> expected = {
      "GRANT ALL ON \"APP_LOG\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT ALL ON \"DUMMY\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT ALL ON \"N_X\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT ALL ON \"Report\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT ALL ON \"SALE\" TO REPLICATOR WITH GRANT OPTION",
      "-- COMMIT",
      "-- START",
      "CREATE GENERATOR REPL_TABLES_ID;",
      "CREATE TABLE REPL_TABLES ( \r\n  ID INTEGER NOT NULL, \r\n  TABLE_NAME VARCHAR(50), \r\n  "
      "CONSTRAINT PK_REPL_TABLES PRIMARY KEY (ID))",
      "-- COMMIT RETAINING",
      "INSERT INTO REPL_TABLES(ID, TABLE_NAME) VALUES (1, 'APP_LOG');",
      "INSERT INTO REPL_TABLES(ID, TABLE_NAME) VALUES (2, 'SALE');",
      "-- COMMIT RETAINING",
      "CREATE GENERATOR GEN_REPL_ID;",
      "CREATE TABLE REPL_ITEMS (\r  ID BIGINT NOT NULL,\r  OP INTEGER,\r  TABLE_ID INTEGER,\r  "
      "KEY_VALUE INTEGER,\r  CONSTRAINT PK_REPL_ITEMS PRIMARY KEY (ID))",
      "CREATE TABLE REPL_DATA (\r  ID INTEGER NOT NULL, \r  CURRENT_RECORD_ID INT,\r  "
      "CONSTRAINT PK_REPL_DATA PRIMARY KEY (ID))",
      "-- COMMIT RETAINING",
      "INSERT INTO REPL_DATA(ID, CURRENT_RECORD_ID) VALUES(1, 0);",
      "CREATE INDEX REPL_ITEMS_IDX1 ON REPL_ITEMS (TABLE_ID, KEY_VALUE);",
      Trigger("CREATE TRIGGER \"RBI_SALE\" FOR \"SALE\"\rACTIVE BEFORE INSERT POSITION 0",
              "GEN_ID(GEN_REPL_ID, 1), 1, 2, NEW.ID"),
      Trigger("CREATE TRIGGER \"RBU_SALE\" FOR \"SALE\"\rACTIVE BEFORE UPDATE POSITION 0",
              "GEN_ID(GEN_REPL_ID, 1), 2, 2, NEW.ID"),
      Trigger("CREATE TRIGGER \"RBD_SALE\" FOR \"SALE\"\rACTIVE AFTER DELETE POSITION 0",
              "GEN_ID(GEN_REPL_ID,1), 3, 2, OLD.ID"),
      "-- COMMIT",
      "-- START",
      "-- COMMIT",
      "-- START",
      "CREATE TABLE N_NOMENCLATURE_DESC ( \r\nID            INTEGER NOT NULL, \r\nNAME          "
      "DNAME NOT NULL /* DNAME = VARCHAR(100) */, \r\nDISPLAY_NAME  DNAME /* DNAME = "
      "VARCHAR(100) */ \r\n); ",
      "ALTER TABLE N_NOMENCLATURE_DESC ADD CONSTRAINT PK_N_NOMENCLATURE_DESC PRIMARY KEY (ID);",
      "-- COMMIT",
      "-- START",
      "INSERT INTO N_NOMENCLATURE_DESC (ID, NAME, DISPLAY_NAME) VALUES (1, 'ARTICLE', 'Стоки');",
      "INSERT INTO N_NOMENCLATURE_DESC (ID, NAME, DISPLAY_NAME) VALUES (2, 'ARTICLE_GROUP', "
      "'Групи стоки');",
      "INSERT INTO N_NOMENCLATURE_DESC (ID, NAME, DISPLAY_NAME) VALUES (3, 'SUPPLIER', "
      "'Доставчици');",
      "INSERT INTO N_NOMENCLATURE_DESC (ID, NAME, DISPLAY_NAME) VALUES (4, 'PRODUCER', "
      "'Производители');",
      "INSERT INTO N_NOMENCLATURE_DESC (ID, NAME, DISPLAY_NAME) VALUES (5, 'MEASURE_NAME', "
      "'Мерни единици - наименования');",
      "-- COMMIT",
      "-- START",
      // IS_SEND is CHAR(1): BOOLEAN is the server's own type, not the pharmacy's domain.
      "CREATE TABLE NOM_UPDATE_REQUEST ( \r\n  ID               INTEGER NOT NULL, \r\n  "
      "USER_ID          INTEGER NOT NULL, \r\n  NOMENCLATURE_ID  INTEGER NOT NULL, \r\n  "
      "UPDATE_ACTION    INTEGER NOT NULL, \r\n  DATE_CREATED     TIMESTAMP NOT NULL, \r\n  "
      "DESCRIPTION      DDESCRIPTION /* DDESCRIPTION = VARCHAR(200) */, \r\n  NOM_OBJECT_DATA  "
      "BLOB SUB_TYPE 0 SEGMENT SIZE 400 NOT NULL, \r\n  IS_SEND          CHAR(1) NOT NULL, /* "
      "BOOLEAN = CHAR(1) */ \r\n  ACTION_REQUEST_ID  BIGINT, \r\n  LAST_ERROR_MESSAGE "
      "DDESCRIPTION /* DDESCRIPTION = VARCHAR(200) */ \r\n); ",
      "ALTER TABLE NOM_UPDATE_REQUEST ADD CONSTRAINT PK_NOM_UPDATE_REQUEST PRIMARY KEY (ID);",
      "ALTER TABLE NOM_UPDATE_REQUEST ADD CONSTRAINT FK_NOM_UPDATE_REQUEST_1 FOREIGN KEY "
      "(NOMENCLATURE_ID) REFERENCES N_NOMENCLATURE_DESC (ID);",
      "-- COMMIT",
      "-- START",
      "CREATE GENERATOR NOM_UPDATE_REQUEST_ID;",
      "-- COMMIT",
      // What the run created is granted in the same run: REPLICATOR writes the replicated
      // tables (whose triggers insert into REPL_ITEMS) from the first install on.
      "-- START",
      "GRANT ALL ON \"REPL_TABLES\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT ALL ON \"REPL_ITEMS\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT ALL ON \"REPL_DATA\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT ALL ON \"N_NOMENCLATURE_DESC\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT ALL ON \"NOM_UPDATE_REQUEST\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT USAGE ON GENERATOR \"REPL_TABLES_ID\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT USAGE ON GENERATOR \"GEN_REPL_ID\" TO REPLICATOR WITH GRANT OPTION",
      "GRANT USAGE ON GENERATOR \"NOM_UPDATE_REQUEST_ID\" TO REPLICATOR WITH GRANT OPTION",
      "-- COMMIT",
  };
  // Whole lists are compared, so an extra, missing or moved commit fails the test just as a
  // changed statement does.
  EXPECT_EQ(steps, expected);
}

// The uninstall goes roughly the opposite way. NOM_UPDATE_REQUEST goes before the table its
// foreign key refers to, and the triggers go before the generator and the log table they name,
// because Firebird refuses to drop an object that others still depend on.
TEST_F(InstallerSequenceTest, UninstallRunsItsStatementsAndCommitsInOrder) {
  TRecordingUsers users({"REPLICATOR"});
  {
    // The install runs in a module without hooks that closes at the end of the block, so none of
    // its steps appear in the recorded list.
    TDM dm(Settings());
    ASSERT_TRUE(InstallReplication(dm, dm.ConnectionString(), &users));
  }
  std::string error;
  const std::vector<std::string> steps =
      Record([&](TDM& dm) { return UninstallReplication(dm, dm.ConnectionString(), &error); });
  EXPECT_EQ(error, "");
  // The tables in catalogue order: APP_LOG, DUMMY, NOM_UPDATE_REQUEST, N_NOMENCLATURE_DESC, N_X,
  // REPL_DATA, REPL_ITEMS (skipped), REPL_TABLES, Report, SALE.
  std::vector<std::string> expected = {
      "DROP TABLE NOM_UPDATE_REQUEST;",
      "DROP TABLE N_NOMENCLATURE_DESC",
      "DROP GENERATOR NOM_UPDATE_REQUEST_ID;",
  };
  // One commit and restart for each table that has no trigger to drop. Of the ten tables listed
  // above, REPL_ITEMS is skipped and SALE follows separately, which leaves eight. The two
  // nomenclature tables still count although they were dropped just before, so the walk uses a
  // list of tables read before the drops.
  for (int table = 0; table < 8; ++table) {
    expected.push_back("-- COMMIT");
    expected.push_back("-- START");
  }
  // SALE is the last table and the only one with triggers; its three drops share a transaction.
  // The generator and the index follow in the next one, and the remaining tables go last, when
  // nothing refers to them any more.
  for (const char* drop :
       {"DROP TRIGGER \"RBI_SALE\"", "DROP TRIGGER \"RBU_SALE\"", "DROP TRIGGER \"RBD_SALE\"",
        "-- COMMIT", "-- START", "DROP GENERATOR GEN_REPL_ID;", "DROP INDEX REPL_ITEMS_IDX1;",
        "-- COMMIT", "-- START", "DROP TABLE REPL_ITEMS;", "DROP TABLE REPL_DATA;",
        "DROP GENERATOR REPL_TABLES_ID;", "DROP TABLE REPL_TABLES;", "-- COMMIT"}) {
    expected.push_back(drop);
  }
  EXPECT_EQ(steps, expected);
}

TEST(ReplicationExclusion, TheWholeListInItsOrder) {
  const std::array<std::string_view, 54> expected = {"REPL_ITEMS",
                                                     "REPL_DATA",
                                                     "REPL_TABLES",
                                                     "LOCKS",
                                                     "INVENTORY_FULL_INFO",
                                                     "REPORT",
                                                     "LOGIN_STATS",
                                                     "APP_UPDATE",
                                                     "ACTION_ARTICLE_VELTA",
                                                     "ARTICLE",
                                                     "ARTICLE_CENTRAL_LOCK",
                                                     "ARTICLE_GROUP",
                                                     "ARTICLE_VELTA",
                                                     "ARTICLE_NZOK",
                                                     "ARTICLE_SUPPLIER",
                                                     "ARTICLE_VELTA_TARGETACTION",
                                                     "DISEASE",
                                                     "DOCTOR_PRACTICE",
                                                     "DRUG_DISEASE",
                                                     "DUMMY",
                                                     "MEASURE",
                                                     "MEASURE_NAME",
                                                     "N_AD_PRICE_SOURCE",
                                                     "N_DELIVERY_TYPE",
                                                     "N_DRUG_TYPE",
                                                     "N_INV_COR_TYPE",
                                                     "N_NZOK_GROUP",
                                                     "N_ORDER_TYPE",
                                                     "N_PAYMENT_TYPE",
                                                     "N_PRESCRIPTION_TYPE",
                                                     "N_SALE_TYPE",
                                                     "NZOK_UPDATE_FIX",
                                                     "PRODUCER",
                                                     "RZOK",
                                                     "SUBSTITUDE_ARTICLE",
                                                     "SUPPLIER",
                                                     "LICENCE",
                                                     "LOGIN_INFO",
                                                     "OBJECT",
                                                     "STATION",
                                                     "SYSTEM",
                                                     "VOID_PATIENTS",
                                                     "SQL_EDITOR_LOG",
                                                     "SQL_EDITOR_USER",
                                                     "SQL_TEMPLATES",
                                                     "RZOK_REPORT_STAT",
                                                     "NZOK_INACTIVE_AFTER_DATE",
                                                     "NZOK_INACTIVE_DRUG_DISEASE",
                                                     "NZOK_BLANKS",
                                                     "NHIF_ART_NZOK_HIST",
                                                     "NHIF_DIS_HIST",
                                                     "NHIF_DRUG_DIS_HIST",
                                                     "NHIF_PERIOD",
                                                     "NOM_UPDATE_REQUEST"};
  // Compares names and order. The length is part of the type of a std::array, so a list that grows
  // or shrinks has to be changed here too before the test compiles.
  EXPECT_EQ(kReplicationExcludedTables, expected);
}

}  // namespace
}  // namespace kevrin
