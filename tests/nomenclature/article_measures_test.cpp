/*
 * These tests check what saving an article's measure list does to the stored MEASURE rows and to
 * the delivery and sale quantities counted in them. SeedStored writes article 5 with a pack and a
 * tablet, MeasureUpdate builds the changed article in memory, and then CheckNewMeasuresConsistency
 * or Save runs on it. The check tries the change out and must leave the database as it was, while
 * a successful save keeps the new rows and the rescaled quantities. Results are read back as text
 * through Rows, or compared as a whole through Snapshot taken before and after. Each test builds
 * its own TArticleDatabase, so no rows carry over.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "database/transient_error.h"
#include "nomenclature/article.h"
#include "nomenclature/article_fixture.h"

namespace kevrin {
namespace {

using testkit::FillArticle;
using testkit::MeasureRow;
using testkit::TArticleDatabase;

// Rows come back with columns joined by | and rows by a newline, so the order by ID is what makes
// the expected strings stable: "51|5|10|1|F" is measure 51 of article 5, name 10, factor 1, not
// atomic.
const char* const kMeasures =
    "SELECT ID, ARTICLE_ID, MEASURE_NAME_ID, FACTOR, IS_ATOMIC FROM MEASURE ORDER BY ID";
// The fourth column differs by row kind: for DI it is the quantity left, for SI the measure ID.
// "DI|1|60|20" means 60 delivered with 20 left, and "SI|1|8|52" means 8 sold in measure 52.
const char* const kQuantities =
    "SELECT 'DI', ID, QUANTITY, QUANTITY_LEFT FROM DELIVERY_ITEM UNION ALL SELECT 'SI', ID, "
    "QUANTITY, MEASURE_ID FROM SALE_ITEM ORDER BY 1, 2";

// Article 5 stored with a pack (51, factor 1) and a tablet (52, factor `atomic`, atomic),
// with a delivery of `delivered` (`left` of it left) and a direct sale of `sold` tablets
// when `delivered` is positive.
void SeedStored(TArticleDatabase& db, int atomic, int delivered = 0, int left = 0, int sold = 0) {
  // Measure 51 is stored as the sale default, so tests that drop other measures still have a pack
  // to fall back on.
  db.Exec({"INSERT INTO ARTICLE (ID, NAME, SALE_DEFAULT_MEASURE_ID) VALUES (5, 'A', 51)",
           "INSERT INTO MEASURE VALUES (51, 5, 10, 1, 'F')",
           "INSERT INTO MEASURE VALUES (52, 5, 12, " + std::to_string(atomic) + ", 'T')"});
  // With `delivered` at 0 no parcel, delivery or sale is stored, and `left` and `sold` are
  // ignored. Tests that only look at MEASURE rows rely on this, because then nothing refers to
  // measure 52 and it can be rescaled or deleted freely.
  if (delivered > 0) {
    db.Exec({"INSERT INTO PARCEL (ID, ARTICLE_ID) VALUES (1, 5)",
             "INSERT INTO DELIVERY_ITEM (ID, PARCEL_ID, MEASURE_ID, QUANTITY, QUANTITY_LEFT) "
             "VALUES (1, 1, 52, " +
                 std::to_string(delivered) + ", " + std::to_string(left) + ")",
             "INSERT INTO SALE (ID, SALE_TYPE_ID) VALUES (1, 2)",
             "INSERT INTO SALE_ITEM (ID, SALE_ID, PARCEL_ID, MEASURE_ID, QUANTITY) VALUES (1, 1, "
             "1, 52, " +
                 std::to_string(sold) + ")"});
  }
}

// The update of article 5 with a pack and a tablet measure of factor `atomic` (name
// `atomic_name`, ID `atomic_id`).
std::unique_ptr<TArticle> MeasureUpdate(TArticleDatabase& db, int atomic, int atomic_name = 12,
                                        int atomic_id = 52) {
  // The object starts as an insert, and Save skips an insert whose ID is already stored, so the
  // check reason has to be set to ncrUpdate. The modified mark is needed too, since without it
  // Save leaves the stored measures alone.
  auto a = std::make_unique<TArticle>(&db.DM());
  a->SetID(5);
  a->SetANAME("A");
  a->SetCheckReason(ncrUpdate);
  a->MeasureList().Append(MeasureRow(51, 10, 1, "оп."));
  a->MeasureList().Append(MeasureRow(atomic_id, atomic_name, atomic, "табл.", "T"));
  a->SetMeasuresModified(true);
  return a;
}

// Stored quantities are multiplied by sent factor / stored factor. From 10 to 20, 30 delivered, 10
// left and 4 sold become 60, 20 and 8; from 20 to 10 they become 15, 5 and 2. The change from 10
// to 15 is refused because 15 is not a multiple of 10, and 20 to 10 is refused with 15 delivered
// because 7.5 is not a whole quantity.
TEST(ArticleMeasureCheck, AtomicFactorChangesOfAnArticleWithDeliveries) {
  struct TCase {
    int stored;
    int sent;
    int delivered, left, sold;
    bool accepted;
    const char* message;
    // Null for the refused cases. The loop must leave before this is compared, because comparing a
    // std::string with a null pointer is undefined.
    const char* quantities_after_save;  // when accepted
  };
  const TCase cases[] = {
      {10, 20, 30, 10, 4, true, "", "DI|1|60|20\nSI|1|8|52"},
      {20, 10, 30, 10, 4, true, "", "DI|1|15|5\nSI|1|2|52"},
      {10, 10, 30, 10, 4, true, "", "DI|1|30|10\nSI|1|4|52"},
      {10, 15, 30, 10, 4, false,
       "Новото количество в опаковка (15) на атомарната мярка не се дели целочислено на старото "
       "(10)!",
       nullptr},
      {20, 10, 15, 10, 4, false, "CanRecalculateDeliveries Returns False", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " -> " + std::to_string(c.sent));
    TArticleDatabase db;
    SeedStored(db, c.stored, c.delivered, c.left, c.sold);
    const std::string before = db.Snapshot();
    auto a = MeasureUpdate(db, c.sent);
    // A leftover text shows that the check sets the message itself, to an empty string when it
    // accepts the list.
    std::string message = "stale";
    EXPECT_EQ(a->CheckNewMeasuresConsistency(message), c.accepted);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(db.Snapshot(), before) << "the check leaves nothing behind";
    if (!c.accepted) continue;
    ASSERT_TRUE(a->Save()) << a->LastError();
    EXPECT_EQ(db.Rows(kQuantities), c.quantities_after_save);
    EXPECT_EQ(db.Rows(kMeasures), "51|5|10|1|F\n52|5|12|" + std::to_string(c.sent) + "|T");
  }
}

// Nothing is stored for this article, so there are no quantities to rescale and only the list
// itself is judged. The check also corrects the list in the object: the mark is sent on factor 4
// but ends on factor 8, the largest, which turns the flags F, T, F into F, F, T.
TEST(ArticleMeasureCheck, ANewArticleNeedsOnlyTheRules) {
  TArticleDatabase db;
  TArticle a(&db.DM());
  a.MeasureList().Append(MeasureRow(1, 10, 1, "оп."));
  a.MeasureList().Append(MeasureRow(2, 11, 4, "бл.", "T"));
  a.MeasureList().Append(MeasureRow(3, 12, 8, "табл."));
  a.SetMeasuresModified(true);
  std::string message;
  EXPECT_TRUE(a.CheckNewMeasuresConsistency(message));
  EXPECT_EQ(message, "");
  std::string flags;
  for (a.MeasureList().First(); !a.MeasureList().Eof(); a.MeasureList().Next()) {
    flags += a.MeasureList().Current().IS_ATOMIC;
  }
  EXPECT_EQ(flags, "FFT");
  // An article with no measures is refused. Searching with rfind from position 0 tests only the
  // start of the message, so further lines may follow this one.
  TArticle empty(&db.DM());
  EXPECT_FALSE(empty.CheckNewMeasuresConsistency(message));
  EXPECT_EQ(message.rfind("Всяка стока трябва да има най-малко една мярка!\r\n", 0), 0u);
}

// Factor 10 becomes 20, so the quantities double: 30 and 10 of the delivery become 60 and 20, and
// the sales of 4 and 6 become 8 and 12. Sale item 1 belongs to a sale of type 2 and moves to the
// new atomic measure 53; item 2 belongs to a sale of type 1 and is rescaled but stays on measure
// 52.
TEST(ArticleMeasureSave, SaveRecalculatesWithTheRatiosAndRepointsDirectSales) {
  TArticleDatabase db;
  SeedStored(db, 10, 30, 10, 4);
  db.Exec({"INSERT INTO MEASURE VALUES (53, 5, 13, 20, 'F')",
           "INSERT INTO SALE (ID, SALE_TYPE_ID) VALUES (2, 1)",
           "INSERT INTO SALE_ITEM (ID, SALE_ID, PARCEL_ID, MEASURE_ID, QUANTITY) VALUES (2, 2, 1, "
           "52, 6)"});
  // The atomic mark moves to a measure of another name: direct-sale items move with it.
  auto a = MeasureUpdate(db, 20, 13, 53);
  // Measure 52 stays in the list without the atomic mark. If it were left out, the save would have
  // to delete it while sale item 2 still refers to it.
  a->MeasureList().Append(MeasureRow(52, 12, 10, "бл."));
  ASSERT_TRUE(a->Save()) << a->LastError();
  EXPECT_EQ(db.Rows(kMeasures), "51|5|10|1|F\n52|5|12|10|F\n53|5|13|20|T");
  EXPECT_EQ(db.Rows(kQuantities), "DI|1|60|20\nSI|1|8|53\nSI|2|12|52");
}

// Halving 15 delivered tablets gives 7.5, so the recalculation refuses. The save must then undo
// everything it wrote, report its own message rather than the check's, and still release lock 4.
TEST(ArticleMeasureSave, ARefusedRecalculationFailsTheSave) {
  TArticleDatabase db;
  SeedStored(db, 20, 15, 10, 4);
  const std::string before = db.Snapshot();
  auto a = MeasureUpdate(db, 10);
  EXPECT_FALSE(a->Save());
  EXPECT_EQ(a->LastError(),
            "Програмна грешка при преизчисление на количествата за тази стока в доставки, "
            "корекционни фактури, инвентаризационни протоколи, директни продажби или рецепти!");
  EXPECT_EQ(db.Snapshot(), before);
  EXPECT_EQ(db.LockState(4), "F");
}

// A sent measure is matched to a stored one by factor or by name, and the stored ID wins over the
// sent one, so rows that refer to it stay valid. Sent ID 99 with factor 20 updates row 52 although
// the name differs, and sent ID 98 with name 12 updates row 52 although the factor is 40. Only a
// measure that matches neither way, such as 70, is inserted under its own ID, and row 52 is
// deleted.
TEST(ArticleMeasureSave, UpdateKeepsStoredRowsInPlaceDeletesDroppedOnesInsertsNewOnes) {
  struct TCase {
    const char* what;
    std::vector<TMeasureRow> list;
    const char* stored_after;
  };
  const std::vector<TCase> cases = {
      {"same factor, another name and list ID: updated in place",
       {MeasureRow(51, 10, 1, "оп."), MeasureRow(99, 13, 20, "капс.", "T")},
       "51|5|10|1|F\n52|5|13|20|T"},
      {"same name, another factor",
       {MeasureRow(51, 10, 1, "оп."), MeasureRow(98, 12, 40, "табл.", "T")},
       "51|5|10|1|F\n52|5|12|40|T"},
      {"a dropped measure is deleted, a new one inserted",
       {MeasureRow(51, 10, 1, "оп."), MeasureRow(70, 11, 2, "бл.", "T")},
       "51|5|10|1|F\n70|5|11|2|T"},
      {"the atomic mark follows the largest factor",
       {MeasureRow(51, 10, 1, "оп.", "T"), MeasureRow(52, 12, 20, "табл."),
        MeasureRow(71, 11, 2, "бл.")},
       "51|5|10|1|F\n52|5|12|20|T\n71|5|11|2|F"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TArticleDatabase db;
    // No deliveries are seeded, so the step from factor 20 to 40 has nothing to rescale and
    // dropping measure 52 meets no reference.
    SeedStored(db, 20);
    auto a = std::make_unique<TArticle>(&db.DM());
    a->SetID(5);
    a->SetCheckReason(ncrUpdate);
    for (const TMeasureRow& r : c.list) a->MeasureList().Append(r);
    a->SetMeasuresModified(true);
    ASSERT_TRUE(a->Save()) << a->LastError();
    EXPECT_EQ(db.Rows(kMeasures), c.stored_after);
  }
}

TEST(ArticleMeasureSave, ADroppedMeasureInUseFailsTheSaveWithTheDeletionMessage) {
  TArticleDatabase db;
  SeedStored(db, 20, 30, 10, 4);
  // Measure 53 is stored but not in the sent list, and neither its name 11 nor its factor 2
  // matches a sent measure, so the save has to delete it. The delivery item now refers to it,
  // which makes that deletion fail.
  db.Exec({"INSERT INTO MEASURE VALUES (53, 5, 11, 2, 'F')",
           "UPDATE DELIVERY_ITEM SET MEASURE_ID = 53"});
  const std::string before = db.Snapshot();
  auto a = MeasureUpdate(db, 20);
  EXPECT_FALSE(a->Save());
  EXPECT_EQ(a->LastError(),
            "Грешка при изтриване на мярка от базата данни! Имате направени доставки/продажби от "
            "тази стока в мерната единица.");
  EXPECT_EQ(db.Snapshot(), before);
}

TEST(ArticleMeasureSave, UnchangedListsAreNotSaved) {
  TArticleDatabase db;
  SeedStored(db, 20);
  auto a = MeasureUpdate(db, 40);
  // This takes back the mark set by MeasureUpdate. The sent factor 40 is then ignored and the
  // stored 20 stays, though the save itself succeeds.
  a->SetMeasuresModified(false);
  ASSERT_TRUE(a->Save()) << a->LastError();
  EXPECT_EQ(db.Rows(kMeasures), "51|5|10|1|F\n52|5|12|20|T");
}

TEST(ArticleMeasureSave, DefaultMeasuresNamingAMissingMeasureAreRepaired) {
  TArticleDatabase db;
  SeedStored(db, 20);
  // Measure 53 is about to be dropped, and three default columns name it. Those must fall back to
  // pack 51, while the minimum reserve default on 52 survives because 52 stays in the list.
  db.Exec({"INSERT INTO MEASURE VALUES (53, 5, 11, 2, 'F')",
           "UPDATE ARTICLE SET SALE_DEFAULT_MEASURE_ID = 53, MIN_RESERVE_MEASURE_ID = 52, "
           "AUTO_DELIVERY_MEASURE_ID = 53 WHERE ID = 5",
           "INSERT INTO ARTICLE_NZOK (ID, NZOK_CODE, MIN_RESERVE_NZOK_MEASURE_ID) VALUES (5, 'X', "
           "53)"});
  auto a = MeasureUpdate(db, 20);
  // Without this flag the update would delete the ARTICLE_NZOK row, and there would be no repaired
  // default to read.
  a->SetHasNzokData(true);
  a->SetNZOK_CODE("X");
  ASSERT_TRUE(a->Save()) << a->LastError();
  EXPECT_EQ(db.Rows("SELECT SALE_DEFAULT_MEASURE_ID, MIN_RESERVE_MEASURE_ID, "
                    "AUTO_DELIVERY_MEASURE_ID FROM ARTICLE"),
            "51|52|51");
  EXPECT_EQ(db.Rows("SELECT MIN_RESERVE_NZOK_MEASURE_ID FROM ARTICLE_NZOK"), "51");
  // The object never set this value: an update takes the stored defaults into the object, here 53,
  // and the repair afterwards changes only the database.
  EXPECT_EQ(a->SALE_DEFAULT_MEASURE_ID(), 53) << "the repair leaves the object alone";
}

// There are no stored rows to match, so the IDs from the list are inserted as they are. The rows
// in the object must carry the article's ID 7 after the save.
TEST(ArticleMeasureSave, ANewArticleInsertsItsMeasuresWithTheirOwnIds) {
  TArticleDatabase db;
  TArticle a(&db.DM());
  FillArticle(a, 7, false);
  ASSERT_TRUE(a.Save()) << a.LastError();
  EXPECT_EQ(db.Rows(kMeasures), "71|7|10|1|F\n72|7|11|2|F\n73|7|12|20|T");
  for (a.MeasureList().First(); !a.MeasureList().Eof(); a.MeasureList().Next()) {
    EXPECT_EQ(a.MeasureList().Current().ARTICLE_ID, 7);
  }
}

// Stored measures without an atomic mark give no ratio for the stored quantities: the check
// refuses and the save fails rather than guess.
TEST(ArticleMeasureSave, StoredMeasuresWithoutAnAtomicMarkAreNotRecalculated) {
  TArticleDatabase db;
  SeedStored(db, 10, 30, 10, 4);
  // The factor is still stored, but without the mark nothing tells which measure the quantities
  // are counted in. The check answers with the same text as for quantities that do not divide,
  // while the save reports an atomic factor of 0.
  db.Exec({"UPDATE MEASURE SET IS_ATOMIC = 'F'"});
  const std::string before = db.Snapshot();
  auto a = MeasureUpdate(db, 20);
  std::string message;
  EXPECT_FALSE(a->CheckNewMeasuresConsistency(message));
  EXPECT_EQ(message, "CanRecalculateDeliveries Returns False");
  EXPECT_FALSE(a->Save());
  EXPECT_EQ(a->LastError().rfind("Internal error: the atomic factor 0 cannot be recalculated", 0),
            0u)
      << a->LastError();
  EXPECT_EQ(db.Snapshot(), before);
}

// The dry run of the check meets a stored measure that cannot be deleted: the answer is
// false with the save's message and nothing of the dry run stays.
TEST(ArticleMeasureCheck, AFailingDryRunAnswersFalseAndLeavesNothing) {
  TArticleDatabase db;
  SeedStored(db, 20, 30, 10, 4);
  // The delivery item is moved to measure 53, which the sent list leaves out, so the dry run fails
  // at the deletion and not at the quantities.
  db.Exec({"INSERT INTO MEASURE VALUES (53, 5, 11, 2, 'F')",
           "UPDATE DELIVERY_ITEM SET MEASURE_ID = 53"});
  const std::string before = db.Snapshot();
  auto a = MeasureUpdate(db, 20);
  std::string message;
  EXPECT_FALSE(a->CheckNewMeasuresConsistency(message));
  EXPECT_EQ(message,
            "Грешка при изтриване на мярка от базата данни! Имате направени доставки/продажби от "
            "тази стока в мерната единица.");
  EXPECT_EQ(db.Snapshot(), before);
  EXPECT_FALSE(a->UpdateMode()) << "the dry run's update mode is restored";
}

// A stored measure another connection keeps locked says nothing about the new list: the
// check raises the database's error (no answer), the save fails with that error rather than
// the deletion message, and nothing of either stays.
TEST(ArticleMeasureCheck, AMeasureRowHeldElsewhereRaisesInsteadOfAnswering) {
  TDMHooks hooks = TArticleDatabase::QuickLocks();
  hooks.lock_timeout = std::chrono::seconds(1);
  TArticleDatabase db(hooks);
  SeedStored(db, 10);
  const std::string before = db.Snapshot();
  // A second connection has a transaction of its own, so its open update keeps row 51 locked
  // against the save. It writes the factor 1 that is already stored, so only the lock matters and
  // not the value.
  TDM holder(db.Database().Settings());
  holder.ExecSQL("UPDATE MEASURE SET FACTOR = 1 WHERE ID = 51");  // kept uncommitted
  auto a = MeasureUpdate(db, 20);
  std::string message = "stale";
  try {
    a->CheckNewMeasuresConsistency(message);
    ADD_FAILURE() << "the check answered " << message;
  } catch (const EDatabaseError& e) {
    // The error must be recognised as transient, because the conflict comes from the other
    // connection and can be gone at the next try. A false answer would wrongly blame the measure
    // list.
    EXPECT_TRUE(IsTransientDatabaseError(e)) << e.GdsCode();
    EXPECT_NE(std::string(e.what()).find("update conflicts with concurrent update"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(a->UpdateMode()) << "the dry run's update mode is restored";
  EXPECT_FALSE(a->Save());
  EXPECT_NE(a->LastError().find("update conflicts with concurrent update"), std::string::npos)
      << a->LastError();
  holder.Rollback();
  EXPECT_EQ(db.Snapshot(), before);
}

}  // namespace
}  // namespace kevrin
