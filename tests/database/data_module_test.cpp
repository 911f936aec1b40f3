#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "database/data_module.h"
#include "database/db_session.h"
#include "database/held_locks_record.h"
#include "database/service_context.h"
#include "database/statement_canceller.h"
#include "platform/message_pump_hook.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using std::chrono::milliseconds;
using testkit::TTempFolder;
using testkit::TTestDatabase;

const std::string kConnectErrorPrefix = "Грешка при свързване с базата данни: ";

struct TConnectProbe {
  int attempts = 0;
  std::vector<milliseconds> pauses;
  std::vector<std::string> errors;
  TDMHooks Hooks() {
    TDMHooks h;
    h.before_connect_attempt = [this](int attempt) {
      ++attempts;
      EXPECT_EQ(attempt, attempts);
    };
    h.sleep = [this](milliseconds d) { pauses.push_back(d); };
    h.report_connect_error = [this](const EDatabaseError& e) { errors.push_back(e.what()); };
    return h;
  }
};

// A stop of the work that opens the module ends the retries: set before the wait (the
// thread's flag, or the hooks' own), and set from another thread while the real wait runs.
TEST(DataModuleCreation, AStopEndsTheRetriesWithoutAReport) {
  TTempFolder folder{/*shared=*/true};  // holds no database
  TSettingsValues s = testkit::EmbeddedSettings(folder.Path());
  s.ConnectToDBMaxTryCount = 30;
  s.ConnectToDBAttemptIntervalInSec = 60;
  for (bool thread_flag : {true, false}) {
    SCOPED_TRACE(thread_flag ? "the thread's flag" : "the hooks' flag");
    TStopFlag stop;
    stop.Set(true);
    TConnectProbe probe;
    TDMHooks hooks = probe.Hooks();
    std::optional<TStopFlagScope> scope;
    if (thread_flag) {
      scope.emplace(&stop);
    } else {
      hooks.stop = &stop;
    }
    TDM dm(s, hooks);
    EXPECT_EQ(probe.attempts, 1);
    EXPECT_EQ(probe.pauses.size(), 1u);
    EXPECT_TRUE(probe.errors.empty());
    EXPECT_FALSE(dm.Connected());
    EXPECT_EQ(dm.ConnectionError().value_or("").rfind(kConnectErrorPrefix + folder.Path(), 0), 0u);
  }
  // The real wait (no sleep hook) ends when the flag is set meanwhile.
  TStopFlag stop;
  TDMHooks hooks;
  hooks.stop = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.Set(true);
  });
  const auto begun = std::chrono::steady_clock::now();
  TDM dm(s, hooks);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_FALSE(dm.Connected());
}

TEST(DataModuleCreation, RetriesThenReportsOneErrorWithTheConnectionString) {
  TTempFolder folder{/*shared=*/true};  // holds no database
  TSettingsValues s = testkit::EmbeddedSettings(folder.Path());
  s.ConnectToDBMaxTryCount = 2;
  s.ConnectToDBAttemptIntervalInSec = 1;
  TConnectProbe probe;
  TDM dm(s, probe.Hooks());
  EXPECT_EQ(probe.attempts, 3);
  EXPECT_EQ(probe.pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(1000)}));
  ASSERT_EQ(probe.errors.size(), 1u);
  const std::string head = kConnectErrorPrefix + folder.Path() + "LorvanXP2.gdb !\r";
  EXPECT_EQ(probe.errors[0].substr(0, head.size()), head);
  EXPECT_GT(probe.errors[0].size(), head.size()) << "the server's message follows";
  EXPECT_FALSE(dm.Connected());
  EXPECT_EQ(dm.ConnectionError(), probe.errors[0]);
}

TEST(DataModuleCreation, AttemptCountFollowsTheSetting) {
  struct TCase {
    int32_t max_try_count;
    int attempts;
    size_t pauses;
    size_t errors;
  };
  for (const TCase& c : {TCase{0, 1, 0, 1}, TCase{1, 2, 1, 1}, TCase{-1, 0, 0, 0}}) {
    SCOPED_TRACE(c.max_try_count);
    TTempFolder folder{/*shared=*/true};
    TSettingsValues s = testkit::EmbeddedSettings(folder.Path());
    s.ConnectToDBMaxTryCount = c.max_try_count;
    s.ConnectToDBAttemptIntervalInSec = 3;
    TConnectProbe probe;
    TDM dm(s, probe.Hooks());
    EXPECT_EQ(probe.attempts, c.attempts);
    EXPECT_EQ(probe.pauses.size(), c.pauses);
    EXPECT_EQ(probe.errors.size(), c.errors);
    EXPECT_FALSE(dm.Connected());
  }
}

TEST(DataModuleCreation, AReportingModuleHandsItsErrorToTheReport) {
  std::vector<std::string> reported;
  {
    TTempFolder folder{/*shared=*/true};
    auto dm = OpenReportingDataModule(testkit::EmbeddedSettings(folder.Path()),
                                      [&](const std::string& m) { reported.push_back(m); });
    EXPECT_FALSE(dm->Connected());
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].rfind(kConnectErrorPrefix, 0), 0u);
}

TEST(DataModuleCreation, AnUnconnectedModuleConnectsOnceForItsNextQuery) {
  TTestDatabase db;
  TSettingsValues s = db.Settings();
  const std::string real = db.Path();
  const std::string moved = db.Folder() + "away.gdb";
  std::filesystem::rename(real, moved);
  TConnectProbe probe;
  TDM dm(s, probe.Hooks());
  ASSERT_FALSE(dm.Connected());
  EXPECT_THROW(dm.ExecSQL("UPDATE DUMMY SET ID = 1"), EDatabaseError);
  EXPECT_THROW(dm.OpenQuery("SELECT ID FROM DUMMY"), EDatabaseError);
  std::filesystem::rename(moved, real);
  EXPECT_TRUE(dm.QueryHasRows("SELECT ID FROM DUMMY"));
  EXPECT_TRUE(dm.Connected());
  EXPECT_TRUE(dm.InTransaction());
  dm.ExecSQL("UPDATE DUMMY SET ID = 1");
}

TEST(DataModuleCreation, FindsBackupHistory) {
  TTestDatabase db;
  TDM dm(db.Settings());
  ASSERT_TRUE(dm.Connected());
  EXPECT_TRUE(dm.HasBackupHistory());  // every Firebird 3 catalogue has the relation
}

TEST(DataModuleCreation, TakesTheSettingsInForce) {
  TTestDatabase db;
  TTempFolder home{/*shared=*/true};
  TOptions options(home.Path() + "kevrin-service.ini", home.Path());
  {
    std::ofstream ini(options.IniPath());
    ini << "[Main]\nDataBaseHost=\nDataBaseFolder=" << db.Folder()
        << "\nConnectToDBMaxTryCount=0\n";
  }
  options.ReloadSettings();
  TDM dm(*options.Values());
  EXPECT_TRUE(dm.Connected()) << dm.ConnectionError().value_or("");
  EXPECT_EQ(dm.ConnectionString(), db.Path());
}

TEST(DataModuleConnectionString, FollowsHostAndFolder) {
  TSettingsValues s;
  s.DataBaseHost = "";
  s.DataBaseFolder = "/data";
  EXPECT_EQ(DatabaseConnectionString(s), "/data/LorvanXP2.gdb");
  s.DataBaseHost = "127.0.0.1";
  s.DataBaseFolder = "/data/";
  EXPECT_EQ(DatabaseConnectionString(s), "127.0.0.1:/data/LorvanXP2.gdb");
}

class DataModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dm_ = std::make_unique<TDM>(db_.Settings());
    ASSERT_TRUE(dm_->Connected()) << dm_->ConnectionError().value_or("");
  }
  std::unique_ptr<TDM> Second() {
    auto other = std::make_unique<TDM>(db_.Settings());
    EXPECT_TRUE(other->Connected());
    return other;
  }
  TTestDatabase db_;
  std::unique_ptr<TDM> dm_;
};

TEST_F(DataModuleTest, VersionCheckComparesFourIntegers) {
  struct TCase {
    const char* values;  // nullptr: no row
    bool passes;
  };
  const TCase cases[] = {{"2, 3, 32, 0", true},  {"2, 4, 0, 0", true},    {"3, 0, 0, 0", true},
                         {"2, 3, 32, 1", true},  {"2, 3, 31, 99", false}, {"2, 2, 40, 0", false},
                         {"2, 3, 31, 5", false}, {"1, 9, 99, 99", false}, {"NULL, 9, 9, 9", false},
                         {nullptr, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.values ? c.values : "empty");
    dm_->ExecSQL("DELETE FROM COMPANY_DATA");
    if (c.values) {
      dm_->ExecSQL(std::string("INSERT INTO COMPANY_DATA (ID, VER_MAJOR, VER_MINOR, VER_RELEASE, "
                               "VER_BUILD) VALUES (1, ") +
                   c.values + ")");
    }
    EXPECT_EQ(dm_->CheckDatabaseVersion(), c.passes);
  }
  dm_->ExecSQL("DELETE FROM COMPANY_DATA");
  EXPECT_EQ(dm_->ReadDatabaseVersion(), TDatabaseVersion{});
  EXPECT_EQ(kMinimumDatabaseVersion.ToString(), "2.3.32.0");
}

TEST_F(DataModuleTest, TableNamesAreSortedTrimmedAndNotRefreshed) {
  const std::vector<std::string> expected = {
      "APP_EVENT_LOG", "CASH_OPERATION", "COMPANY_DATA", "DUMMY",  "LOCKS",
      "LOGIN_STATS",   "N_TEST",         "PATIENT",      "Report", "n_test"};
  std::vector<std::string> names = dm_->TableNames();
  // Later fixture files add tables; the ones of the core script are all there, in order.
  std::vector<std::string> core;
  for (const auto& n : names)
    if (std::find(expected.begin(), expected.end(), n) != expected.end()) core.push_back(n);
  EXPECT_EQ(core, expected);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  dm_->ExecSQL("CREATE TABLE ADDED_LATER (ID INTEGER)");
  dm_->ExecSQL("CREATE VIEW V_PATIENT AS SELECT ID FROM PATIENT");
  dm_->Commit();
  dm_->StartTransaction();
  EXPECT_EQ(dm_->TableNames(), names);
  auto fresh = dm_->ReadTableNames();
  EXPECT_NE(std::find(fresh.begin(), fresh.end(), "ADDED_LATER"), fresh.end());
  EXPECT_EQ(std::find(fresh.begin(), fresh.end(), "V_PATIENT"), fresh.end());
  EXPECT_EQ(std::find(fresh.begin(), fresh.end(), "RDB$RELATIONS"), fresh.end());
}

TEST_F(DataModuleTest, GeneratorValuesAreConsecutive) {
  int32_t a = dm_->NextGeneratorValue("GEN_PATIENT_ID");
  int32_t b = dm_->NextGeneratorValue("GEN_PATIENT_ID");
  int32_t other = dm_->NextGeneratorValue("GEN_CASH_OPERATION_ID");
  int32_t c = dm_->NextGeneratorValue("GEN_PATIENT_ID");
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(other, 1);
  EXPECT_THROW(dm_->NextGeneratorValue("NO_SUCH_GENERATOR"), EDatabaseError);
  EXPECT_THROW(dm_->NextGeneratorValue("GEN_PATIENT_ID, 1) FROM DUMMY --"), EDatabaseError);
  EXPECT_EQ(dm_->NextGeneratorValue("GEN_PATIENT_ID"), c + 1);
}

TEST_F(DataModuleTest, CatalogueChecks) {
  dm_->ExecSQL(
      "CREATE TRIGGER TR_PATIENT FOR PATIENT ACTIVE BEFORE INSERT POSITION 0 AS "
      "BEGIN NEW.NAME = UPPER(NEW.NAME); END");
  dm_->Commit();
  dm_->StartTransaction();

  EXPECT_TRUE(dm_->GeneratorExists("GEN_PATIENT_ID"));
  EXPECT_FALSE(dm_->GeneratorExists("GEN_MISSING"));
  EXPECT_FALSE(dm_->GeneratorExists("X' OR '1' = '1"));
  EXPECT_TRUE(dm_->IndexExists("PK_PATIENT"));
  EXPECT_FALSE(dm_->IndexExists("IDX_MISSING"));
  EXPECT_TRUE(dm_->TriggerExists("PATIENT", "TR_PATIENT"));
  EXPECT_FALSE(dm_->TriggerExists("CASH_OPERATION", "TR_PATIENT"));
  EXPECT_FALSE(dm_->TriggerExists("PATIENT", "TR_MISSING"));
  EXPECT_TRUE(dm_->TableExists("PATIENT"));
  EXPECT_TRUE(dm_->TableExists("n_test"));
  EXPECT_TRUE(dm_->TableExists("Report"));
  EXPECT_FALSE(dm_->TableExists("REPORT"));
  EXPECT_FALSE(dm_->TableExists("O'BRIEN"));
}

TEST_F(DataModuleTest, QueryHelpers) {
  EXPECT_TRUE(dm_->QueryHasRows("SELECT ID FROM DUMMY"));
  EXPECT_FALSE(dm_->QueryHasRows("SELECT ID FROM DUMMY WHERE ID = 0"));
  auto one = dm_->QueryValues("SELECT COMPANY_NAME FROM COMPANY_DATA");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].AsString(), "Аптека \"Здраве\"; тест");
  auto several = dm_->QueryValues("SELECT 1, 'два', CAST(NULL AS INTEGER) FROM DUMMY");
  ASSERT_EQ(several.size(), 3u);
  EXPECT_EQ(several[0].AsInteger(), 1);
  EXPECT_EQ(several[1].AsString(), "два");
  EXPECT_TRUE(several[2].IsNull());
  auto none = dm_->QueryValues("SELECT ID, NAME FROM PATIENT");
  ASSERT_EQ(none.size(), 2u);
  EXPECT_TRUE(none[0].IsNull());
  EXPECT_TRUE(none[1].IsNull());
}

TEST_F(DataModuleTest, ExecSqlPassesColonsAndReportsTheServersMessage) {
  dm_->ExecSQL(
      "CREATE PROCEDURE SP_TWICE (A INTEGER) RETURNS (R INTEGER) AS "
      "BEGIN R = :A * 2; END");
  dm_->Commit();
  dm_->StartTransaction();
  auto r = dm_->ExecProcedure("SP_TWICE", {"A", "R"}, {21, TValue()});
  EXPECT_EQ(r[1].AsInteger(), 42);
  try {
    dm_->ExecSQL("SELECT * FROM NO_SUCH_TABLE");
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
    EXPECT_EQ(e.SqlCode(), -204);
  }
  EXPECT_TRUE(dm_->InTransaction()) << "an error ends no transaction";
}

TEST_F(DataModuleTest, ExecProcedureDeliversOutputsAtTheirNamesPositions) {
  dm_->ExecSQL(
      "CREATE PROCEDURE SP_INFO (ANAME VARCHAR(50), AID INTEGER) "
      "RETURNS (ALEN INTEGER, AGREETING VARCHAR(80), ANEXT BIGINT) AS "
      "BEGIN ALEN = CHAR_LENGTH(ANAME); AGREETING = 'Здравей, ' || ANAME; ANEXT = AID + 1; END");
  dm_->Commit();
  dm_->StartTransaction();
  auto r = dm_->ExecProcedure("SP_INFO", {"AGREETING", "AID", "ALEN", "ANAME", "ANEXT"},
                              {TValue(), "41", TValue(), "Иван", TValue()});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].AsString(), "Здравей, Иван");
  EXPECT_EQ(r[1].AsString(), "41");
  EXPECT_EQ(r[2].AsInteger(), 4);
  EXPECT_EQ(r[3].AsString(), "Иван");
  EXPECT_EQ(r[4].AsInt64(), 42);
  // A lower-case name finds the procedure and its parameters.
  EXPECT_EQ(dm_->ExecProcedure("sp_info", {"aname", "alen"}, {"ab", TValue()})[1].AsInteger(), 2);
  EXPECT_THROW(dm_->ExecProcedure("SP_INFO", {"ANOPE"}, {1}), EDatabaseError);
  EXPECT_THROW(dm_->ExecProcedure("SP_MISSING", {}, {}), EDatabaseError);
  EXPECT_THROW(dm_->ExecProcedure("SP_INFO", {"ANAME"}, {}), EDatabaseError);
}

TEST_F(DataModuleTest, RetainingCommitAndRollback) {
  auto other = Second();
  dm_->ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (1, 'първи')");
  dm_->RollbackRetaining();
  EXPECT_FALSE(dm_->QueryHasRows("SELECT ID FROM PATIENT WHERE ID = 1"));
  dm_->ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (2, 'втори')");
  EXPECT_FALSE(other->QueryHasRows("SELECT ID FROM PATIENT WHERE ID = 2"));
  dm_->CommitRetaining();
  EXPECT_TRUE(dm_->InTransaction());
  EXPECT_TRUE(other->QueryHasRows("SELECT ID FROM PATIENT WHERE ID = 2"));
}

// The quiet rollbacks undo the work like their loud forms, and swallow a failure of the
// rollback itself.
TEST(DataModuleQuietRollback, UndoesTheWorkAndSwallowsAFailedRollback) {
  TTestDatabase db;
  struct TCase {
    const char* what;
    void (TDM::*rollback)() noexcept;
    const char* step;
    bool in_transaction_after;
  };
  const TCase cases[] = {
      {"RollbackRetainingQuietly", &TDM::RollbackRetainingQuietly, "ROLLBACK RETAINING", true},
      {"RollbackQuietly", &TDM::RollbackQuietly, "ROLLBACK", false},
  };
  int id = 20;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string fail_step;
    std::vector<std::string> steps;
    TDMHooks hooks;
    hooks.on_transaction_step = [&](std::string_view step) {
      steps.emplace_back(step);
      if (step == fail_step) throw EDatabaseError("injected rollback failure");
    };
    TDM dm(db.Settings(), hooks);
    const std::string row = std::to_string(++id);
    dm.ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (" + row + ", 'x')");
    (dm.*c.rollback)();
    EXPECT_EQ(steps, std::vector<std::string>{c.step});
    EXPECT_EQ(dm.InTransaction(), c.in_transaction_after);
    EXPECT_FALSE(dm.QueryHasRows("SELECT ID FROM PATIENT WHERE ID = " + row));

    dm.ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (" + row + ", 'x')");
    fail_step = c.step;
    steps.clear();
    (dm.*c.rollback)();  // must not raise
    EXPECT_EQ(steps, std::vector<std::string>{c.step});
    fail_step.clear();
    dm.RollbackRetaining();
  }
  TDM idle(db.Settings());
  idle.Commit();
  ASSERT_FALSE(idle.InTransaction());
  idle.RollbackQuietly();  // nothing to roll back
  EXPECT_FALSE(idle.InTransaction());
}

TEST_F(DataModuleTest, DestroyingTheModuleCommits) {
  dm_->ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (5, 'пети')");
  auto query = dm_->CreateQuery("SELECT NAME FROM PATIENT");
  dm_.reset();
  EXPECT_THROW(query->Open(), EDatabaseError) << "a query outliving its module fails cleanly";
  auto other = Second();
  EXPECT_EQ(other->QueryValues("SELECT NAME FROM PATIENT WHERE ID = 5")[0].AsString(), "пети");
}

TEST_F(DataModuleTest, DisconnectCommitsAndTheNextQueryReconnects) {
  auto q = dm_->CreateQuery("SELECT COUNT(*) FROM PATIENT");
  q->Open();
  EXPECT_EQ(q->Field(0).AsInteger(), 0);
  dm_->ExecSQL("INSERT INTO PATIENT (ID) VALUES (9)");
  dm_->Disconnect();
  EXPECT_FALSE(dm_->Connected());
  q->Open();  // prepared on the old connection: prepared again
  EXPECT_EQ(q->Field(0).AsInteger(), 1);
  EXPECT_TRUE(dm_->Connected());
}

TEST_F(DataModuleTest, RunScriptWithSetTermProcedureAndTransactionLines) {
  dm_->RunScript(R"(
    -- a comment; with a terminator inside
    CREATE TABLE SCRIPTED (ID INTEGER NOT NULL, TXT VARCHAR(40));
    COMMIT WORK;
    INSERT INTO SCRIPTED VALUES (1, 'one; two');
    ROLLBACK;
    /* block comment ; */ INSERT INTO SCRIPTED VALUES (2, 'два ^ три');
    SET TERM ^ ;
    CREATE PROCEDURE SP_SCRIPTED (AID INTEGER) RETURNS (ATXT VARCHAR(40)) AS
    BEGIN
      SELECT TXT FROM SCRIPTED WHERE ID = :AID INTO :ATXT;
    END^
    SET TERM ; ^
    COMMIT;
    INSERT INTO SCRIPTED VALUES (3, 'without terminator'))");
  EXPECT_FALSE(dm_->QueryHasRows("SELECT ID FROM SCRIPTED WHERE ID = 1"));
  auto r = dm_->ExecProcedure("SP_SCRIPTED", {"AID", "ATXT"}, {2, TValue()});
  EXPECT_EQ(r[1].AsString(), "два ^ три");
  EXPECT_TRUE(dm_->QueryHasRows("SELECT ID FROM SCRIPTED WHERE ID = 3"));
  EXPECT_THROW(dm_->RunScript("INSERT INTO SCRIPTED VALUES (4, 'x'); INSERT INTO NOPE VALUES (1);"),
               EDatabaseError);
}

class LockTest : public DataModuleTest {
 protected:
  std::string LockState(int id) {
    auto other = Second();
    return other->QueryValues("SELECT IS_LOCKED FROM LOCKS WHERE ID = " + std::to_string(id))[0]
        .AsString();
  }
};

TEST_F(LockTest, OneConnectionHoldsALockAndOnlyItReleasesIt) {
  TDMHooks quick;
  quick.lock_attempts = 3;
  int pauses = 0;
  quick.sleep = [&](milliseconds d) {
    EXPECT_EQ(d, milliseconds(500));
    ++pauses;
  };
  quick.lock_pause = milliseconds(500);
  TDM loser(db_.Settings(), quick);
  int pumped = 0;
  SetPendingMessagesHandler(std::this_thread::get_id(), [&] { ++pumped; });

  EXPECT_TRUE(dm_->LockResource(16));
  EXPECT_EQ(LockState(16), "T");
  EXPECT_FALSE(loser.LockResource(16));
  EXPECT_EQ(pumped, 3) << "the wait lets pending messages run";
  EXPECT_EQ(pauses, 3);
  loser.UnlockResource(16);  // never obtained: leaves the winner's lock alone
  EXPECT_EQ(LockState(16), "T");
  dm_->UnlockResource(16);
  EXPECT_EQ(LockState(16), "F");
  EXPECT_TRUE(loser.LockResource(16));
  EXPECT_EQ(pumped, 3);
  loser.UnlockResource(16);
  EXPECT_EQ(LockState(16), "F");
  SetPendingMessagesHandler(std::thread::id(), nullptr);
}

TEST_F(LockTest, AWaitingCallerGetsTheLockWhenTheHolderReleasesItMeanwhile) {
  TDMHooks hooks;
  hooks.sleep = [](milliseconds) {};
  TDM waiter(db_.Settings(), hooks);
  ASSERT_TRUE(dm_->LockResource(4));
  // Work nested in the wait (another service's tick) finishes and releases the lock.
  int pumped = 0;
  SetPendingMessagesHandler(std::this_thread::get_id(), [&] {
    if (++pumped == 2) dm_->UnlockResource(4);
  });
  EXPECT_TRUE(waiter.LockResource(4));
  SetPendingMessagesHandler(std::thread::id(), nullptr);
  EXPECT_EQ(pumped, 2);
  EXPECT_EQ(LockState(4), "T");
  waiter.UnlockResource(4);
  EXPECT_EQ(LockState(4), "F");
}

TEST_F(LockTest, LocksOfDifferentNumbersAreIndependent) {
  auto other = Second();
  EXPECT_TRUE(dm_->LockResource(4));
  EXPECT_TRUE(other->LockResource(16));
  EXPECT_TRUE(dm_->LockResource(100)) << "a number without a LOCKS row yet";
  EXPECT_EQ(LockState(100), "T");
  dm_->UnlockResource(4);
  dm_->UnlockResource(100);
  other->UnlockResource(16);
  EXPECT_EQ(LockState(4), "F");
  EXPECT_EQ(LockState(16), "F");
  EXPECT_EQ(LockState(100), "F");
}

// The guard of a resource lock releases it on every way out of its scope, an exception
// included; a guard whose lock was not obtained leaves the holder's lock alone; a moved
// guard releases once, and one assigned over releases what it held first.
TEST_F(LockTest, TheGuardReleasesItsLockOnEveryWayOut) {
  TDMHooks quick;
  quick.lock_attempts = 1;
  quick.sleep = [](milliseconds) {};
  TDM loser(db_.Settings(), quick);
  {
    TResourceLock lock = dm_->AcquireResourceLock(16);
    EXPECT_TRUE(lock.Held());
    EXPECT_EQ(lock.Number(), 16);
    EXPECT_EQ(LockState(16), "T");
    {
      TResourceLock lost = loser.AcquireResourceLock(16);
      EXPECT_FALSE(lost.Held());
    }
    EXPECT_EQ(LockState(16), "T") << "a guard without the lock released the holder's";
  }
  EXPECT_EQ(LockState(16), "F");

  try {
    TResourceLock lock = dm_->AcquireResourceLock(16);
    ASSERT_TRUE(lock.Held());
    throw Exception("the work failed");
  } catch (const Exception&) {
  }
  EXPECT_EQ(LockState(16), "F") << "left held by an exception";

  TResourceLock kept;
  EXPECT_FALSE(kept.Held());
  {
    TResourceLock first = dm_->AcquireResourceLock(4);
    kept = std::move(first);
    EXPECT_FALSE(first.Held());  // NOLINT(bugprone-use-after-move): moved-from state
  }
  EXPECT_EQ(LockState(4), "T") << "the moved-from guard released the lock";
  kept = dm_->AcquireResourceLock(7);
  EXPECT_EQ(LockState(4), "F") << "assigning over a guard releases its lock";
  EXPECT_EQ(LockState(7), "T");
  kept.Release();
  EXPECT_FALSE(kept.Held());
  EXPECT_EQ(LockState(7), "F");
}

// CommitAndRelease commits the work with the release; a release that fails keeps the lock
// held, and the guard sends the release again when it ends.
TEST_F(LockTest, TheGuardCommitsWithTheReleaseAndRetriesAFailedRelease) {
  int fail_releases = 0;
  TDMHooks hooks;
  hooks.before_statement = [&](std::string_view sql) {
    if (fail_releases > 0 && sql.rfind("UPDATE LOCKS SET IS_LOCKED = 'F'", 0) == 0) {
      --fail_releases;
      throw EDatabaseError("injected release failure");
    }
  };
  TDM mine(db_.Settings(), hooks);
  auto other = Second();
  {
    TResourceLock lock = mine.AcquireResourceLock(16);
    mine.ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (11, 'с ключ')");
    lock.CommitAndRelease();
    EXPECT_FALSE(lock.Held());
  }
  EXPECT_TRUE(other->QueryHasRows("SELECT ID FROM PATIENT WHERE ID = 11"));
  EXPECT_EQ(LockState(16), "F");

  for (const bool commit_with_release : {true, false}) {
    SCOPED_TRACE(commit_with_release ? "CommitAndRelease" : "Release");
    {
      TResourceLock lock = mine.AcquireResourceLock(16);
      fail_releases = 1;
      EXPECT_THROW(commit_with_release ? lock.CommitAndRelease() : lock.Release(), EDatabaseError);
      EXPECT_TRUE(lock.Held());
      mine.RollbackRetaining();
      EXPECT_EQ(LockState(16), "T");
    }
    EXPECT_EQ(fail_releases, 0);
    EXPECT_EQ(LockState(16), "F") << "the guard did not send the release again";
  }

  // A release that fails again when the guard ends is swallowed; the lock stays taken.
  {
    TResourceLock lock = mine.AcquireResourceLock(16);
    fail_releases = 2;
    EXPECT_THROW(lock.Release(), EDatabaseError);
  }
  EXPECT_EQ(fail_releases, 0);
  EXPECT_EQ(LockState(16), "T");
  mine.UnlockResource(16);
  EXPECT_EQ(LockState(16), "F");
}

// The record of held locks: a lock enters it once taken and leaves it on release; a lock
// left taken by a module that ended without releasing it (the process died, or the module
// lost the database) is released by the next module that connects with the record, in the
// same process or in a later one. A lock another connection holds is never released.
TEST_F(LockTest, ALockLeftTakenByThisProgramIsReleasedByTheNextModuleAnothersNever) {
  for (bool later_process : {false, true}) {
    SCOPED_TRACE(later_process ? "a later process" : "the same process");
    TTempFolder home;
    const std::string path = home.Path() + "kevrin-service.dblocks";
    auto others = Second();
    ASSERT_TRUE(others->LockResource(16));
    auto record = std::make_unique<THeldLocksRecord>(path);
    TDMHooks hooks;
    hooks.held_locks = record.get();
    {
      TDM mine(db_.Settings(), hooks);
      ASSERT_TRUE(mine.LockResource(4));
      EXPECT_EQ(testkit::ReadFile(path), "4\n");
      ASSERT_TRUE(mine.LockResource(7));
      EXPECT_EQ(testkit::ReadFile(path), "4\n7\n");
      mine.UnlockResource(7);
      EXPECT_EQ(testkit::ReadFile(path), "4\n");
      EXPECT_EQ(LockState(7), "F");
      // While its holder lives, a new module leaves the lock alone.
      TDM beside(db_.Settings(), hooks);
      EXPECT_EQ(LockState(4), "T");
      EXPECT_EQ(record->Recorded(), (std::set<int32_t>{4}));
    }
    // The holder ended without the release.
    EXPECT_EQ(LockState(4), "T");
    EXPECT_EQ(testkit::ReadFile(path), "4\n");
    if (later_process) {
      record = std::make_unique<THeldLocksRecord>(path);
      EXPECT_TRUE(record->Problems().empty());
      EXPECT_EQ(record->Recorded(), (std::set<int32_t>{4}));
      hooks.held_locks = record.get();
    }
    TDM next(db_.Settings(), hooks);
    EXPECT_EQ(LockState(4), "F");
    EXPECT_EQ(testkit::ReadFile(path), "");
    EXPECT_EQ(LockState(16), "T") << "another connection's lock";
    others->UnlockResource(16);
  }
}

// A write in place covers every byte of the old lines: a death before the cut leaves the
// new lines and empty ones, never a number made of the ends of old lines ("4\n123\n" less 4
// must not read "123\n3\n").
TEST(HeldLocksRecord, AWriteInPlaceCoversTheOldLinesWithEmptyOnes) {
  const struct {
    const char* lines;
    size_t old_size;
    const char* block;
  } cases[] = {
      {"123\n", 6, "123\n\n\n"},
      {"", 3, "\n\n\n"},
      {"4\n16\n", 3, "4\n16\n"},
      {"16\n", 3, "16\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeldLocksBlock(c.lines, c.old_size), c.block) << c.lines;
}

// The record file is read only as a regular file of its own and holds lock numbers only.
TEST(HeldLocksRecord, ReadsOnlyLockNumbersFromARegularFile) {
  TTempFolder home;
  const std::string path = home.Path() + "kevrin-service.dblocks";
  struct TCase {
    const char* name;
    std::function<void()> make;
    std::set<int32_t> numbers;
    size_t problems;
  };
  const TCase cases[] = {
      {"missing", [] {}, {}, 0},
      {"two numbers", [&] { testkit::WriteFile(path, "4\n16\n"); }, {4, 16}, 0},
      {"junk beside a number", [&] { testkit::WriteFile(path, "4\nx\n-3\n0\n16 \n"); }, {4}, 4},
      {"a symbolic link",
       [&] {
         testkit::WriteFile(home.Path() + "elsewhere", "4\n");
         ASSERT_EQ(::symlink((home.Path() + "elsewhere").c_str(), path.c_str()), 0);
       },
       {},
       1},
      {"a folder", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, {}, 1},
      {"too long", [&] { testkit::WriteFile(path, std::string(5000, '\n') + "4\n"); }, {}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    THeldLocksRecord record(path);
    EXPECT_EQ(record.Recorded(), c.numbers);
    EXPECT_EQ(record.Problems().size(), c.problems);
  }
  // Writing replaces a link in its place and never writes through it.
  std::filesystem::remove_all(path);
  testkit::WriteFile(home.Path() + "target", "keep");
  ASSERT_EQ(::symlink((home.Path() + "target").c_str(), path.c_str()), 0);
  THeldLocksRecord record(path);
  record.Taken(4);
  EXPECT_EQ(testkit::ReadFile(home.Path() + "target"), "keep");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_EQ(testkit::ReadFile(path), "4\n");
  // Later writes rewrite the file in place, longer and shorter.
  record.Taken(123);
  EXPECT_EQ(testkit::ReadFile(path), "4\n123\n");
  record.Releasing(4);
  EXPECT_EQ(testkit::ReadFile(path), "123\n");
  // A file put in its place is replaced as a whole, the one moved away left as it was.
  ASSERT_EQ(::rename(path.c_str(), (home.Path() + "moved").c_str()), 0);
  ASSERT_EQ(::symlink((home.Path() + "target").c_str(), path.c_str()), 0);
  record.Taken(16);
  EXPECT_EQ(testkit::ReadFile(home.Path() + "target"), "keep");
  EXPECT_EQ(testkit::ReadFile(home.Path() + "moved"), "123\n");
  EXPECT_EQ(testkit::ReadFile(path), "16\n123\n");
  record.Releasing(16);
  record.Releasing(123);
  EXPECT_EQ(testkit::ReadFile(path), "");
  EXPECT_EQ(THeldLocksRecord(path).Recorded(), (std::set<int32_t>{}));
}

// A stop of the module's work ends the wait for a taken lock at the step it comes in:
// the lock is not obtained, the holder's lock untouched. The observer hears of the lock
// taken once, at the first refused attempt.
TEST_F(LockTest, AStopEndsTheWaitForATakenLock) {
  ASSERT_TRUE(dm_->LockResource(4));
  TStopFlag stop;
  TDMHooks hooks;
  hooks.stop = &stop;
  hooks.lock_pause = std::chrono::seconds(60);  // a wait that ignored the stop would hang
  TDM waiter(db_.Settings(), hooks);
  std::vector<std::pair<int32_t, bool>> seen;
  waiter.SetLockObserver([&](int32_t number, bool taken) { seen.emplace_back(number, taken); });
  int pumped = 0;
  std::thread stopper;
  SetPendingMessagesHandler(std::this_thread::get_id(), [&] {
    // The stop comes from another thread as the first pause begins.
    if (++pumped == 1) stopper = std::thread([&] { stop.Set(true); });
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter.LockResource(4));
  const auto waited = std::chrono::steady_clock::now() - start;
  SetPendingMessagesHandler(std::thread::id(), nullptr);
  stopper.join();
  EXPECT_EQ(pumped, 1);
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, bool>>{{4, true}}));
  EXPECT_EQ(LockState(4), "T");
  dm_->UnlockResource(4);
  // Obtained at once: nothing seen taken, then obtained.
  stop.Set(false);
  seen.clear();
  EXPECT_TRUE(waiter.LockResource(4));
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, bool>>{{4, false}}));
  waiter.UnlockResource(4);
}

// The module's transactions wait for a row another transaction keeps locked only as long as
// the lock time-out: 30 s unless the hooks say otherwise, then the statement fails with the
// server's lock time-out error and the module goes on working.
TEST_F(LockTest, ARowLockedElsewhereFailsTheStatementAfterTheLockTimeout) {
  EXPECT_EQ(dm_->QueryValues("SELECT MON$LOCK_TIMEOUT FROM MON$TRANSACTIONS WHERE "
                             "MON$TRANSACTION_ID = CURRENT_TRANSACTION")[0]
                .AsInteger(),
            30);
  dm_->RollbackRetaining();
  auto editor = Second();
  editor->ExecSQL("UPDATE LOCKS SET IS_LOCKED = 'F' WHERE ID = 5");  // kept uncommitted
  TDMHooks hooks;
  hooks.lock_timeout = std::chrono::seconds(1);
  TDM saver(db_.Settings(), hooks);
  EXPECT_EQ(saver
                .QueryValues("SELECT MON$LOCK_TIMEOUT FROM MON$TRANSACTIONS WHERE "
                             "MON$TRANSACTION_ID = CURRENT_TRANSACTION")[0]
                .AsInteger(),
            1);
  try {
    saver.ExecSQL("UPDATE LOCKS SET IS_LOCKED = 'T' WHERE ID = 5");
    ADD_FAILURE() << "the update did not fail";
  } catch (const EDatabaseError& e) {
    // The server reports the row-lock wait that timed out as an update conflict.
    EXPECT_EQ(e.GdsCode(), db_error::kDeadlock) << e.what();
    EXPECT_NE(std::string(e.what()).find("update conflicts with concurrent update"),
              std::string::npos)
        << e.what();
  }
  saver.RollbackRetaining();
  editor->RollbackRetaining();
  saver.ExecSQL("UPDATE LOCKS SET IS_LOCKED = 'T' WHERE ID = 5");
  saver.RollbackRetaining();
}

// A stop of the module's work cancels a statement waiting for a row another transaction
// keeps locked: it fails at once with the server's cancel error, and the module's next calls
// (the rollback, a later statement) work. The stop may come as the statement goes out, before
// the server has it (a single cancel reaching the server first was dropped there), or from
// another thread while it runs.
TEST_F(LockTest, AStopCancelsAStatementWaitingForALockedRow) {
  for (bool same_thread : {true, false}) {
    SCOPED_TRACE(same_thread ? "the stop comes as the statement goes out"
                             : "the stop comes from another thread");
    auto editor = Second();
    editor->ExecSQL("UPDATE LOCKS SET IS_LOCKED = 'F' WHERE ID = 5");  // kept uncommitted
    TStopFlag stop;
    TDMHooks hooks;
    std::thread stopper;
    bool stopping = false;
    hooks.before_statement = [&](std::string_view sql) {
      if (sql.find("IS_LOCKED = 'T' WHERE ID = 5") == std::string_view::npos || stopping) return;
      stopping = true;
      if (same_thread) {
        stop.Set(true);
      } else {
        stopper = std::thread([&] { stop.Set(true); });
      }
    };
    hooks.stop = &stop;
    TDM saver(db_.Settings(), hooks);
    const auto start = std::chrono::steady_clock::now();
    try {
      saver.ExecSQL("UPDATE LOCKS SET IS_LOCKED = 'T' WHERE ID = 5");
      ADD_FAILURE() << "the update did not fail";
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("cancelled"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "the 30 s lock time-out ended the wait, not the stop";
    if (stopper.joinable()) stopper.join();
    saver.RollbackRetaining();
    editor->RollbackRetaining();
    saver.ExecSQL("UPDATE LOCKS SET IS_LOCKED = 'T' WHERE ID = 5");
    saver.CommitRetaining();
    EXPECT_EQ(LockState(5), "T");
    // A stop while nothing runs does not fail the next calls.
    stop.Set(true);
    saver.ExecSQL("UPDATE LOCKS SET IS_LOCKED = 'F' WHERE ID = 5");
    saver.CommitRetaining();
    EXPECT_EQ(LockState(5), "F");
  }
}

// The cancel's repeating belongs to the one statement that ran when the stop came: it ends by
// itself as soon as that statement returns (were it to go on, it would cancel the rollback and
// the lock releases that end the interrupted work), and the module's next statement works.
TEST(StatementCanceller, RepeatsOnlyWhileItsStatementRuns) {
  TTestDatabase db;
  TDM dm(db.Settings());
  ASSERT_TRUE(dm.Connected());
  detail::TStatementCanceller canceller(dm.Session(), std::chrono::milliseconds(1));
  {
    auto statement = dm.Session().BeginStatement("SELECT 1 FROM RDB$DATABASE");
    canceller.CancelRunning();
    EXPECT_FALSE(canceller.WaitUntilRepeatingEnds(std::chrono::milliseconds(0)))
        << "no repeating while the statement runs";
  }
  EXPECT_TRUE(canceller.WaitUntilRepeatingEnds(std::chrono::seconds(30)))
      << "the cancel went on being sent after its statement returned";
  dm.Session().ClearCancel();
  dm.ExecSQL("UPDATE DUMMY SET ID = 1");
  // A stop while no statement runs sends its one cancel and repeats nothing.
  canceller.CancelRunning();
  EXPECT_TRUE(canceller.WaitUntilRepeatingEnds(std::chrono::milliseconds(0)));
}

TEST(CharToBool, IsTrueExactlyForCapitalT) {
  EXPECT_TRUE(CharToBool("T"));
  for (const char* text : {"t", "F", "", "TT", " T", "1"}) EXPECT_FALSE(CharToBool(text)) << text;
  EXPECT_EQ(BoolToChar(true), "T");
  EXPECT_EQ(BoolToChar(false), "F");
  EXPECT_EQ(BoolChars, "FT");
}

// Every way a statement reaches the server passes the statement hook once, and an error
// raised there fails exactly that statement.
TEST(DataModuleStatementHook, SeesEachStatementAndFailsTheOneItRaisesOn) {
  TTestDatabase db;
  std::vector<std::string> seen;
  int fail_at = 0;
  TDMHooks hooks;
  hooks.before_statement = [&](std::string_view sql) {
    seen.emplace_back(sql);
    if (static_cast<int>(seen.size()) == fail_at) throw EDatabaseError("injected failure");
  };
  TDM dm(db.Settings(), hooks);
  ASSERT_TRUE(dm.Connected());
  struct TCase {
    const char* what;
    std::function<void()> run;
    std::string statement;  // what the hook sees (a prefix)
  };
  const std::vector<TCase> cases = {
      {"ExecSQL", [&] { dm.ExecSQL("UPDATE DUMMY SET ID = 1"); }, "UPDATE DUMMY SET ID = 1"},
      {"query", [&] { dm.OpenQuery("SELECT ID FROM DUMMY"); }, "SELECT ID FROM DUMMY"},
      {"query ExecSQL", [&] { dm.CreateQuery("DELETE FROM LOCKS WHERE ID = -1")->ExecSQL(); },
       "DELETE FROM LOCKS WHERE ID = -1"},
      {"generator", [&] { dm.NextGeneratorValue("ARTICLE_ID"); }, "SELECT GEN_ID("},
      {"catalogue check", [&] { dm.GeneratorExists("ARTICLE_ID"); },
       "SELECT * FROM RDB$GENERATORS"},
      {"procedure", [&] { dm.ExecProcedure("SP_LOCK_RESOURCE", {"ARESOURCE_ID"}, {TValue(30)}); },
       "EXECUTE PROCEDURE"},
  };
  dm.ExecProcedure("SP_LOCK_RESOURCE", {"ARESOURCE_ID"}, {TValue(31)});  // parameters cached
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    fail_at = 0;
    c.run();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind(c.statement, 0), 0u) << seen[0];
    seen.clear();
    fail_at = 1;
    try {
      c.run();
      ADD_FAILURE() << "the statement did not fail";
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "injected failure");
    }
  }
  dm.RollbackRetaining();
}

}  // namespace
}  // namespace kevrin
