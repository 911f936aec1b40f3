/*
 * These tests cover TArticle as a plain object, without a database: it is built with a null data
 * module and nothing here saves. They fix the values after construction and Clear, which setters
 * raise the Modified mark, how price limits follow the base price, how ages are rounded, what
 * Assign copies, and which central notes count as actualization notes. The save tests build on
 * these values, for example on the check reason that starts as an insert.
 */
#include <gtest/gtest.h>

#include "nomenclature/article.h"
#include "nomenclature/producer.h"

namespace kevrin {
namespace {

// The same checks run twice. The first round sees the constructed object, then the end of the body
// changes it and calls Clear, so the second round proves that Clear restores the constructor's
// defaults. A new property with a default belongs in both halves, or a forgotten reset goes
// unnoticed.
TEST(ArticleProperties, DefaultsAfterConstructionAndClear) {
  TArticle a(nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "constructed" : "cleared");
    EXPECT_EQ(a.ID(), -1);
    EXPECT_EQ(a.CheckReason(), ncrInsert);
    EXPECT_EQ(a.AtomicMeasureID(), -1);
    EXPECT_EQ(a.AtomicMeasureFactor(), 0);
    EXPECT_EQ(a.PackMeasureID(), -1);
    EXPECT_TRUE(a.IS_SALABLE());
    EXPECT_EQ(a.GROUP_ID(), 0);
    EXPECT_EQ(a.PRODUCER_ID(), 0);
    EXPECT_EQ(a.SALE_DEFAULT_MEASURE_ID(), -1);
    EXPECT_EQ(a.SHELF_ID(), 1);
    EXPECT_EQ(a.VAT(), 20);
    EXPECT_EQ(a.MIN_RESERVE(), 1);
    EXPECT_EQ(a.MAX_RESERVE(), 1);
    EXPECT_EQ(a.MIN_RESERVE_MEASURE_ID(), -1);
    EXPECT_EQ(a.AUTO_DELIVERY_MEASURE_ID(), -1);
    // The limits are texts with two decimals derived from the base price. The price 5 set below
    // would give "5.50" and "6.40", so Clear has to reset them along with the price.
    EXPECT_EQ(a.DeliveryPriceLimit(), "0.00");
    EXPECT_EQ(a.SalePriceLimit(), "0.00");
    EXPECT_EQ(a.PRESCRIPTION_TYPE_ID(), 1);
    EXPECT_EQ(a.QUANTITY_PER_PACK(), 1);
    EXPECT_EQ(a.MIN_RESERVE_NZOK(), 1);
    EXPECT_EQ(a.MAX_RESERVE_NZOK(), 1);
    EXPECT_EQ(a.MIN_RESERVE_NZOK_MEASURE_ID(), -1);
    EXPECT_EQ(a.NZOK_SHELF_ID(), 1);
    EXPECT_TRUE(a.HAS_STICKER());
    EXPECT_TRUE(a.IS_ACTIVE());
    EXPECT_EQ(a.PRODUCT_GROUP_ID(), 1);
    EXPECT_EQ(a.ANAME(), "");
    EXPECT_FALSE(a.IS_DRUG());
    EXPECT_FALSE(a.Modified());
    EXPECT_FALSE(a.MeasuresModified());
    EXPECT_FALSE(a.HasNzokData());
    EXPECT_FALSE(a.HasSubstitudes());
    EXPECT_FALSE(a.MeasureList().Active());
    EXPECT_EQ(a.LastError(), "");

    // Change everything Clear resets, and what it keeps.
    a.SetID(5);
    a.SetAtomicMeasureID(3);
    a.SetIS_SALABLE(false);
    a.SetSHELF_ID(7);
    a.SetVAT(9);
    a.SetBASE_PRICE(5);
    a.SetHAS_STICKER(false);
    a.SetANAME("x");
    a.SetHasNzokData(true);
    a.SetMeasuresModified(true);
    // The added measure and substitute make sure that Clear empties both lists; otherwise Active
    // and HasSubstitudes would be true in the second round.
    a.MeasureList().Append({1, 5, 10, 1, "T", "оп."});
    a.Substitudes().Add({1, 2, "", false});
    a.SetLastError("old");
    a.SetUpdateMode(true);
    a.SetExtraText1("kept");
    a.Clear();
  }
  EXPECT_TRUE(a.UpdateMode()) << "Clear leaves the non-published state it does not name";
  EXPECT_EQ(a.ExtraText1(), "kept");
}

TEST(ArticleProperties, SettersSetModifiedCapsAndPriceLimits) {
  TArticle a(nullptr);
  a.SetDESCRIPTION("x");
  EXPECT_TRUE(a.Modified());
  a.SetModified(false);
  a.SetAtomicMeasureID(4);
  EXPECT_FALSE(a.Modified()) << "the measure helpers are stored directly";
  // The measures mark works one way: setting it raises Modified, but taking it back leaves
  // Modified as it was.
  a.SetMeasuresModified(false);
  EXPECT_FALSE(a.Modified());
  a.SetMeasuresModified(true);
  EXPECT_TRUE(a.Modified());

  struct TCap {
    double value;
    double stored;
  };
  // The cap works only upwards: 150 is stored as 100, while -5 is kept unchanged.
  for (const TCap& c : {TCap{150, 100}, TCap{100, 100}, TCap{-5, -5}, TCap{99.5, 99.5}}) {
    a.SetMAX_OVERRATE(c.value);
    a.SetDEFAULT_DISCOUNT(c.value);
    EXPECT_EQ(a.MAX_OVERRATE(), c.stored);
    EXPECT_EQ(a.DEFAULT_DISCOUNT(), c.stored);
  }

  struct TLimit {
    double price;
    const char* delivery;
    const char* sale;
  };
  // The markup falls in steps as the price rises, and the whole price takes the rate of its step.
  // At 7 the limits are 7 * 1.10 = 7.70 and 7 * 1.28 = 8.96; at 7.01 they are 7.01 * 1.09 =
  // 7.6409, shown as 7.64, and 7.01 * 1.25 = 8.7625, shown as 8.76. For 0.5 the sale limit 0.665
  // rounds up to 0.67. Zero and negative prices give "0.00".
  for (const TLimit& l :
       {TLimit{5, "5.50", "6.40"}, TLimit{30, "32.70", "37.50"}, TLimit{0, "0.00", "0.00"},
        TLimit{-3, "0.00", "0.00"}, TLimit{1, "1.12", "1.33"}, TLimit{7, "7.70", "8.96"},
        TLimit{0.5, "0.56", "0.67"}, TLimit{40, "42.80", "48.00"}, TLimit{7.01, "7.64", "8.76"}}) {
    SCOPED_TRACE(l.price);
    a.SetModified(false);
    a.SetBASE_PRICE(l.price);
    EXPECT_TRUE(a.Modified());
    EXPECT_EQ(a.BASE_PRICE(), l.price);
    EXPECT_EQ(a.DeliveryPriceLimit(), l.delivery);
    EXPECT_EQ(a.SalePriceLimit(), l.sale);
  }
}

// The value 1.005 is held in binary as slightly less than 1.005, so multiplying by 100 and
// rounding would give 1.00. The function must round the decimal number as written, and negative
// halves go away from zero: -2.345 becomes -2.35.
TEST(ArticleProperties, RoundingOfAgesHalvesAwayFromZero) {
  struct TCase {
    double value;
    double rounded;
  };
  for (const TCase& c : {TCase{2.345, 2.35}, TCase{2.344, 2.34}, TCase{-2.345, -2.35},
                         TCase{1.005, 1.01}, TCase{0, 0}, TCase{99.999, 100}}) {
    EXPECT_EQ(RoundDecimalHalfAway(c.value, 2), c.rounded) << c.value;
  }
}

// The copy takes the error text, the state flags and the measures as well as the properties.
// Substitutes, the action request ID and the central note stay at the target's own values, so a
// caller that needs them must set them again.
TEST(ArticleAssign, CopiesPropertiesStateAndMeasuresButNotSubstitutesOrCentralData) {
  TArticle source(nullptr);
  source.SetID(9);
  source.SetLastError("why");
  source.SetANAME("Aspirin");
  source.SetIS_SALABLE(false);
  source.SetBASE_PRICE(5);
  source.SetNZOK_CODE("A1");
  source.SetMIN_AGE(3);
  source.SetADDITIONAL_INFO("info");
  source.SetUpdateMode(true);
  source.SetHasDeliveries(true);
  source.SetHasNzokData(true);
  source.SetNzokRowExists(true);
  source.SetExtraText2("e2");
  source.SetMeasureNamesOnlyChanged(true);
  source.SetMeasuresModified(true);
  source.MeasureList().Append({1, 9, 10, 1, "T", "оп."});
  source.Substitudes().Add({1, 2, "", false});
  source.SetActionRequestID(44);
  source.SetCentralNote("note");

  TArticle target(nullptr);
  target.Assign(source);
  EXPECT_EQ(target.ID(), 9);
  EXPECT_EQ(target.LastError(), "why");
  EXPECT_EQ(target.ANAME(), "Aspirin");
  EXPECT_FALSE(target.IS_SALABLE());
  EXPECT_EQ(target.SalePriceLimit(), "6.40");
  EXPECT_EQ(target.NZOK_CODE(), "A1");
  EXPECT_EQ(target.MIN_AGE(), 3);
  EXPECT_EQ(target.ADDITIONAL_INFO(), "info");
  EXPECT_TRUE(target.UpdateMode());
  EXPECT_TRUE(target.HasDeliveries());
  EXPECT_TRUE(target.HasNzokData());
  EXPECT_TRUE(target.NzokRowExists());
  EXPECT_EQ(target.ExtraText2(), "e2");
  EXPECT_TRUE(target.MeasureNamesOnlyChanged());
  EXPECT_TRUE(target.MeasuresModified());
  EXPECT_TRUE(target.Modified());
  ASSERT_EQ(target.MeasureList().Count(), 1);
  EXPECT_EQ(target.MeasureList().Current().MeasureName, "оп.");
  EXPECT_FALSE(target.HasSubstitudes());
  EXPECT_EQ(target.ActionRequestID(), 0);
  EXPECT_EQ(target.CentralNote(), "");

  // Assign accepts another nomenclature class at compile time, so the mismatch is found only at
  // run time and raised as an exception.
  TProducer producer(nullptr);
  try {
    target.Assign(producer);
    ADD_FAILURE() << "assigned from another class";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid assign operation on TArticle");
  }
}

// Blanks around the text and letter case do not matter, also for Cyrillic letters, but the rest
// must match in full: a final dot or a doubled inner space makes it an ordinary note. The
// distinction matters because a recognised note makes the save skip the history row.
TEST(ArticleNzokNote, ActualizationNotesOfTheCentralList) {
  struct TCase {
    const char* text;
    bool is_note;
  };
  for (const TCase& c :
       {TCase{"акт. НЗОК - нова стока", true}, TCase{"акт. НЗОК - промяна на стока", true},
        TCase{"  АКТ. нзок - Промяна На Стока\t ", true}, TCase{"акт. НЗОК - нова стока.", false},
        TCase{"акт.  НЗОК - нова стока", false}, TCase{"", false},
        TCase{"промяна на стока", false}}) {
    EXPECT_EQ(TArticle::IsNzokActualizationNote(c.text), c.is_note) << c.text;
  }
}

}  // namespace
}  // namespace kevrin
