#include <gtest/gtest.h>

#include "nomenclature/article.h"
#include "nomenclature/article_fixture.h"

namespace kevrin {
namespace {

using testkit::FillArticle;
using testkit::MeasureRow;
using testkit::TArticleDatabase;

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
  a.SetID(-1);
  a.SetActionRequestID(77);
  ASSERT_TRUE(a.Save()) << a.LastError();
  EXPECT_EQ(a.ID(), 1001);
  EXPECT_EQ(db.Rows(kNzokColumns + Id(1001)),
            "1001|1|A06|15|20|6.25|2.5|0|0|1|1|61|F|T|T|0|T|2|F|F|2.35|2.34|0|0|1|3|T|0|F");
  EXPECT_EQ(db.Rows(kHistoryColumns + "ORDER BY ID"),
            "77|1001|<null>|Acidum acetylsalicylicum|<null>|N02BA01|<null>|500 mg|<null>|Актавис|"
            "<null>|1|<null>|A06|<null>|15|<null>|20|<null>|2.5|<null>|T|<null>|2.345|<null>|"
            "2.344|<null>|F|<null>|T|<null>|0|<null>|3|<null>|T");
  EXPECT_EQ(db.Rows("SELECT ID FROM ARTICLE_NZOK_HISTORY WHERE DATE_MODIFIED IS NOT NULL"),
            "1001");
}

}  // namespace
}  // namespace kevrin
