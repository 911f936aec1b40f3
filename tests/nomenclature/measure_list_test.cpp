/*
 * Exercises the list of measures of an article at three levels: the rules that decide whether the
 * list is acceptable, the cursor that moves over its rows, and the block that carries it through a
 * binary stream. Row and ListOf build the input, and AtomicFlags reads back the marks that
 * CheckMeasureRules leaves in the rows. The cursor is state inside the list, so in the cursor
 * tests a step starts where the previous one stopped.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomenclature/measure_list.h"
#include "protocol/errors.h"

namespace kevrin {
namespace {

// An empty factor means that no quantity was entered, which the rules report differently from a 0.
TMeasureRow Row(int32_t id, int32_t name_id, std::optional<int32_t> factor, std::string name,
                std::string atomic = "F") {
  TMeasureRow r;
  r.ID = id;
  r.ARTICLE_ID = 7;
  r.MEASURE_NAME_ID = name_id;
  r.FACTOR = factor;
  r.IS_ATOMIC = std::move(atomic);
  r.MeasureName = std::move(name);
  return r;
}

// Open comes first so that an empty set of rows still gives an open list. After the appends the
// cursor stands on the last row, hence the First calls in the tests.
TMeasureList ListOf(const std::vector<TMeasureRow>& rows) {
  TMeasureList list;
  list.Open();
  for (const TMeasureRow& r : rows) list.Append(r);
  return list;
}

// Joins the marks in list order, "FFT" for three rows with the last one atomic. It leaves the
// cursor past the end.
std::string AtomicFlags(TMeasureList& list) {
  std::string flags;
  for (list.First(); !list.Eof(); list.Next()) flags += list.Current().IS_ATOMIC;
  return flags;
}

const char* const kNoMeasure =
    "Всяка стока трябва да има най-малко една мярка!\r\nВъведете поне една основна мярка (с "
    "количество=1) за стоката.";
const char* const kNoFactorOne =
    "В списъка от въведени допустими мерки не съществува такава с количество 1. Това е "
    "най-голямата делима мярка за лекарството (напр. Опаковки)";
const char* const kNotDivisible =
    "Въведените от вас количества за мерните единици не се делят целочислено едно на друго! "
    "Напр. не може да има 2 блистера / 15 табл. в опаковка.";

TEST(MeasureRules, TableOfLists) {
  struct TCase {
    const char* what;
    std::vector<TMeasureRow> rows;
    std::optional<std::string> message;
    std::string flags;  // IS_ATOMIC of each row afterwards
    int32_t atomic_factor = 0;
  };
  // The largest factor gets the "T": with 1, 2 and 20 it moves from the pack to the tablet.
  // Divisibility does not depend on the listed order, so 20, 1, 4 passes because 4 divides 20,
  // while 2 does not divide 15. That last failure comes after the marks were rewritten ("FFT"); a
  // row error or a lacking factor 1 leaves them as they came. Repeated names are found by
  // MEASURE_NAME_ID, since "бл." and "блистер" count as one, and the later row is named.
  const std::vector<TCase> cases = {
      {"pack, blister, tablet",
       {Row(1, 10, 1, "оп.", "T"), Row(2, 11, 2, "бл."), Row(3, 12, 20, "табл.")},
       std::nullopt,
       "FFT",
       20},
      {"listed out of order",
       {Row(1, 12, 20, "табл."), Row(2, 10, 1, "оп."), Row(3, 11, 4, "бл.")},
       std::nullopt,
       "TFF",
       20},
      {"one pack only", {Row(1, 10, 1, "оп.")}, std::nullopt, "T", 1},
      {"1/2/15",
       {Row(1, 10, 1, "оп."), Row(2, 11, 2, "бл."), Row(3, 12, 15, "табл.")},
       kNotDivisible,
       "FFT"},
      {"no factor 1", {Row(1, 11, 2, "бл."), Row(2, 12, 4, "табл.")}, kNoFactorOne, "FF"},
      {"empty list", {}, kNoMeasure, ""},
      {"repeated name, second row named",
       {Row(1, 10, 1, "оп."), Row(2, 11, 2, "бл."), Row(3, 11, 10, "блистер")},
       std::string("Мярка блистер се повтаря повече от веднъж в списъка от допустими мерки!"),
       "FFF"},
      {"factor missing",
       {Row(1, 10, 1, "оп."), Row(2, 11, std::nullopt, "бл.", "T")},
       std::string("За мярка бл. не е въведено количество!"),
       "FT"},
      {"factor 0",
       {Row(1, 10, 1, "оп."), Row(2, 11, 0, "бл.")},
       std::string("Количеството в опаковка на мярка бл. е по-малко от 1!"),
       "FF"},
      {"negative factor",
       {Row(1, 10, -2, "оп.", "T")},
       std::string("Количеството в опаковка на мярка оп. е по-малко от 1!"),
       "T"},
      {"repeated factor",
       {Row(1, 10, 1, "оп."), Row(2, 11, 1, "кутия")},
       std::string("Мярка кутия е въведена със количество което съвпада с това на друга мярка!"),
       "FF"},
      {"first failing rule of the earliest row wins",
       {Row(1, 10, 0, "оп."), Row(2, 10, 1, "оп.")},
       std::string("Количеството в опаковка на мярка оп. е по-малко от 1!"),
       "FF"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TMeasureList list = ListOf(c.rows);
    // Compared only when the list passes, where it must have been replaced by the factor of the
    // atomic row.
    int32_t atomic = -1;
    const std::optional<std::string> message = CheckMeasureRules(list, atomic);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(AtomicFlags(list), c.flags);
    if (!c.message) {
      EXPECT_EQ(atomic, c.atomic_factor);
    }
  }
}

TEST(MeasureList, LocateMovesTheCursorOnlyWhenItFinds) {
  // Two rows share the factor 20, so the search must stop at the first, ID 7. Row 6 has no factor,
  // and looking for 0 must not find it.
  TMeasureList list = ListOf({Row(5, 10, 1, "оп."), Row(6, 11, std::nullopt, "бл."),
                              Row(7, 12, 20, "табл.", "T"), Row(8, 13, 20, "x")});
  struct TCase {
    TMeasureField field;
    int32_t value;
    bool found;
    int32_t current_id;
  };
  list.First();
  // The cases share one list and depend on their order: a miss has to leave the cursor where the
  // previous case put it. Finding ID 6 while row 7 is current shows that the search covers earlier
  // rows too.
  for (const TCase& c :
       {TCase{TMeasureField::FACTOR, 20, true, 7}, TCase{TMeasureField::FACTOR, 3, false, 7},
        TCase{TMeasureField::ID, 6, true, 6}, TCase{TMeasureField::MEASURE_NAME_ID, 10, true, 5},
        TCase{TMeasureField::FACTOR, 0, false, 5},
        TCase{TMeasureField::MEASURE_NAME_ID, 99, false, 5},
        TCase{TMeasureField::IS_ATOMIC, 1, false, 5}}) {
    EXPECT_EQ(list.Locate(c.field, c.value), c.found);
    EXPECT_EQ(list.Current().ID, c.current_id);
  }
  EXPECT_TRUE(list.Locate(TMeasureField::IS_ATOMIC, "T"));
  EXPECT_EQ(list.Current().ID, 7);
  // Text is matched with its letter case, and a number field does not match a text, even when the
  // digits agree.
  list.First();
  EXPECT_FALSE(list.Locate(TMeasureField::IS_ATOMIC, "t"));
  EXPECT_FALSE(list.Locate(TMeasureField::ID, "5"));
  EXPECT_EQ(list.Current().ID, 5);
}

TEST(MeasureList, CursorEditCountRemoveAssignAndClose) {
  TMeasureList list;
  EXPECT_FALSE(list.Active());
  EXPECT_EQ(list.Count(), 0);
  list.First();
  EXPECT_TRUE(list.Eof());
  EXPECT_THROW(list.Current(), Exception);

  // Appending to a list that was not opened opens it.
  list.Append(Row(1, 10, 1, "оп."));
  list.Append(Row(2, 11, 2, "бл."));
  EXPECT_TRUE(list.Active());
  EXPECT_EQ(list.Current().ID, 2) << "the appended row is current";
  list.First();
  list.EditCurrent().ARTICLE_ID = 99;
  list.Next();
  list.Next();
  EXPECT_TRUE(list.Eof());
  list.Next();
  EXPECT_TRUE(list.Eof());

  TMeasureList copy;
  copy.Assign(list);
  EXPECT_EQ(copy.Count(), 2);
  // The source stood past its end when it was copied, yet the copy starts on its first row, the
  // one edited to 99.
  EXPECT_EQ(copy.Current().ARTICLE_ID, 99);
  list.RemoveAll();
  EXPECT_TRUE(list.Active());
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(copy.Count(), 2) << "a copy owns its rows";
  copy.Close();
  EXPECT_FALSE(copy.Active());
  EXPECT_EQ(copy.Count(), 0);
}

TEST(MeasureBlock, WritesCountAndSixValuesPerRowAndReadsThemBack) {
  TMeasureList list = ListOf({Row(300, 1, 1, "оп."), Row(301, 2, std::nullopt, "")});
  TMemoryStream stream;
  TQvBinWriter writer(&stream);
  WriteMeasureBlock(list, writer);
  const std::vector<uint8_t> expected = {
      0x02, 0x02,                    // count: 8-bit integer 2
      0x03, 0x2C, 0x01,              // ID 300
      0x02, 0x07,                    // ARTICLE_ID 7
      0x02, 0x01,                    // MEASURE_NAME_ID 1
      0x02, 0x01,                    // FACTOR 1
      0x06, 0x01, 'F',               // IS_ATOMIC
      0x06, 0x03, 0xEE, 0xEF, 0x2E,  // "оп."
      0x03, 0x2D, 0x01,              // ID 301
      0x02, 0x07, 0x02, 0x02,        // ARTICLE_ID, MEASURE_NAME_ID
      0x02, 0x00,                    // a missing FACTOR is written as 0
      0x06, 0x01, 'F',  0x06, 0x00,  // IS_ATOMIC, empty MeasureName
  };
  EXPECT_EQ(stream.Bytes(), expected);

  TMeasureList read;
  // This row must be gone afterwards: reading replaces the contents instead of adding to them.
  read.Append(Row(9, 9, 9, "old"));
  stream.SetPosition(0);
  TQvBinReader reader(&stream);
  ReadMeasureBlock(read, reader);
  ASSERT_EQ(read.Count(), 2);
  read.First();
  EXPECT_EQ(read.Current(), Row(300, 1, 1, "оп."));
  read.Next();
  // The missing factor comes back as 0, so a round trip does not preserve the difference between
  // the two.
  EXPECT_EQ(read.Current(), Row(301, 2, 0, ""));
}

TEST(MeasureBlock, ShortStreamRaisesAndClosedListWritesNoRows) {
  TMemoryStream stream;
  TQvBinWriter writer(&stream);
  TMeasureList closed;
  WriteMeasureBlock(closed, writer);
  EXPECT_TRUE(closed.Active());
  EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{0x02, 0x00}));

  // Announces 1,073,741,824 rows but holds a single value after the count, so the read runs out of
  // data within the first row and must raise.
  TMemoryStream claims_many(std::vector<uint8_t>{0x04, 0x00, 0x00, 0x00, 0x40, 0x02, 0x01});
  TQvBinReader reader(&claims_many);
  TMeasureList list;
  EXPECT_THROW(ReadMeasureBlock(list, reader), EReadError);
}

}  // namespace
}  // namespace kevrin
