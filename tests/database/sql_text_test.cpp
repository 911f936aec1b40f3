/*
 * Checks the text side of the database layer without a connection: rewriting named markers to
 * question marks, quoting literals and identifiers, and converting TValue between numbers, text,
 * dates and timestamps. Inputs and expected results stand side by side in tables or single
 * expectations, and no state passes from one test to the next. The date-time table runs each pair
 * in both directions, so formatting and parsing must undo each other exactly.
 */
#include <gtest/gtest.h>

#include "database/db_value.h"
#include "database/sql_params.h"

namespace kevrin {
namespace {

TEST(NamedParameters, Cases) {
  struct TCase {
    const char* sql;
    const char* parsed;
    std::vector<std::string> markers;
  };
  // The list holds one upper-case entry per question mark, so :Id and :id give ID twice and the
  // nth name belongs to the nth mark. Colons inside quotes or comments, or before a space or a
  // digit, stay as they are.
  const TCase cases[] = {
      {"SELECT * FROM T WHERE ID = :ID", "SELECT * FROM T WHERE ID = ?", {"ID"}},
      {"UPDATE T SET A = :a, B = :B_2 WHERE ID = :Id OR P = :id",
       "UPDATE T SET A = ?, B = ? WHERE ID = ? OR P = ?",
       {"A", "B_2", "ID", "ID"}},
      {"SELECT ':X', \":Y\" FROM T WHERE A=:Z", "SELECT ':X', \":Y\" FROM T WHERE A=?", {"Z"}},
      {"SELECT 'it''s :X' FROM T", "SELECT 'it''s :X' FROM T", {}},
      {"SELECT A -- :X\nFROM T /* :Y */ WHERE B = :B$1",
       "SELECT A -- :X\nFROM T /* :Y */ WHERE B = ?",
       {"B$1"}},
      {"SELECT A FROM T WHERE B = : C OR D = :1", "SELECT A FROM T WHERE B = : C OR D = :1", {}},
      {"VALUES (:A,:B)", "VALUES (?,?)", {"A", "B"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    TParsedSql p = ParseNamedParameters(c.sql);
    EXPECT_EQ(p.sql, c.parsed);
    EXPECT_EQ(p.markers, c.markers);
  }
}

TEST(SqlQuoting, LiteralsAndIdentifiers) {
  EXPECT_EQ(QuoteSqlLiteral("SALE"), "'SALE'");
  // The input is not taken as already escaped, so its two adjacent quotes become four.
  EXPECT_EQ(QuoteSqlLiteral("O'Brien''s"), "'O''Brien''''s'");
  EXPECT_EQ(QuoteSqlIdentifier("n_test"), "\"n_test\"");
  EXPECT_EQ(QuoteSqlIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_TRUE(IsPlainIdentifier("GEN_REPL_ID"));
  EXPECT_TRUE(IsPlainIdentifier("gen$1"));
  for (const char* name : {"", "1ABC", "_A", "A B", "A;B", "A'", "Ж"}) {
    EXPECT_FALSE(IsPlainIdentifier(name)) << name;
  }
  // A plain name stays bare. Other text is quoted, which keeps the parenthesis and the comment
  // dashes inside one identifier.
  EXPECT_EQ(SqlName("GEN_X"), "GEN_X");
  EXPECT_EQ(SqlName("x) FROM T --"), "\"x) FROM T --\"");
}

TEST(Values, Conversions) {
  EXPECT_EQ(TValue().AsInteger(), 0);
  EXPECT_EQ(TValue().AsString(), "");
  EXPECT_EQ(TValue(" 42 ").AsInteger(), 42);
  EXPECT_EQ(TValue(int64_t{5000000000}).AsString(), "5000000000");
  // 5000000000 is beyond a 32-bit integer and must raise, not wrap.
  EXPECT_THROW(TValue(int64_t{5000000000}).AsInteger(), EConvertError);
  EXPECT_THROW(TValue("12x").AsInteger(), EConvertError);
  EXPECT_EQ(TValue(2.5).AsInteger(), 3);
  // TCurrency counts ten-thousandths, so 25000 is 2.5. Halves round away from zero, to 3 and to
  // -3.
  EXPECT_EQ(TValue(TCurrency{25000}).AsInteger(), 3);
  EXPECT_EQ(TValue(TCurrency{-25000}).AsInteger(), -3);
  EXPECT_EQ(TValue(TCurrency{12345}).AsString(), "1.2345");
  EXPECT_EQ(TValue(TCurrency{-10}).AsString(), "-0.001");
  EXPECT_EQ(TValue(TCurrency{120000}).AsString(), "12");
  EXPECT_EQ(TValue("-1.5").AsCurrency(), TCurrency{-15000});
  EXPECT_EQ(TValue("3").AsCurrency(), TCurrency{30000});
  // Text with a fifth decimal is refused, while a double is rounded to four: 1.23456 becomes 12346
  // ten-thousandths.
  EXPECT_THROW(TValue("1.23456").AsCurrency(), EConvertError);
  EXPECT_EQ(TValue(1.23456).AsCurrency(), TCurrency{12346});
  EXPECT_EQ(TValue(7).AsCurrency(), TCurrency{70000});
  EXPECT_EQ(TValue(TCurrency{15000}).AsDouble(), 1.5);
  const TDateTime day = TDateTime::FromFields({2023, 3, 9});
  EXPECT_EQ(TValue::FromDate(day).AsString(), "2023-03-09");
  EXPECT_EQ(TValue("2023-03-09").AsDate(), day);
  const TDateTime t = TDateTime::FromFields({2023, 3, 9, 7, 5, 1, 5});
  EXPECT_EQ(TValue(t).AsString(), "2023-03-09 07:05:01.0005");
  EXPECT_EQ(TValue("2023-03-09 07:05:01.0005").AsTimestamp(), t);
  EXPECT_EQ(TValue(t).AsDate(), day);
  EXPECT_EQ(TValue::FromDate(t).AsDate(), day);
  EXPECT_EQ(TValue::FromDate(t).AsTimestamp(), day);
  EXPECT_EQ(TValue().AsTimestamp(), TDateTime{});
  EXPECT_THROW(TValue("2023-02-30").AsDate(), EConvertError);
  EXPECT_THROW(TValue(5).AsDate(), EConvertError);
  EXPECT_EQ(TValue(TBlobData{"\x01\x02"}).AsBytes(), "\x01\x02");
}

// Date-times as text both ways, before 1899-12-30 and at the database's limits included.
TEST(Values, DateTimesAsText) {
  // The whole part counts days from 1899-12-30 and the fraction is the time of day even below
  // zero: -1.25 is one day back at 06:00.
  const struct {
    double ole;
    const char* text;
  } cases[] = {
      {0, "1899-12-30 00:00:00"},
      {-1.25, "1899-12-29 06:00:00"},
      {-1.75, "1899-12-29 18:00:00"},
      {45000.75, "2023-03-15 18:00:00"},
      {46374.5 + 1234.0 / TDateTime::kTicksPerDay, "2026-12-18 12:00:00.1234"},
      {-693593.0, "0001-01-01 00:00:00"},
      {2958466.0 - 1.0 / TDateTime::kTicksPerDay, "9999-12-31 23:59:59.9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TValue(TDateTime{c.ole}).AsString(), c.text);
    EXPECT_EQ(TValue(c.text).AsTimestamp(), TDateTime{c.ole});
  }
  EXPECT_EQ(TValue::FromDate(TDateTime{-1.25}).AsString(), "1899-12-29");
  // A fraction of a second is read as one: ".5" is half a second.
  EXPECT_EQ(TValue("2023-03-15 18:00:00.5").AsTimestamp().Fields().tick, 5000u);
  EXPECT_EQ(TValue("2023-03-15 18:00:00.05").AsTimestamp().Fields().tick, 500u);
  EXPECT_EQ(TValue("2023-03-15 18:00").AsTimestamp(), TDateTime{45000.75});
  for (const char* text : {"0000-12-31", "10000-01-01", "2023-00-10", "2023-13-01", "2023-01-32",
                           "2023-01-01 24:00", "2023-01-01 10:60", "yesterday"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(TValue(text).AsTimestamp(), EConvertError);
  }
  // 2958466 is the first moment of the year 10000, one tick past the last case above.
  EXPECT_THROW(TValue(TDateTime{2958466.0}).AsString(), EDateTimeError);
}

}  // namespace
}  // namespace kevrin
