/*
 * Runs the query layer against a real Firebird database: values go in through named parameters and
 * come back through field accessors or QueryValues, often cross-checked by the server's own CAST
 * to text. The fixture creates a SAMPLE table with one column per value type, commits it and
 * leaves a transaction open, so a test can insert and read at once without committing. Later tests
 * cover repeated parameter names, buffered rows, refused statements, type conversion and scaled
 * numerics. The plan test goes below that layer and prepares statements directly on the session's
 * database and transaction.
 */
#include <gtest/gtest.h>

#include "database/data_module.h"
#include "database/db_session.h"
#include "database/fb_api.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using testkit::TTestDatabase;

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dm_ = std::make_unique<TDM>(db_.Settings());
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with an unconnected module.
    ASSERT_TRUE(dm_->Connected()) << dm_->ConnectionError().value_or("");
    dm_->ExecSQL(
        "CREATE TABLE SAMPLE (ID INTEGER NOT NULL PRIMARY KEY, I INTEGER, B BIGINT, "
        "D DOUBLE PRECISION, C NUMERIC(18,4), M NUMERIC(15,2), S VARCHAR(100), CH CHAR(5), "
        "DT DATE, TS TIMESTAMP, TB BLOB SUB_TYPE 1, BB BLOB SUB_TYPE 0)");
    // Firebird makes a new table usable for data only once its DDL is committed, and the commit
    // ends the transaction, hence the explicit start of the next one.
    dm_->Commit();
    dm_->StartTransaction();
  }
  // Declared before dm_, so it is destroyed after it: the connection closes before the test
  // database goes away.
  TTestDatabase db_;
  std::unique_ptr<TDM> dm_;
};

TEST_F(QueryTest, NamedParametersOfEveryTypeRoundTrip) {
  std::string long_text;
  // Each letter takes two bytes in UTF-8 and one in Windows-1251. The text is thus 70000 or 35000
  // bytes long, beyond an unsigned or a signed 16-bit length respectively, so a blob cut at such a
  // limit would show up.
  for (int i = 0; i < 35000; ++i) long_text += "ж";
  const TDateTime day = TDateTime::FromFields({2024, 2, 29});
  // The last field counts ten-thousandths of a second, the finest step a Firebird TIMESTAMP
  // stores: 1234 means .1234 s.
  const TDateTime moment = TDateTime::FromFields({1999, 12, 31, 23, 59, 58, 1234});
  // The explicit length is needed because the first byte is zero, where a plain C string would
  // end.
  std::string binary("\x00\x01\xFF\xC0 binary", 10);
  auto q = dm_->CreateQuery(
      "INSERT INTO SAMPLE (ID, I, B, D, C, M, S, CH, DT, TS, TB, BB) VALUES "
      "(:ID, :I, :B, :D, :C, :M, :S, :CH, :DT, :TS, :TB, :BB)");
  // The lower-case name must find the placeholder :ID, because parameter names are matched without
  // regard to case.
  q->ParamByName("id").SetInteger(1);
  q->ParamByName("I").SetInteger(-2147483647 - 1);
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would come back
  // as 9007199254740992.
  q->ParamByName("B").SetInt64(9007199254740993LL);
  q->ParamByName("D").SetDouble(3.25);
  // TCurrency counts ten-thousandths, so this is -12345.6789 and needs all four decimals of column
  // C. The 12345600 below is 1234.56 and fits the two decimals of M.
  q->ParamByName("C").SetCurrency(TCurrency{-123456789});
  q->ParamByName("M").SetCurrency(TCurrency{12345600});
  q->ParamByName("S").SetString("Аспирин 'таблетки' €");
  q->ParamByName("CH").SetString("ёЁ");
  q->ParamByName("DT").SetDate(day);
  q->ParamByName("TS").SetTimestamp(moment);
  q->ParamByName("TB").SetString(long_text);
  q->ParamByName("BB").SetBlob(binary);
  q->ExecSQL();
  EXPECT_EQ(q->RowsAffected(), 1);

  auto r = dm_->OpenQuery("SELECT * FROM SAMPLE WHERE ID = 1");
  ASSERT_FALSE(r->Eof());
  EXPECT_EQ(r->FieldByName("I").AsInteger(), -2147483647 - 1);
  EXPECT_EQ(r->FieldByName("B").AsInt64(), 9007199254740993LL);
  EXPECT_EQ(r->FieldByName("D").AsDouble(), 3.25);
  EXPECT_EQ(r->FieldByName("C").AsCurrency(), TCurrency{-123456789});
  EXPECT_EQ(r->FieldByName("M").AsCurrency(), TCurrency{12345600});
  EXPECT_EQ(r->FieldByName("M").AsString(), "1234.56");
  // Every character here has a Windows-1251 form ("€" is 0x88).
  EXPECT_EQ(r->FieldByName("S").AsString(), "Аспирин 'таблетки' €");
  // CHAR(5) is padded by the server to five characters, and AsString keeps the padding: two
  // letters and three blanks.
  EXPECT_EQ(r->FieldByName("CH").AsString(), "ёЁ   ");
  EXPECT_EQ(r->FieldByName("DT").AsDate(), day);
  EXPECT_EQ(r->FieldByName("TS").AsTimestamp(), moment);
  EXPECT_EQ(r->FieldByName("TB").AsString(), long_text);
  EXPECT_EQ(r->FieldByName("BB").AsBytes(), binary);
  EXPECT_EQ(r->FieldByName("BB").Value().Kind(), TValueKind::kBlob);
  // The key matches one row, so a single step has to reach the end.
  r->Next();
  EXPECT_TRUE(r->Eof());
}

// The server's own reading of what a parameter stored (its CAST to text) and the value read
// back: before 1899-12-30, off the tick grid, and at the database's limits.
TEST_F(QueryTest, DateTimesReachTheServerAsTheirTickAndComeBackUnchanged) {
  // The number before the point is the day counted from 1899-12-30, and the fraction is the time
  // of day, counted forward even for negative values. So -1.25 is day -1 (1899-12-29) plus a
  // quarter day, 06:00. -0.5 is day 0 at 12:00, the same moment as 0.5, which is why it comes back
  // with the other sign.
  const struct {
    double ole;
    const char* server_text;
    double read_back;
  } cases[] = {
      {-1.25, "1899-12-29 06:00:00.0000", -1.25},
      {-0.5, "1899-12-30 12:00:00.0000", 0.5},
      {45000.75, "2023-03-15 18:00:00.0000", 45000.75},
      // 1.4 ticks past 12:00: the nearest tick.
      {45000.5 + 1.4 / TDateTime::kTicksPerDay, "2023-03-15 12:00:00.0001",
       TDateTime::FromFields({2023, 3, 15, 12, 0, 0, 1}).ole},
      {-693593.0, "0001-01-01 00:00:00.0000", -693593.0},
      {2958466.0 - 1.0 / TDateTime::kTicksPerDay, "9999-12-31 23:59:59.9999",
       TDateTime::FromFields({9999, 12, 31, 23, 59, 59, 9999}).ole},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_text);
    auto q = dm_->CreateQuery("INSERT INTO SAMPLE (ID, DT, TS) VALUES (:ID, :DT, :TS)");
    q->ParamByName("ID").SetInteger(++id);
    q->ParamByName("DT").SetDate(TDateTime{c.ole});
    q->ParamByName("TS").SetTimestamp(TDateTime{c.ole});
    q->ExecSQL();
    auto r = dm_->OpenQuery(
        "SELECT CAST(TS AS VARCHAR(30)) AS T, CAST(DT AS VARCHAR(30)) AS D, TS, DT FROM SAMPLE "
        "WHERE ID = " +
        std::to_string(id));
    ASSERT_FALSE(r->Eof());
    EXPECT_EQ(r->FieldByName("T").AsString(), c.server_text);
    // The first ten characters of the timestamp text are the date, which is all that the DATE
    // column holds.
    EXPECT_EQ(r->FieldByName("D").AsString(), std::string(c.server_text, 10));
    // The doubles are compared exactly: reading a tick must give the very number that stands for
    // it, not merely one close to it.
    EXPECT_EQ(r->FieldByName("TS").AsTimestamp().ole, c.read_back);
    EXPECT_EQ(r->FieldByName("DT").AsDate(), TDateTime{c.read_back}.Day());
    // Written back as read, the same tick.
    auto w = dm_->CreateQuery("UPDATE SAMPLE SET TS = :TS WHERE ID = :ID");
    // Reading and storing again must not drift to a neighbouring tick, or records would change a
    // little with every save.
    w->ParamByName("TS").SetTimestamp(r->FieldByName("TS").AsTimestamp());
    w->ParamByName("ID").SetInteger(id);
    w->ExecSQL();
    EXPECT_TRUE(dm_->QueryHasRows("SELECT 1 FROM SAMPLE WHERE ID = " + std::to_string(id) +
                                  " AND CAST(TS AS VARCHAR(30)) = '" + c.server_text + "'"));
  }
  // Beyond the limits the parameter is refused before anything is sent.
  for (const double ole : {2958466.0, -693594.0}) {
    auto q = dm_->CreateQuery("INSERT INTO SAMPLE (ID, TS) VALUES (:ID, :TS)");
    q->ParamByName("ID").SetInteger(++id);
    q->ParamByName("TS").SetTimestamp(TDateTime{ole});
    EXPECT_THROW(q->ExecSQL(), EDateTimeError) << ole;
  }
  // The loop above raised id twice, so "greater than id - 2" selects exactly the two refused rows.
  // The six cases took 101 to 106 and the refused ones 107 and 108.
  EXPECT_FALSE(dm_->QueryHasRows("SELECT 1 FROM SAMPLE WHERE ID > " + std::to_string(id - 2)));
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// A name may stand at several places in the statement and is set once for all of them, and a
// prepared insert can be run again with new values. For ID 2 the row must read 2, 2 and 20.
TEST_F(QueryTest, OneNameBindsEveryPlaceItStandsAndParametersAreReused) {
  auto insert =
      dm_->CreateQuery("INSERT INTO SAMPLE (ID, I, B, S) VALUES (:ID, :ID, :ID * 10, :S)");
  // ID stands three times but counts once; S is the second parameter.
  EXPECT_EQ(insert->ParamCount(), 2);
  for (int id : {1, 2, 3}) {
    insert->ParamByName("ID").SetInteger(id);
    insert->ParamByName("S").SetString(id == 2 ? TValue().AsString() : "ред " + std::to_string(id));
    // The null has to replace the text just set, and the text set in the third round has to
    // replace the null; otherwise state would leak from one execution into the next.
    if (id == 2) insert->ParamByName("S").SetNull();
    insert->ExecSQL();
  }
  auto q = dm_->OpenQuery("SELECT ID, I, B, S FROM SAMPLE ORDER BY ID");
  std::vector<std::string> rows;
  for (; !q->Eof(); q->Next()) {
    rows.push_back(q->Field(0).AsString() + "/" + q->Field(1).AsString() + "/" +
                   q->Field(2).AsString() + "/" +
                   (q->Field(3).IsNull() ? "null" : q->Field(3).AsString()));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1/1/10/ред 1", "2/2/20/null", "3/3/30/ред 3"}));
  EXPECT_THROW(insert->ParamByName("NOPE"), EDatabaseError);
  EXPECT_THROW(q->FieldByName("NOPE"), EDatabaseError);
  // The address is compared as well: a lookup by name, in either case, hands out the query's own
  // field object, not a copy.
  EXPECT_EQ(q->FindField("s"), &q->Field(3));
}

// FetchAll takes the rows into memory, after which the query can be rewound and no longer follows
// changes in the table. Closing and opening it again runs the statement anew.
TEST_F(QueryTest, BufferedRowsKeepTheStateAtReading) {
  dm_->ExecSQL("INSERT INTO SAMPLE (ID, I) VALUES (1, 10)");
  dm_->ExecSQL("INSERT INTO SAMPLE (ID, I) VALUES (2, 20)");
  auto q = dm_->CreateQuery("SELECT ID, I FROM SAMPLE WHERE I >= :LOW ORDER BY ID");
  q->ParamByName("LOW").SetInteger(0);
  q->Open();
  // Before FetchAll there is no buffer to go back to, so First is refused instead of silently
  // starting in the middle.
  EXPECT_THROW(q->First(), EDatabaseError);
  q->FetchAll();
  EXPECT_EQ(q->RecordCount(), 2);
  dm_->ExecSQL("UPDATE SAMPLE SET I = 99");
  dm_->ExecSQL("INSERT INTO SAMPLE (ID, I) VALUES (3, 30)");
  // The second pass shows that First really rewinds a query that has reached its end.
  for (int pass = 0; pass < 2; ++pass) {
    q->First();
    std::vector<int> seen;
    for (; !q->Eof(); q->Next()) seen.push_back(q->FieldByName("I").AsInteger());
    EXPECT_EQ(seen, (std::vector<int>{10, 20}));
  }
  q->Close();
  // All three rows match now: two hold 99 after the update and one holds 30. With the old values
  // 10 and 20 only the last would, so a count of 3 proves that the rows were read again with the
  // new parameter.
  q->ParamByName("LOW").SetInteger(25);
  q->Open();
  q->FetchAll();
  EXPECT_EQ(q->RecordCount(), 3);
}

// Open needs a statement that returns rows and refuses a DELETE. A procedure with output
// parameters runs through ExecSQL instead, and its outputs are then read like fields.
TEST_F(QueryTest, OpenRefusesStatementsWithoutRowsAndExecSqlReturnsProcedureOutputs) {
  auto q = dm_->CreateQuery("DELETE FROM SAMPLE");
  EXPECT_THROW(q->Open(), EDatabaseError);
  auto p = dm_->CreateQuery("EXECUTE PROCEDURE SP_LOCK_RESOURCE(:N)");
  p->ParamByName("N").SetInteger(9);
  p->ExecSQL();
  EXPECT_EQ(p->FieldByName("ALOCK_SUCCESS").AsString(), "T");
}

TEST_F(QueryTest, StringsWithoutAWindows1251FormBecomeQuestionMarks) {
  auto q = dm_->CreateQuery("INSERT INTO SAMPLE (ID, S) VALUES (1, :S)");
  q->ParamByName("S").SetString("日本 ок");
  q->ExecSQL();
  // Each character without a form becomes one question mark, not one per UTF-8 byte, which would
  // give six here.
  EXPECT_EQ(dm_->QueryValues("SELECT S FROM SAMPLE")[0].AsString(), "?? ок");
}

// Parameters accept a value of another type and convert it to the type the server reported for the
// column. 1.23456 becomes the currency count 12346, that is 1.2346 after rounding to four
// decimals.
TEST_F(QueryTest, ValuesConvertToTheParametersType) {
  auto q =
      dm_->CreateQuery("INSERT INTO SAMPLE (ID, I, D, C, S, DT) VALUES (:ID, :I, :D, :C, :S, :DT)");
  q->ParamByName("ID").SetString("7");
  q->ParamByName("I").SetCurrency(TCurrency{25000});  // 2.5 rounds to 3
  q->ParamByName("D").SetInteger(4);
  q->ParamByName("C").SetDouble(1.23456);
  q->ParamByName("S").SetInt64(-12);
  q->ParamByName("DT").SetString("2020-01-31");
  q->ExecSQL();
  auto r = dm_->QueryValues("SELECT I, D, C, S, DT FROM SAMPLE WHERE ID = 7");
  EXPECT_EQ(r[0].AsInteger(), 3);
  EXPECT_EQ(r[1].AsDouble(), 4.0);
  EXPECT_EQ(r[2].AsCurrency(), TCurrency{12346});
  EXPECT_EQ(r[3].AsString(), "-12");
  EXPECT_EQ(r[4].AsString(), "2020-01-31");
  auto bad = dm_->CreateQuery("INSERT INTO SAMPLE (ID, I) VALUES (8, :I)");
  bad->ParamByName("I").SetString("not a number");
  // SetString accepted the text above; the error belongs to ExecSQL, where the value is converted
  // to the column's integer type.
  EXPECT_THROW(bad->ExecSQL(), EDatabaseError);
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// Exact numerics arrive as 16-, 32- or 64-bit counts with a decimal scale; up to four
// decimals they read as currency (a count of 1/10000), beyond that as floating point.
TEST_F(QueryTest, ScaledNumericsOfEveryStorageSize) {
  struct TCase {
    const char* expr;
    TValue expected;
  };
  // An example of the scaling: -3276.8 with one decimal is stored as the 16-bit count -32768, and
  // 1/10000 units need a factor of 1000, giving -32768000. The last case stays floating point
  // although it has only two decimals: its count is already the largest 64-bit value, and the
  // factor of 100 would overflow.
  const TCase cases[] = {
      {"CAST(12.34 AS NUMERIC(4, 2))", TCurrency{123400}},            // 16-bit
      {"CAST(-3276.8 AS NUMERIC(4, 1))", TCurrency{-32768000}},       // 16-bit, lowest
      {"CAST(-1.5 AS DECIMAL(9, 1))", TCurrency{-15000}},             // 32-bit
      {"CAST(214748.3647 AS DECIMAL(9, 4))", TCurrency{2147483647}},  // 32-bit, highest
      {"CAST(0.0001 AS NUMERIC(18, 4))", TCurrency{1}},               // 64-bit
      {"CAST(-922337203685477.5808 AS NUMERIC(18, 4))", TCurrency{INT64_MIN}},
      {"CAST(123 AS NUMERIC(18, 0))", int64_t{123}},
      {"CAST(7 AS NUMERIC(4, 0))", int32_t{7}},
      {"CAST(1.234567 AS NUMERIC(18, 6))", 1.234567},
      {"CAST(92233720368547758.07 AS NUMERIC(18, 2))", 92233720368547758.07},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(dm_->QueryValues(std::string("SELECT ") + c.expr + " FROM DUMMY")[0], c.expected);
  }
  // And back: a currency parameter keeps its four decimals into each storage size.
  dm_->ExecSQL(
      "CREATE TABLE SCALED (S NUMERIC(4, 2), L DECIMAL(9, 4), B NUMERIC(18, 4), E NUMERIC(18, 6))");
  dm_->Commit();
  dm_->StartTransaction();
  auto q = dm_->CreateQuery("INSERT INTO SCALED (S, L, B, E) VALUES (:S, :L, :B, :E)");
  // The count is rescaled to the column's decimals: -123400 becomes -1234 for two decimals, while
  // 12345 for column E becomes 1234500 for six. The texts below come from the server's CAST, so an
  // error in reading cannot hide one in writing.
  q->ParamByName("S").SetCurrency(TCurrency{-123400});
  q->ParamByName("L").SetCurrency(TCurrency{-2147483647});
  q->ParamByName("B").SetCurrency(TCurrency{INT64_MAX});
  q->ParamByName("E").SetCurrency(TCurrency{12345});
  q->ExecSQL();
  EXPECT_EQ(dm_->QueryValues("SELECT CAST(S AS VARCHAR(30)), CAST(L AS VARCHAR(30)), "
                             "CAST(B AS VARCHAR(30)), CAST(E AS VARCHAR(30)) FROM SCALED"),
            (std::vector<TValue>{"-12.34", "-214748.3647", "922337203685477.5807", "1.234500"}));
}

// The plan the server chose, for each kind of access; an unprepared statement has none.
TEST_F(QueryTest, PlanOfAPreparedStatementNamesTheAccess) {
  detail::TDbSession& s = dm_->Session();
  const struct {
    const char* sql;
    const char* plan;
  } cases[] = {
      {"SELECT S FROM SAMPLE", "PLAN (SAMPLE NATURAL)"},
      {"SELECT S FROM SAMPLE WHERE ID = ?", "PLAN (SAMPLE INDEX (RDB$PRIMARY"},
      {"SELECT S FROM SAMPLE ORDER BY ID", "PLAN (SAMPLE ORDER RDB$PRIMARY"},
      {"SELECT S FROM SAMPLE ORDER BY S", "PLAN SORT (SAMPLE NATURAL)"},
  };
  for (const auto& c : cases) {
    fb::TStatement st(s.db);
    st.Prepare(s.main, c.sql);
    // rfind with position 0 is a prefix test. The expected texts stop after RDB$PRIMARY because
    // the server appends a number of its own to the index name.
    EXPECT_EQ(st.Plan().rfind(c.plan, 0), 0u) << c.sql << ": " << st.Plan();
  }
  // A plan longer than the first buffer: a union of many selects under long aliases.
  const std::string select = "SELECT S FROM SAMPLE SAMPLE_UNDER_A_LONG_ALIAS_NAME";
  std::string sql = select;
  // With the first select this makes 241. Each contributes at least the 38 characters of its alias
  // and access method, over 9000 in all, well past the 4096 checked below.
  for (int i = 0; i < 240; ++i) sql += " UNION ALL " + select;
  fb::TStatement long_plan(s.db);
  long_plan.Prepare(s.main, sql);
  const std::string plan = long_plan.Plan();
  EXPECT_GT(plan.size(), 4096u);
  size_t scans = 0;
  for (size_t at = plan.find("SAMPLE_UNDER_A_LONG_ALIAS_NAME NATURAL"); at != std::string::npos;
       at = plan.find("SAMPLE_UNDER_A_LONG_ALIAS_NAME NATURAL", at + 1)) {
    ++scans;
  }
  // One scan per select: a plan cut short, or one with a piece repeated where the buffer grew,
  // would give another count.
  EXPECT_EQ(scans, 241u);

  fb::TStatement unprepared(s.db);
  EXPECT_THROW(unprepared.Plan(), EDatabaseError);
}

}  // namespace
}  // namespace kevrin
