// Fails each statement of an article save's locked section in turn and checks that the
// save reports it, that the database holds what it held before, and that the lock is free.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nomenclature/article.h"
#include "nomenclature/article_fixture.h"

namespace kevrin {
namespace {

using testkit::FillArticle;
using testkit::MeasureRow;
using testkit::TArticleDatabase;

// Counts the statements between the taking and the release of a resource lock and fails
// the Nth of them.
struct TStatementFaults {
  int fail_at = 0;  // 0: fail none
  bool locked = false;
  std::vector<std::string> locked_statements;

  TDMHooks Hooks() {
    TDMHooks hooks = TArticleDatabase::QuickLocks();
    hooks.before_statement = [this](std::string_view sql) {
      if (sql.find("UPDATE LOCKS SET IS_LOCKED = 'F'") != std::string_view::npos) {
        locked = false;
        return;
      }
      if (locked) {
        locked_statements.emplace_back(sql);
        if (static_cast<int>(locked_statements.size()) == fail_at) {
          throw EDatabaseError("injected failure of statement " + std::to_string(fail_at));
        }
      }
      if (sql.find("SP_LOCK_RESOURCE") != std::string_view::npos) locked = true;
    };
    return hooks;
  }
};

struct TScenario {
  const char* name;
  void (*seed)(TArticleDatabase&);
  void (*fill)(TArticle&);
};

// An update that touches every part of the locked section: history, ARTICLE, ARTICLE_NZOK,
// a measure updated, one deleted, one inserted, a recalculation with re-pointed direct
// sales, a new substitute and repaired default measures.
void SeedForUpdate(TArticleDatabase& db) {
  TArticle seed(&db.DM());
  FillArticle(seed, 5, true);
  ASSERT_TRUE(seed.Save()) << seed.LastError();
  db.Exec({"UPDATE MEASURE SET FACTOR = 10 WHERE ID = 53",
           "UPDATE ARTICLE SET SALE_DEFAULT_MEASURE_ID = 52 WHERE ID = 5",
           "INSERT INTO PARCEL (ID, ARTICLE_ID) VALUES (1, 5)",
           "INSERT INTO DELIVERY_ITEM (ID, PARCEL_ID, MEASURE_ID, QUANTITY, QUANTITY_LEFT) VALUES "
           "(1, 1, 53, 30, 10)",
           "INSERT INTO SALE (ID, SALE_TYPE_ID) VALUES (1, 2)",
           "INSERT INTO SALE_ITEM (ID, SALE_ID, PARCEL_ID, MEASURE_ID, QUANTITY) VALUES (1, 1, 1, "
           "53, 4)"});
}

void FillUpdate(TArticle& a) {
  FillArticle(a, 5, true);
  a.SetCheckReason(ncrUpdate);
  a.SetATC_CODE("N02BA11");
  a.MeasureList().RemoveAll();
  a.MeasureList().Append(MeasureRow(51, 10, 1, "оп."));
  a.MeasureList().Append(MeasureRow(53, 12, 20, "табл.", "T"));
  a.MeasureList().Append(MeasureRow(54, 13, 5, "капс."));
  a.Substitudes().Add({0, 9, "Аналгин", true});
}

void SeedForInsert(TArticleDatabase&) {}

void FillInsert(TArticle& a) {
  FillArticle(a, 6, true);
  a.Substitudes().Add({0, 9, "Аналгин", true});
}

TEST(ArticleSaveFaults, EveryFailureUnderTheLockRollsBackAndFreesTheLock) {
  const TScenario scenarios[] = {
      {"update", &SeedForUpdate, &FillUpdate},
      {"insert", &SeedForInsert, &FillInsert},
  };
  for (const TScenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A clean run names the statements of the locked section.
    std::vector<std::string> statements;
    {
      TStatementFaults faults;
      TArticleDatabase db(faults.Hooks());
      s.seed(db);
      TArticle a(&db.DM());
      s.fill(a);
      faults.locked_statements.clear();
      ASSERT_TRUE(a.Save()) << a.LastError();
      statements = faults.locked_statements;
    }
    ASSERT_GT(statements.size(), 10u);
    // The history's statements come first; its failures never fail the save.
    size_t history_end = 0;
    for (size_t i = 0; i < statements.size(); ++i) {
      if (statements[i].find("INSERT INTO ARTICLE_NZOK_HISTORY") != std::string::npos) {
        history_end = i + 1;
      }
    }
    ASSERT_GT(history_end, 0u);

    for (size_t n = 1; n <= statements.size(); ++n) {
      SCOPED_TRACE("statement " + std::to_string(n) + ": " + statements[n - 1]);
      TStatementFaults faults;
      TArticleDatabase db(faults.Hooks());
      s.seed(db);
      const std::string before = db.Snapshot();
      const int history_rows = db.Count("ARTICLE_NZOK_HISTORY");
      TArticle a(&db.DM());
      s.fill(a);
      faults.locked_statements.clear();
      faults.fail_at = static_cast<int>(n);
      const bool saved = a.Save();
      EXPECT_EQ(db.LockState(4), "F");
      if (n <= history_end) {
        EXPECT_TRUE(saved) << a.LastError();
        EXPECT_EQ(db.Count("ARTICLE_NZOK_HISTORY"), history_rows);
        EXPECT_EQ(db.Rows("SELECT ATC_CODE FROM ARTICLE WHERE ID = " + std::to_string(a.ID())),
                  s.fill == &FillUpdate ? "N02BA11" : "N02BA01");
        continue;
      }
      EXPECT_FALSE(saved);
      const bool injected = a.LastError().rfind("injected failure", 0) == 0;
      const bool measure_statement =
          a.LastError().rfind("Грешка при изтриване на мярка от базата данни!", 0) == 0;
      EXPECT_TRUE(injected || measure_statement) << a.LastError();
      EXPECT_EQ(db.Snapshot(), before);
    }
  }
}

// The release commits the save; when it fails, nothing of the save stays and the lock is
// released by the second try.
TEST(ArticleSaveFaults, AFailedReleaseRollsTheSaveBack) {
  int releases = 0;
  TDMHooks hooks = TArticleDatabase::QuickLocks();
  hooks.before_statement = [&](std::string_view sql) {
    if (sql.find("UPDATE LOCKS SET IS_LOCKED = 'F'") != std::string_view::npos && ++releases == 1) {
      throw EDatabaseError("injected failure of the release");
    }
  };
  TArticleDatabase db(hooks);
  const std::string before = db.Snapshot();
  TArticle a(&db.DM());
  FillInsert(a);
  EXPECT_FALSE(a.Save());
  EXPECT_EQ(a.LastError(), "injected failure of the release");
  EXPECT_EQ(releases, 2);
  EXPECT_EQ(db.Snapshot(), before);
  EXPECT_EQ(db.LockState(4), "F");
}

}  // namespace
}  // namespace kevrin
