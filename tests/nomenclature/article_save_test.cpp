/*
 * These tests run Save, CanDelete, Delete and UpdateLockInfo against a test database and compare
 * the stored rows as text. SeedArticle stores an article through Save itself, and UpdateOf builds
 * the same article as an update, so a test changes just the values it is about. A save works under
 * lock 4, takes its barcodes away from other holders, and then either skips the article or writes
 * it with its measures, health-insurance row and history. On failure it rolls back, returns false
 * and leaves the reason in LastError. History rows hold old and new values side by side, with
 * nulls where one side does not exist.
 */
#include <gtest/gtest.h>

#include "nomenclature/article.h"
#include "nomenclature/article_fixture.h"

namespace kevrin {
namespace {

using testkit::FillArticle;
using testkit::MeasureRow;
using testkit::TArticleDatabase;

// The expected strings below depend on this column order, so a column added here changes each of
// them. The text ends at the equals sign and the caller appends the ID.
const std::string kArticleColumns =
    "SELECT ID, GROUP_ID, PRODUCER_ID, SALE_DEFAULT_MEASURE_ID, NAME, CYR_NAME, GENERICA, "
    "ATC_CODE, ACTIVE_QUANTITY, DESCRIPTION, VAT, MAX_OVERRATE, BASE_PRICE, MIN_RESERVE, "
    "MAX_RESERVE, MIN_RESERVE_MEASURE_ID, IS_DRUG, DRUG_TYPE_ID, IS_MINISTRY_PRICE, "
    "IS_INVENTORISED, BARCODE1, BARCODE2, PRINT_BARCODE, SHELF_ID, AUTO_DELIVERY_MEASURE_ID, "
    "IS_SALABLE, DEFAULT_DISCOUNT, WITH_PRESCRIPTION_ONLY, DEFAULT_DIRECT_SALE_PRICE, "
    "DEFAULT_NZOK_SALE_PRICE, IS_MEDICINE, DIRECT_SALE_MAX_PRICE FROM ARTICLE WHERE ID = ";

const std::string kNzokColumns =
    "SELECT ID, PRESCRIPTION_TYPE_ID, NZOK_CODE, NZOK_GROUP, QUANTITY_PER_PACK, MAX_PRICE, "
    "REINBURSEMENT, MAX_PRICE_OLD, REINBURSEMENT_OLD, MIN_RESERVE_NZOK, MAX_RESERVE_NZOK, "
    "MIN_RESERVE_NZOK_MEASURE_ID, IS_FREE, HAS_STICKER, IS_DIVISIBLE, DAY_DOSE_ALLOWED, IS_ACTIVE, "
    "NZOK_SHELF_ID, IS_STANDALONE, IS_CONTROLLED_DOSE, MIN_AGE, MAX_AGE, DEFAULT_DISCOUNT_NZOK, "
    "PRESCRIPTION_PERIOD, PRODUCT_GROUP_ID, MEDICAL_ARTICLE_TYPE_ID, IS_FULLY_PAID, "
    "MAX_PATIENT_PRICE, IS_CONTRACT_DISCOUNTED FROM ARTICLE_NZOK WHERE ID = ";

// The 34 value columns of a history row after ACTION_REQUEST_ID and ARTICLE_ID.
const std::string kHistoryColumns =
    "SELECT ACTION_REQUEST_ID, ARTICLE_ID, GENERICA_OLD, GENERICA_NEW, ATC_CODE_OLD, ATC_CODE_NEW, "
    "ACTIVE_QUANTITY_OLD, ACTIVE_QUANTITY_NEW, PRODUCER_NAME_OLD, PRODUCER_NAME_NEW, "
    "PRESCRIPTION_TYPE_ID_OLD, PRESCRIPTION_TYPE_ID_NEW, NZOK_CODE_OLD, NZOK_CODE_NEW, "
    "NZOK_GROUP_OLD, NZOK_GROUP_NEW, QUANTITY_PER_PACK_OLD, QUANTITY_PER_PACK_NEW, "
    "REINBURSEMENT_OLD, REINBURSEMENT_NEW, IS_DIVISIBLE_OLD, IS_DIVISIBLE_NEW, MIN_AGE_OLD, "
    "MIN_AGE_NEW, MAX_AGE_OLD, MAX_AGE_NEW, IS_FREE_OLD, IS_FREE_NEW, IS_ACTIVE_OLD, "
    "IS_ACTIVE_NEW, PRODUCT_GROUP_ID_OLD, PRODUCT_GROUP_ID_NEW, MEDICAL_ARTICLE_TYPE_ID_OLD, "
    "MEDICAL_ARTICLE_TYPE_ID_NEW, IS_FULLY_PAID_OLD, IS_FULLY_PAID_NEW FROM ARTICLE_NZOK_HISTORY ";

std::string Id(int id) {
  return std::to_string(id);
}

// Substitutes marked as new get generated keys 1001 and 1002 in list order, and the object takes
// over the keys and loses the marks. The one with key 900 is not new, so it is not written. Empty
// texts such as BARCODE2 are stored as null, and the last column, 6.4, is the sale limit for base
// price 5.
TEST(ArticleSave, NewArticleWithoutHealthInsuranceData) {
  TArticleDatabase db;
  TArticle a(&db.DM());
  FillArticle(a, 5, false);
  a.SetBARCODE1("3800001");
  a.SetADDITIONAL_INFO("");
  a.SetSHOW_ADDITIONAL_INFO_IN_SALE_NZOK(true);
  a.Substitudes().Add({0, 7, "Аналгин", true});
  a.Substitudes().Add({900, 8, "Парацетамол", false});
  a.Substitudes().Add({0, 9, "Ибупрофен", true});
  ASSERT_TRUE(a.Save()) << a.LastError();
  EXPECT_FALSE(a.Modified());

  EXPECT_EQ(db.Rows(kArticleColumns + Id(5)),
            "5|1|1|51|Aspirin 5|Аспирин 5|Acidum acetylsalicylicum|N02BA01|500 mg|таблетки|20|"
            "25|5|1|1|51|F|<null>|F|F|3800001|<null>|F|2|51|T|0|F|0|0|T|6.4");
  EXPECT_EQ(db.Count("ARTICLE_NZOK"), 0);
  EXPECT_EQ(db.Count("ARTICLE_NZOK_HISTORY"), 0);
  EXPECT_EQ(db.Rows("SELECT ID, ARTICLE_ID, MEASURE_NAME_ID, FACTOR, IS_ATOMIC FROM MEASURE "
                    "ORDER BY ID"),
            "51|5|10|1|F\n52|5|11|2|F\n53|5|12|20|T");
  EXPECT_EQ(db.Rows("SELECT * FROM ARTICLE_ADDITIONAL_INFO"), "5|<null>|F|T");
  EXPECT_EQ(db.Rows("SELECT ID, ARTICLE_ID, SUBSTITUDE_ARTICLE_ID FROM SUBSTITUDE_ARTICLE ORDER "
                    "BY ID"),
            "1001|5|7\n1002|5|9");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a.Substitudes().Item(i).IsNew);
  EXPECT_EQ(a.Substitudes().Item(0).ID, 1001);
  EXPECT_EQ(a.Substitudes().Item(1).ID, 900);
  EXPECT_EQ(db.LockState(4), "F");
}

TEST(ArticleSave, NewArticleWithHealthInsuranceDataAndAGeneratedKey) {
  TArticleDatabase db;
  TArticle a(&db.DM());
  FillArticle(a, 6, true);
  // The ID is cleared after FillArticle, so the measures keep their IDs from article 6, and the
  // default measure is 61 while the article itself gets the generated key 1001.
  a.SetID(-1);
  a.SetActionRequestID(77);
  ASSERT_TRUE(a.Save()) << a.LastError();
  EXPECT_EQ(a.ID(), 1001);
  // The insurance row holds adjusted values: ages 2.345 and 2.344 are stored as 2.35 and 2.34, and
  // product group 0 as 1. The history row below records the values as sent, 2.345, 2.344 and 0,
  // with nulls on the old side because the article is new.
  EXPECT_EQ(db.Rows(kNzokColumns + Id(1001)),
            "1001|1|A06|15|20|6.25|2.5|0|0|1|1|61|F|T|T|0|T|2|F|F|2.35|2.34|0|0|1|3|T|0|F");
  EXPECT_EQ(db.Rows(kHistoryColumns + "ORDER BY ID"),
            "77|1001|<null>|Acidum acetylsalicylicum|<null>|N02BA01|<null>|500 mg|<null>|Актавис|"
            "<null>|1|<null>|A06|<null>|15|<null>|20|<null>|2.5|<null>|T|<null>|2.345|<null>|"
            "2.344|<null>|F|<null>|T|<null>|0|<null>|3|<null>|T");
  EXPECT_EQ(db.Rows("SELECT ID FROM ARTICLE_NZOK_HISTORY WHERE DATE_MODIFIED IS NOT NULL"), "1001");
}

// Saves article `id` as a new one (with health-insurance data when `nzok`) and commits.
void SeedArticle(TArticleDatabase& db, int id, bool nzok) {
  // The ASSERT in this helper ends only the helper. The calling test is marked as failed but runs
  // on, so later failures in it may just follow from a failed seed.
  TArticle a(&db.DM());
  FillArticle(a, id, nzok);
  ASSERT_TRUE(a.Save()) << a.LastError();
}

// An update of article `id` as the central server sends it.
std::unique_ptr<TArticle> UpdateOf(TArticleDatabase& db, int id, bool nzok) {
  // The values equal those that SeedArticle stored for the same arguments, apart from what the
  // save adjusts when storing. An unchanged update can therefore still differ in the ages and the
  // product group.
  auto a = std::make_unique<TArticle>(&db.DM());
  FillArticle(*a, id, nzok);
  a->SetCheckReason(ncrUpdate);
  return a;
}

// An update of an insured article writes a history row only when a value that the history table
// follows differs from the stored one. Description, name and price are not followed. The last case
// counts as a change because the comparison uses the sent 0 against the stored 1, before 0 is
// turned into 1.
TEST(ArticleSave, UpdateWritesHistoryOnlyWhenAFollowedValueChanges) {
  struct TCase {
    const char* what;
    void (*change)(TArticle&);
    int history_rows;
  };
  for (const TCase& c : {
           TCase{"nothing", [](TArticle&) {}, 0},
           TCase{"description only", [](TArticle& a) { a.SetDESCRIPTION("капки"); }, 0},
           TCase{"name and price",
                 [](TArticle& a) {
                   a.SetANAME("Other");
                   a.SetBASE_PRICE(9);
                 },
                 0},
           TCase{"ATC code", [](TArticle& a) { a.SetATC_CODE("N02BA11"); }, 1},
           TCase{"producer", [](TArticle& a) { a.SetPRODUCER_ID(2); }, 1},
           TCase{"reimbursement", [](TArticle& a) { a.SetREINBURSEMENT(2.25); }, 1},
           TCase{"divisible flag", [](TArticle& a) { a.SetIS_DIVISIBLE(false); }, 1},
           TCase{"product group 0, which is stored as 1",
                 [](TArticle& a) { a.SetPRODUCT_GROUP_ID(0); }, 1},
       }) {
    SCOPED_TRACE(c.what);
    TArticleDatabase db;
    SeedArticle(db, 5, true);
    // The stored ages are rounded; the sent ones must match them to count as unchanged.
    db.Exec({"UPDATE ARTICLE_NZOK SET MIN_AGE = 2.345, MAX_AGE = 2.344 WHERE ID = 5"});
    // Seeding has already written a history row for the new article, so only the difference
    // counts.
    const int before = db.Count("ARTICLE_NZOK_HISTORY");
    auto a = UpdateOf(db, 5, true);
    // FillArticle sends group 0 but 1 is stored, so without this line the case "nothing" would
    // count as a change. It runs before c.change, so that the last case can set 0 again.
    a->SetPRODUCT_GROUP_ID(1);
    c.change(*a);
    ASSERT_TRUE(a->Save()) << a->LastError();
    EXPECT_EQ(db.Count("ARTICLE_NZOK_HISTORY") - before, c.history_rows);
  }
}

TEST(ArticleSave, UpdateOfAtcCodeRecordsOldAndNewValues) {
  TArticleDatabase db;
  SeedArticle(db, 5, true);
  auto a = UpdateOf(db, 5, true);
  a->SetATC_CODE("N02BA11");
  a->SetPRODUCER_ID(2);
  a->SetActionRequestID(31);
  ASSERT_TRUE(a->Save()) << a->LastError();
  // The old side shows what was stored and the new side what was sent, so untouched fields can
  // differ too: 2.35 beside 2.345, and group 1 beside 0. The producer is recorded by name, not by
  // ID.
  EXPECT_EQ(db.Rows(kHistoryColumns + "WHERE ACTION_REQUEST_ID = 31"),
            "31|5|Acidum acetylsalicylicum|Acidum acetylsalicylicum|N02BA01|N02BA11|500 mg|500 mg|"
            "Актавис|Софарма|1|1|A05|A05|15|15|20|20|2.5|2.5|T|T|2.35|2.345|2.34|2.344|F|F|T|T|1|0|"
            "3|3|T|T");
  EXPECT_EQ(db.Rows("SELECT ATC_CODE, PRODUCER_ID FROM ARTICLE WHERE ID = 5"), "N02BA11|2");
}

TEST(ArticleSave, UpdateLeavesTheInsertOnlyColumnsAndTakesTheStoredDefaultMeasures) {
  TArticleDatabase db;
  SeedArticle(db, 5, true);
  // These values differ from those sent below, so a column that the update overwrites by mistake
  // shows up. Measures 52 and 53 are in the sent list, which keeps the changed defaults valid.
  db.Exec(
      {"UPDATE ARTICLE SET MAX_OVERRATE = 11, MIN_RESERVE = 3, MAX_RESERVE = 9, SHELF_ID = "
       "1, DEFAULT_DISCOUNT = 4, IS_INVENTORISED = 'T', DEFAULT_DIRECT_SALE_PRICE = 1.5, "
       "DEFAULT_NZOK_SALE_PRICE = 2.5, SALE_DEFAULT_MEASURE_ID = 52, "
       "AUTO_DELIVERY_MEASURE_ID = 53, MIN_RESERVE_MEASURE_ID = 52 WHERE ID = 5",
       "UPDATE ARTICLE_NZOK SET MIN_RESERVE_NZOK = 4, MAX_RESERVE_NZOK = 8, "
       "MIN_RESERVE_NZOK_MEASURE_ID = 53, NZOK_SHELF_ID = 1, DEFAULT_DISCOUNT_NZOK = 7 WHERE "
       "ID = 5"});
  auto a = UpdateOf(db, 5, true);
  a->SetMAX_OVERRATE(50);
  a->SetMIN_RESERVE(30);
  a->SetMAX_RESERVE(90);
  a->SetDEFAULT_DISCOUNT(40);
  a->SetIS_INVENTORISED(false);
  a->SetMIN_RESERVE_NZOK(40);
  a->SetDEFAULT_DISCOUNT_NZOK(70);
  ASSERT_TRUE(a->Save()) << a->LastError();
  EXPECT_EQ(db.Rows("SELECT MAX_OVERRATE, MIN_RESERVE, MAX_RESERVE, SHELF_ID, DEFAULT_DISCOUNT, "
                    "IS_INVENTORISED, DEFAULT_DIRECT_SALE_PRICE, DEFAULT_NZOK_SALE_PRICE, "
                    "SALE_DEFAULT_MEASURE_ID, AUTO_DELIVERY_MEASURE_ID, MIN_RESERVE_MEASURE_ID "
                    "FROM ARTICLE WHERE ID = 5"),
            "11|3|9|1|4|T|1.5|2.5|52|53|52");
  EXPECT_EQ(db.Rows("SELECT MIN_RESERVE_NZOK, MAX_RESERVE_NZOK, MIN_RESERVE_NZOK_MEASURE_ID, "
                    "NZOK_SHELF_ID, DEFAULT_DISCOUNT_NZOK FROM ARTICLE_NZOK WHERE ID = 5"),
            "4|8|53|1|7");
  // The object was filled with other defaults and must take over the stored ones during the save,
  // so that it agrees with the database afterwards.
  EXPECT_EQ(a->SALE_DEFAULT_MEASURE_ID(), 52);
  EXPECT_EQ(a->AUTO_DELIVERY_MEASURE_ID(), 53);
  EXPECT_EQ(a->MIN_RESERVE_MEASURE_ID(), 52);
  EXPECT_EQ(a->MIN_RESERVE_NZOK_MEASURE_ID(), 53);
}

TEST(ArticleSave, LosingHealthInsuranceDataDeletesTheRowAndRecordsTheStoredValues) {
  TArticleDatabase db;
  SeedArticle(db, 5, true);
  auto a = UpdateOf(db, 5, false);
  // An empty text is recorded as null on the new side. The other article-level values, such as
  // N02BA01 and the producer name, remain on both sides, while the insurance values become null
  // because their row is deleted.
  a->SetGENERICA("");
  a->SetActionRequestID(40);
  ASSERT_TRUE(a->Save()) << a->LastError();
  EXPECT_EQ(db.Count("ARTICLE_NZOK"), 0);
  EXPECT_EQ(db.Rows(kHistoryColumns + "WHERE ACTION_REQUEST_ID = 40"),
            "40|5|Acidum acetylsalicylicum|<null>|N02BA01|N02BA01|500 mg|500 mg|Актавис|Актавис|1|"
            "<null>|A05|<null>|15|<null>|20|<null>|2.5|<null>|T|<null>|2.35|<null>|2.34|<null>|F|"
            "<null>|T|<null>|1|<null>|3|<null>|T|<null>");
}

// A stored article without a producer (PRODUCER_ID 0, as the save itself stores an unknown
// producer) and without health-insurance row still has its article-level values recorded.
TEST(ArticleSave, HistoryOfAnArticleWithoutProducerOrHealthInsuranceRow) {
  TArticleDatabase db;
  TArticle seed(&db.DM());
  FillArticle(seed, 5, false);
  // Producer 99 does not exist, so the save stores 0 instead of failing.
  seed.SetPRODUCER_ID(99);
  ASSERT_TRUE(seed.Save()) << seed.LastError();
  EXPECT_EQ(db.Rows("SELECT PRODUCER_ID FROM ARTICLE WHERE ID = 5"), "0");

  // The update brings insurance data for the first time, so the save has to insert the
  // ARTICLE_NZOK row. The history must be written although the old side finds neither that row nor
  // a producer: these old values are null, while the old ATC code and active quantity are still
  // read from the article.
  auto a = UpdateOf(db, 5, true);
  a->SetActionRequestID(41);
  ASSERT_TRUE(a->Save()) << a->LastError();
  EXPECT_EQ(db.Rows(kHistoryColumns + "WHERE ACTION_REQUEST_ID = 41"),
            "41|5|Acidum acetylsalicylicum|Acidum acetylsalicylicum|N02BA01|N02BA01|500 mg|500 mg|"
            "<null>|Актавис|<null>|1|<null>|A05|<null>|15|<null>|20|<null>|2.5|<null>|T|<null>|"
            "2.345|<null>|2.344|<null>|F|<null>|T|<null>|0|<null>|3|<null>|T");
  EXPECT_EQ(db.Count("ARTICLE_NZOK", "ID = 5"), 1);
}

TEST(ArticleSave, ArticlesWithoutHealthInsuranceDataNeverGetHistory) {
  TArticleDatabase db;
  SeedArticle(db, 5, false);
  auto a = UpdateOf(db, 5, false);
  // The ATC code is a followed value, but with insurance data neither stored nor sent, the change
  // is not recorded.
  a->SetATC_CODE("X");
  ASSERT_TRUE(a->Save()) << a->LastError();
  EXPECT_EQ(db.Count("ARTICLE_NZOK_HISTORY"), 0);
}

// A recognised note suppresses only the history row; the insurance row is written in all four
// cases. The last note begins like the others but is not one of the two known phrases, so its
// history is kept.
TEST(ArticleSave, CentralActualizationNoteSuppressesHistory) {
  struct TCase {
    const char* note;
    int history_rows;
  };
  for (const TCase& c :
       {TCase{"  акт. нзок - ПРОМЯНА на стока \t", 0}, TCase{"акт. НЗОК - нова стока", 0},
        TCase{"", 1}, TCase{"акт. НЗОК - друго", 1}}) {
    SCOPED_TRACE(c.note);
    TArticleDatabase db;
    TArticle a(&db.DM());
    FillArticle(a, 5, true);
    a.SetCentralNote(c.note);
    ASSERT_TRUE(a.Save()) << a.LastError();
    EXPECT_EQ(db.Count("ARTICLE_NZOK_HISTORY"), c.history_rows);
    EXPECT_EQ(db.Count("ARTICLE_NZOK"), 1);
  }
}

// The drug flag is stored only for drug types 1 and 2 here: type 3 gives F and a null type, and so
// does a false flag with type 1. Unknown references are replaced rather than refused, so producer
// 77 becomes 0, and shelves 9 and 0 become 1.
TEST(ArticleSave, DrugTypeProducerAndShelfRules) {
  struct TCase {
    bool is_drug;
    int drug_type;
    int producer;
    int shelf;
    int nzok_shelf;
    const char* article;  // IS_DRUG, DRUG_TYPE_ID, PRODUCER_ID, SHELF_ID
    const char* nzok_shelf_stored;
  };
  for (const TCase& c :
       {TCase{true, 3, 1, 2, 2, "F|<null>|1|2", "2"}, TCase{true, 2, 2, 1, 1, "T|2|2|1", "1"},
        TCase{true, 1, 77, 9, 9, "T|1|0|1", "1"}, TCase{false, 1, 0, 0, 2, "F|<null>|0|1", "2"}}) {
    SCOPED_TRACE(c.article);
    TArticleDatabase db;
    TArticle a(&db.DM());
    FillArticle(a, 5, true);
    a.SetIS_DRUG(c.is_drug);
    a.SetDRUG_TYPE_ID(c.drug_type);
    a.SetPRODUCER_ID(c.producer);
    a.SetSHELF_ID(c.shelf);
    a.SetNZOK_SHELF_ID(c.nzok_shelf);
    ASSERT_TRUE(a.Save()) << a.LastError();
    EXPECT_EQ(db.Rows("SELECT IS_DRUG, DRUG_TYPE_ID, PRODUCER_ID, SHELF_ID FROM ARTICLE"),
              c.article);
    EXPECT_EQ(db.Rows("SELECT NZOK_SHELF_ID FROM ARTICLE_NZOK"), c.nzok_shelf_stored);
  }
}

TEST(ArticleSave, SkipsUpdatesOfUnknownAndInsertsOfExistingArticles) {
  TArticleDatabase db;
  SeedArticle(db, 5, false);
  db.Exec({"UPDATE ARTICLE SET BARCODE2 = '777' WHERE ID = 5"});
  const std::string before = db.Snapshot();

  // Save returns true although article 6 is not stored and nothing is written for it, so a true
  // result does not prove that the article exists. The barcode it carries is still taken from
  // article 5.
  auto unknown = UpdateOf(db, 6, true);
  unknown->SetBARCODE1("777");
  EXPECT_TRUE(unknown->Save());
  EXPECT_EQ(db.Count("ARTICLE", "ID = 6"), 0);
  EXPECT_EQ(db.Rows("SELECT BARCODE2 FROM ARTICLE WHERE ID = 5"), "<null>")
      << "the barcode step runs before the skip";

  // The barcode is put back so that the database equals the first snapshot again. FillArticle sets
  // no barcode here, so the skipped insert must leave the whole database unchanged, including the
  // old name.
  db.Exec({"UPDATE ARTICLE SET BARCODE2 = '777' WHERE ID = 5"});
  TArticle existing(&db.DM());
  FillArticle(existing, 5, true);
  existing.SetANAME("changed");
  EXPECT_TRUE(existing.Save());
  EXPECT_EQ(db.Snapshot(), before);
  EXPECT_EQ(db.LockState(4), "F");
}

// The save looks for other holders in both barcode columns and clears one holder per column. Code
// 111 is found in BARCODE2 of article 5 and cleared there. Code 222 is in BARCODE1 of articles 6
// and 7, but only article 6 loses it, and 7 keeps it beside the new article 8.
TEST(ArticleSave, BarcodesAreTakenFromTheFirstOtherHolderPerColumn) {
  TArticleDatabase db;
  SeedArticle(db, 5, false);
  SeedArticle(db, 6, false);
  SeedArticle(db, 7, false);
  db.Exec({"UPDATE ARTICLE SET BARCODE2 = '111' WHERE ID = 5",
           "UPDATE ARTICLE SET BARCODE1 = '222' WHERE ID IN (6, 7)"});
  TArticle a(&db.DM());
  FillArticle(a, 8, false);
  a.SetBARCODE1("111");
  a.SetBARCODE2("222");
  ASSERT_TRUE(a.Save()) << a.LastError();
  EXPECT_EQ(db.Rows("SELECT ID, BARCODE1, BARCODE2 FROM ARTICLE ORDER BY ID"),
            "5|<null>|<null>\n6|<null>|<null>\n7|222|<null>\n8|111|222");
}

// The article being updated holds the code itself, so the search for holders can meet its own row.
// Whatever that step does, 555 must be stored at the end.
TEST(ArticleSave, AnUpdateWritesItsOwnClearedBarcodeAgain) {
  TArticleDatabase db;
  TArticle seed(&db.DM());
  FillArticle(seed, 5, false);
  seed.SetBARCODE1("555");
  ASSERT_TRUE(seed.Save());
  auto a = UpdateOf(db, 5, false);
  a->SetBARCODE1("555");
  ASSERT_TRUE(a->Save()) << a->LastError();
  EXPECT_EQ(db.Rows("SELECT BARCODE1 FROM ARTICLE WHERE ID = 5"), "555");
}

TEST(ArticleSave, ABusyLockWritesNothingReleasesNothingAndSaysWhy) {
  TArticleDatabase db;
  // The second connection stands for another client that holds the article lock. The failed save
  // must not release a lock it never got, so the state stays T until the holder unlocks it.
  TDM holder(db.Database().Settings());
  ASSERT_TRUE(holder.LockResource(4));
  TArticle a(&db.DM());
  FillArticle(a, 5, true);
  EXPECT_FALSE(a.Save());
  EXPECT_EQ(a.LastError(), kArticleLockBusyMessage);
  EXPECT_EQ(db.Count("ARTICLE"), 0);
  EXPECT_EQ(db.Count("MEASURE"), 0);
  EXPECT_EQ(db.LockState(4), "T") << "the holder's lock stays";
  holder.UnlockResource(4);
  EXPECT_EQ(db.LockState(4), "F");
  // The same object saves once the lock is free, so a refused attempt leaves it usable without
  // filling it again.
  EXPECT_TRUE(a.Save()) << a.LastError();
  EXPECT_EQ(db.Count("ARTICLE"), 1);
}

TEST(ArticleSave, AFailureUnderTheLockRollsEverythingBackWithTheMessage) {
  TArticleDatabase db;
  SeedArticle(db, 5, false);
  const std::string before = db.Snapshot();
  TArticle a(&db.DM());
  FillArticle(a, 6, true);
  a.MeasureList().First();
  // The list's first measure is given an ID that is already stored, so the insert breaks the
  // primary key while the save is under way. The unchanged snapshot proves that no part of article
  // 6 stays behind.
  a.MeasureList().EditCurrent().ID = 51;  // taken by article 5
  EXPECT_FALSE(a.Save());
  EXPECT_NE(a.LastError().find("PK_MEASURE"), std::string::npos) << a.LastError();
  EXPECT_EQ(db.Snapshot(), before);
  EXPECT_EQ(db.LockState(4), "F");
  // The mark stays set after a failure, so the object still counts as unsaved and can be tried
  // again.
  EXPECT_TRUE(a.Modified());
}

// A save that fails before the article lock is taken leaves its reason in LastError, where
// the sync's log finds it.
TEST(ArticleSave, ABrokenDataModuleFailsBeforeTheLockWithItsReason) {
  // With no data module, the save fails before it can reach any database. It must still return
  // false instead of letting the exception out, and must replace the earlier error text with one
  // that names article 7.
  TArticle a(nullptr);
  a.SetID(7);
  a.SetLastError("earlier");
  EXPECT_FALSE(a.Save());
  EXPECT_EQ(a.LastError(),
            "Записът на стока 7 е прекъснат преди заключването: TNomenklatureObject.FDM not "
            "assigned! Check constructor parameters!");
}

// Deletion is refused as soon as a parcel or a delivery order item refers to this article. The
// last case stores a parcel of article 6, which must not block article 5.
TEST(ArticleCanDelete, FalseWhileAParcelOrADeliveryOrderNamesTheArticle) {
  struct TCase {
    const char* what;
    std::vector<std::string> seed;
    bool can_delete;
  };
  for (const TCase& c :
       {TCase{"nothing", {}, true},
        TCase{"parcel", {"INSERT INTO PARCEL (ID, ARTICLE_ID) VALUES (1, 5)"}, false},
        TCase{"delivery order item",
              {"INSERT INTO DELIVERY_ORDER_ITEM (ID, ARTICLE_ID) VALUES (1, 5)"},
              false},
        TCase{"another article's parcel",
              {"INSERT INTO PARCEL (ID, ARTICLE_ID) VALUES (1, 6)"},
              true}}) {
    SCOPED_TRACE(c.what);
    TArticleDatabase db;
    SeedArticle(db, 5, false);
    db.Exec(c.seed);
    // The article to test is passed as an argument, so the object needs no ID of its own.
    TArticle a(&db.DM());
    EXPECT_EQ(a.CanDelete(5), c.can_delete);
  }
}

// Deleting an insured article removes its insurance row and measures and leaves a history row
// whose new side is null throughout. The request ID in it comes from the object, the article from
// the argument. The old ages are the stored 2.35 and 2.34. Article 6 has no insurance row, so its
// deletion adds no history.
TEST(ArticleDelete, RemovesTheArticleAndRecordsTheDeletion) {
  TArticleDatabase db;
  SeedArticle(db, 5, true);
  SeedArticle(db, 6, false);
  const int history = db.Count("ARTICLE_NZOK_HISTORY");
  TArticle a(&db.DM());
  a.SetActionRequestID(12);
  EXPECT_TRUE(a.Delete(db.DM(), 5));
  EXPECT_EQ(db.Count("ARTICLE", "ID = 5"), 0);
  EXPECT_EQ(db.Count("ARTICLE_NZOK"), 0);
  EXPECT_EQ(db.Count("MEASURE", "ARTICLE_ID = 5"), 0);
  EXPECT_EQ(db.Count("ARTICLE_NZOK_HISTORY") - history, 1);
  EXPECT_EQ(db.Rows(kHistoryColumns + "WHERE ACTION_REQUEST_ID = 12"),
            "12|5|Acidum acetylsalicylicum|<null>|N02BA01|<null>|500 mg|<null>|Актавис|<null>|1|"
            "<null>|A05|<null>|15|<null>|20|<null>|2.5|<null>|T|<null>|2.35|<null>|2.34|<null>|F|"
            "<null>|T|<null>|1|<null>|3|<null>|T|<null>");
  EXPECT_TRUE(a.Delete(db.DM(), 6));
  EXPECT_EQ(db.Count("ARTICLE_NZOK_HISTORY") - history, 1) << "no health-insurance row";
}

TEST(ArticleDelete, ARefusalLeavesNoHistoryRow) {
  TArticleDatabase db;
  SeedArticle(db, 5, true);
  // The parcel makes the deletion fail. Comparing the whole database also catches a history row
  // that was written before the refusal.
  db.Exec({"INSERT INTO PARCEL (ID, ARTICLE_ID) VALUES (1, 5)"});
  const std::string before = db.Snapshot();
  TArticle a(&db.DM());
  EXPECT_FALSE(a.Delete(db.DM(), 5));
  EXPECT_EQ(db.Snapshot(), before);
}

// The second call changes the row of article 12 instead of adding another, so there is one row per
// article with the latest state. An empty reason is stored as null.
TEST(ArticleLockInfo, RecordsCentralLocksAndUnlocks) {
  TArticleDatabase db;
  TArticle::UpdateLockInfo(db.DM(), 12, "", true);
  EXPECT_EQ(db.Rows("SELECT ARTICLE_ID, IS_CENTRAL_LOCKED, LOCK_REASON FROM ARTICLE_LOCK_INFO"),
            "12|T|<null>");
  TArticle::UpdateLockInfo(db.DM(), 12, "проверка", false);
  EXPECT_EQ(db.Rows("SELECT ARTICLE_ID, IS_CENTRAL_LOCKED, LOCK_REASON FROM ARTICLE_LOCK_INFO"),
            "12|F|проверка");
  // Rolling back removes the effect of both calls, so a caller that wants the record kept has to
  // commit it.
  db.DM().RollbackRetaining();
  EXPECT_EQ(db.Count("ARTICLE_LOCK_INFO"), 0) << "nothing is committed";
}

TEST(ArticleSave, WithoutAHistoryTableSavesAndDeletesStillWork) {
  TArticleDatabase db;
  // Both the insert and the ATC code change would normally write history, and so would the
  // deletion. With the table gone they must skip that step and still finish.
  db.Exec({"DROP TABLE ARTICLE_NZOK_HISTORY"});
  TArticle a(&db.DM());
  FillArticle(a, 5, true);
  ASSERT_TRUE(a.Save()) << a.LastError();
  auto update = UpdateOf(db, 5, true);
  update->SetATC_CODE("X");
  ASSERT_TRUE(update->Save()) << update->LastError();
  EXPECT_EQ(db.Rows("SELECT ATC_CODE FROM ARTICLE"), "X");
  EXPECT_TRUE(a.Delete(db.DM(), 5));
  EXPECT_EQ(db.Count("ARTICLE"), 0);
}

TEST(ArticleSave, EmptyBarcodesCauseNoQuery) {
  std::vector<std::string> statements;
  TDMHooks hooks = TArticleDatabase::QuickLocks();
  // The hook keeps a reference to `statements`, so the vector is declared before the database and
  // outlives it. The text is copied because a string_view does not own its characters.
  hooks.before_statement = [&](std::string_view sql) { statements.emplace_back(sql); };
  TArticleDatabase db(hooks);
  TArticle a(&db.DM());
  FillArticle(a, 5, false);
  // Drops what was recorded while the database was set up, leaving only the statements of the
  // save.
  statements.clear();
  ASSERT_TRUE(a.Save()) << a.LastError();
  for (const std::string& sql : statements) {
    EXPECT_EQ(sql.find("WHERE BARCODE"), std::string::npos) << sql;
  }
  a.SetBARCODE2("9");
  // The first save stored the article, so saving it again as an insert would be skipped; as an
  // update it goes through.
  a.SetCheckReason(ncrUpdate);
  statements.clear();
  ASSERT_TRUE(a.Save()) << a.LastError();
  // Only BARCODE2 is set, and nobody holds it: two queries, no update.
  ASSERT_GE(statements.size(), 3u);
  // The code set as BARCODE2 is looked up in its own column first and then in BARCODE1, because
  // another article may hold it in either.
  EXPECT_EQ(statements[0], "SELECT ID FROM ARTICLE WHERE BARCODE2 = :BARCODE_DATA;");
  EXPECT_EQ(statements[1], "SELECT ID FROM ARTICLE WHERE BARCODE1 = :BARCODE_DATA;");
  // The check whether the article exists comes after the barcode queries, which is why an update
  // that is skipped can still take a barcode from another article.
  EXPECT_EQ(statements[2], "SELECT ID FROM ARTICLE WHERE ID = 5");
}

}  // namespace
}  // namespace kevrin
