#include <gtest/gtest.h>

#include "database/data_module.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using namespace std::chrono;
using testing::TTestDatabase;

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dm = std::make_unique<TDM>(db.Settings());
    ASSERT_TRUE(dm->Connected()) << dm->ConnectionError().value_or("");
    dm->ExecSQL(
        "CREATE TABLE SAMPLE (ID INTEGER NOT NULL PRIMARY KEY, I INTEGER, B BIGINT, "
        "D DOUBLE PRECISION, C NUMERIC(18,4), M NUMERIC(15,2), S VARCHAR(100), CH CHAR(5), "
        "DT DATE, TS TIMESTAMP, TB BLOB SUB_TYPE 1, BB BLOB SUB_TYPE 0)");
    dm->Commit();
    dm->StartTransaction();
  }
  TTestDatabase db;
  std::unique_ptr<TDM> dm;
};

TEST_F(QueryTest, NamedParametersOfEveryTypeRoundTrip) {
  std::string long_text;
  for (int i = 0; i < 35000; ++i) long_text += "ж";
  const TDate day = sys_days(year(2024) / 2 / 29);
  const TTimestamp moment = TTimestamp(sys_days(year(1999) / 12 / 31)) + hours(23) + minutes(59) +
                            seconds(58) + microseconds(123400);
  std::string binary("\x00\x01\xFF\xC0 binary", 10);
  auto q = dm->CreateQuery(
      "INSERT INTO SAMPLE (ID, I, B, D, C, M, S, CH, DT, TS, TB, BB) VALUES "
      "(:ID, :I, :B, :D, :C, :M, :S, :CH, :DT, :TS, :TB, :BB)");
  q->ParamByName("id").SetInteger(1);
  q->ParamByName("I").SetInteger(-2147483647 - 1);
  q->ParamByName("B").SetInt64(9007199254740993LL);
  q->ParamByName("D").SetDouble(3.25);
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

  auto r = dm->OpenQuery("SELECT * FROM SAMPLE WHERE ID = 1");
  ASSERT_FALSE(r->Eof());
  EXPECT_EQ(r->FieldByName("I").AsInteger(), -2147483647 - 1);
  EXPECT_EQ(r->FieldByName("B").AsInt64(), 9007199254740993LL);
  EXPECT_EQ(r->FieldByName("D").AsDouble(), 3.25);
  EXPECT_EQ(r->FieldByName("C").AsCurrency(), TCurrency{-123456789});
  EXPECT_EQ(r->FieldByName("M").AsCurrency(), TCurrency{12345600});
  EXPECT_EQ(r->FieldByName("M").AsString(), "1234.56");
  // Every character here has a Windows-1251 form ("€" is 0x88).
  EXPECT_EQ(r->FieldByName("S").AsString(), "Аспирин 'таблетки' €");
  EXPECT_EQ(r->FieldByName("CH").AsString(), "ёЁ   ");
  EXPECT_EQ(r->FieldByName("DT").AsDate(), day);
  EXPECT_EQ(r->FieldByName("TS").AsTimestamp(), moment);
  EXPECT_EQ(r->FieldByName("TB").AsString(), long_text);
  EXPECT_EQ(r->FieldByName("BB").AsBytes(), binary);
  EXPECT_EQ(r->FieldByName("BB").Value().Kind(), TValueKind::Blob);
  r->Next();
  EXPECT_TRUE(r->Eof());
}

}  // namespace
}  // namespace kevrin
