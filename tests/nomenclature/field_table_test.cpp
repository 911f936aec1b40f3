/*
 * Checks that one list of rows per class can drive clearing, copying, the binary stored form and
 * the binding of SQL parameters. TProbe carries such a table with a wide choice of row options,
 * and FilledProbe gives it values picked so that the stored and the bound form of a field differ.
 * TBad supplies rows and statements that contradict each other, which the table's constructor has
 * to refuse. The last test runs the probe's statements on a real database, where each step builds
 * on the row the first one inserted. The opening test stands apart and pins the SQL text of four
 * catalogue classes.
 */
#include "nomenclature/field_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "nomenclature/article_group.h"
#include "nomenclature/catalogue_db.h"
#include "nomenclature/measure_name.h"
#include "nomenclature/producer.h"
#include "nomenclature/supplier.h"
#include "protocol/memory_stream.h"

namespace kevrin {
namespace {

// The statements of the catalogue classes, as the pharmacy database has always been sent them.
TEST(CatalogueStatements, TextsStayAsTheyWere) {
  struct TCase {
    const char* name;
    // A std::string on this side makes EXPECT_EQ compare the characters; with two const char*
    // members it would compare addresses.
    std::string sql;
    const char* expected;
  };
  // The comparison is exact down to the spacing, so the uneven blanks after the commas in the
  // group insert are part of what is pinned. An update may set fewer columns than its insert: the
  // group update writes NAME alone, and the supplier update leaves out PHARMACY_CODE.
  const std::vector<TCase> cases = {
      {"group insert", std::string(TArticleGroup::kInsertStatement.text),
       "INSERT INTO ARTICLE_GROUP(ID,NAME,MAX_OVERRATE,DEFAULT_DISCOUNT,DEFAULT_NZOK_DISCOUNT, "
       "TICKET_GROUP, CUSTOM_CARDS_DISCOUNT) "
       "VALUES(:ID,:NAME,:MAX_OVERRATE,:DEFAULT_DISCOUNT,:DEFAULT_NZOK_DISCOUNT,:TICKET_GROUP,"
       ":CUSTOM_CARDS_DISCOUNT)"},
      {"group update", std::string(TArticleGroup::kUpdateStatement.text),
       "UPDATE ARTICLE_GROUP SET NAME=:NAME WHERE ID=:ID"},
      {"measure name insert", std::string(TMeasureName::kInsertStatement.text),
       "INSERT INTO MEASURE_NAME (ID, NAME, SHORT_NAME) VALUES (:ID, :NAME, :SHORT_NAME)"},
      {"measure name update", std::string(TMeasureName::kUpdateStatement.text),
       "UPDATE MEASURE_NAME SET NAME = :NAME, SHORT_NAME = :SHORT_NAME WHERE ID = :ID"},
      {"producer insert", std::string(TProducer::kInsertStatement.text),
       "INSERT INTO PRODUCER (ID, NAME, ADDRESS, TEL, EMAIL, IS_ACTIVE, TAX_NO, BULSTAT, "
       "BANK_NAME, BANK_ACCOUNT, BANK_CODE, IBAN_BANK_CODE, IBAN_BANK_ACCOUNT, IBAN_VAT_ACCOUNT, "
       "VAT_ID) VALUES (:ID, :NAME, :ADDRESS, :TEL, :EMAIL, :IS_ACTIVE, :TAX_NO, :BULSTAT, "
       ":BANK_NAME, :BANK_ACCOUNT, :BANK_CODE, :IBAN_BANK_CODE, :IBAN_BANK_ACCOUNT, "
       ":IBAN_VAT_ACCOUNT, :VAT_ID)"},
      {"producer update", std::string(TProducer::kUpdateStatement.text),
       "UPDATE PRODUCER SET NAME = :NAME, IS_ACTIVE = :IS_ACTIVE, ADDRESS = :ADDRESS, TEL = :TEL, "
       "EMAIL = :EMAIL, TAX_NO = :TAX_NO, BULSTAT = :BULSTAT, BANK_NAME = :BANK_NAME, "
       "BANK_ACCOUNT = :BANK_ACCOUNT, BANK_CODE = :BANK_CODE, IBAN_BANK_CODE = :IBAN_BANK_CODE, "
       "IBAN_BANK_ACCOUNT = :IBAN_BANK_ACCOUNT, IBAN_VAT_ACCOUNT = :IBAN_VAT_ACCOUNT, "
       "VAT_ID = :VAT_ID WHERE ID = :ID"},
      {"supplier insert", std::string(TSupplier::kInsertStatement.text),
       "INSERT INTO SUPPLIER (ID, STICKER, NAME, DISCOUNT_METHOD, ADDRESS, TEL, "
       "IS_TAX_REGISTERED, TAX_NO, BULSTAT, BANK_NAME, BANK_ACCOUNT, BRANCH_NO, BANK_ADDRESS, "
       "BANK_CODE, PHARMACY_CODE, IBAN_BANK_CODE, IBAN_VAT_ACCOUNT, IBAN_BANK_ACCOUNT, VAT_ID, "
       "EMAIL, IS_NZOK_SUPPLIER) VALUES (:ID, :STICKER, :NAME, :DISCOUNT_METHOD, :ADDRESS, :TEL, "
       ":IS_TAX_REGISTERED, :TAX_NO, :BULSTAT, :BANK_NAME, :BANK_ACCOUNT, :BRANCH_NO, "
       ":BANK_ADDRESS, :BANK_CODE, :PHARMACY_CODE, :IBAN_BANK_CODE, :IBAN_VAT_ACCOUNT, "
       ":IBAN_BANK_ACCOUNT, :VAT_ID, :EMAIL, :IS_NZOK_SUPPLIER)"},
      {"supplier update", std::string(TSupplier::kUpdateStatement.text),
       "UPDATE SUPPLIER SET STICKER = :STICKER, NAME = :NAME, DISCOUNT_METHOD = :DISCOUNT_METHOD, "
       "ADDRESS = :ADDRESS, TEL = :TEL, IS_TAX_REGISTERED = :IS_TAX_REGISTERED, TAX_NO = :TAX_NO, "
       "BULSTAT = :BULSTAT, BANK_NAME = :BANK_NAME, BANK_ACCOUNT = :BANK_ACCOUNT, "
       "BRANCH_NO = :BRANCH_NO, BANK_ADDRESS = :BANK_ADDRESS, BANK_CODE = :BANK_CODE, "
       "IBAN_BANK_CODE = :IBAN_BANK_CODE, IBAN_VAT_ACCOUNT = :IBAN_VAT_ACCOUNT, "
       "IBAN_BANK_ACCOUNT = :IBAN_BANK_ACCOUNT, VAT_ID = :VAT_ID, EMAIL = :EMAIL, "
       "IS_NZOK_SUPPLIER = :IS_NZOK_SUPPLIER WHERE ID = :ID"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(c.sql, c.expected) << c.name;
  }
}

// A class with a field of every kind the tables know, for the walks themselves.
struct TProbe {
  // The starting -1 lets the Assign test tell an untouched key from a copied 12.
  int32_t id = -1;
  int32_t GetID() const { return id; }
  void SetID(int32_t value) { id = value; }

  std::string name;
  std::string note;   // NULL when empty
  int32_t count = 0;  // Clear gives 7
  int64_t big = 0;
  double rate = 0;       // bound as a currency
  TCurrency price;       // bound as a currency
  TCurrency discount;    // bound as a floating-point number
  bool flag = false;     // "T"/"F"; stored as a Boolean; direct
  bool counted = false;  // stored as an Integer 1/0
  TDateTime when;
  int32_t level = 0;  // 0 goes to the database as 1; kept by Clear
  std::string extra;  // no column; block 1 of the stored form
  // Handed to the table as its modified member: reading a value that differs from the current one
  // sets it. It is also a row of block 1, so it can be stored and read like other fields.
  bool modified = false;

  // The columns stand in another order than the rows of the table (NAME and NOTE before CNT), so a
  // value has to find its parameter by name and not by position.
  static constexpr TSqlStatement kInsert{
      "INSERT INTO FT_PROBE (ID, NAME, NOTE, CNT, BIG, RATE, PRICE, DISCOUNT, FLAG, COUNTED, "
      "WHEN_AT, LVL) VALUES (:ID, :NAME, :NOTE, :CNT, :BIG, :RATE, :PRICE, :DISCOUNT, :FLAG, "
      ":COUNTED, :WHEN_AT, :LVL)"};
  // Leaves CNT alone; the parameters in another order than the rows.
  static constexpr TSqlStatement kUpdate{
      "UPDATE FT_PROBE SET NOTE = :NOTE, NAME = :NAME, BIG = :BIG, RATE = :RATE, "
      "PRICE = :PRICE, DISCOUNT = :DISCOUNT, FLAG = :FLAG, COUNTED = :COUNTED, "
      "WHEN_AT = :WHEN_AT, LVL = :LVL WHERE ID = :ID"};
  // One parameter twice, the names in any letter case.
  static constexpr TSqlStatement kRename{
      "UPDATE FT_PROBE SET NAME = :name WHERE ID = :Id AND NAME <> :NAME"};

  // Built on the first call and kept until the program ends, so references to its rows stay valid.
  // The order of the rows is the order of the values in the stored form; moving a row changes the
  // bytes. A Param() form affects binding, Stream() the stored form, and Block(1) moves a field
  // out of the main block.
  static const TFieldTable<TProbe>& Fields() {
    using F = TFieldRow<TProbe>;
    static const TFieldTable<TProbe> kTable(
        {
            F::Key(),
            F::Column("CNT", &TProbe::count, 7),
            F::Column("NAME", &TProbe::name),
            F::Column("NOTE", &TProbe::note).Param(TParamForm::kNullWhenEmpty),
            F::Column("BIG", &TProbe::big),
            F::Column("RATE", &TProbe::rate).Param(TParamForm::kCurrency),
            F::Column("PRICE", &TProbe::price),
            F::Column("DISCOUNT", &TProbe::discount).Param(TParamForm::kDouble),
            F::Column("FLAG", &TProbe::flag).Direct(),
            F::Column("COUNTED", &TProbe::counted).Stream(TStreamKind::kInteger),
            F::Column("WHEN_AT", &TProbe::when),
            F::Column("LVL", &TProbe::level).KeepOnClear().ParamOf([](const TProbe& p) {
              // Changes the bound value alone. With level 0 the database receives 1, while the
              // member stays 0 and the stored form holds 0.
              return TValue(p.level == 0 ? 1 : p.level);
            }),
            F::Member(&TProbe::extra, "-").Block(1),
            F::Member(&TProbe::modified).KeepOnClear().Block(1),
        },
        {kInsert, kUpdate, kRename}, &TProbe::modified);
    return kTable;
  }
};

// Values picked to trigger the special cases of the rows: the empty note is bound as NULL, level 0
// is bound as 1, and 5000000000 does not fit into 32 bits, so a narrowing step on the way would
// show.
TProbe FilledProbe() {
  TProbe p;
  p.id = 12;
  p.name = "Име";
  p.note = "";
  p.count = 3;
  p.big = 5000000000;
  // One decimal more than a currency keeps. Bound, it becomes 23457 ten-thousandths, that is
  // 2.3457; the stored form keeps the full 2.34567.
  p.rate = 2.34567;
  p.price = TCurrency{123456};
  p.discount = TCurrency{25000};
  p.flag = true;
  p.counted = true;
  // Day 45000 is 15 March 2023 and the half is noon, the moment expected further down as a
  // parameter and as a database column.
  p.when = TDateTime{45000.5};
  p.level = 0;
  p.extra = "x";
  p.modified = false;
  return p;
}

// Finds a row by its column name. Rows made with Member have a null column, which must be tested
// before the comparison, since a string_view cannot be built from a null pointer. A misspelt name
// throws instead of returning a reference to the end of the list.
const TFieldRow<TProbe>& ProbeRow(std::string_view column) {
  const auto& rows = TProbe::Fields().Fields();
  auto row = std::find_if(rows.begin(), rows.end(),
                          [&](const auto& f) { return f.column != nullptr && f.column == column; });
  if (row == rows.end()) throw std::logic_error("no probe row " + std::string(column));
  return *row;
}

// Looks at the value a row hands to a statement, without a database. The kind matters as well as
// the number: DISCOUNT is held as 25000 ten-thousandths but expected as the double 2.5, and both
// flags are expected as the text "T", although COUNTED is stored as an integer.
TEST(FieldTable, ParameterValues) {
  const TProbe p = FilledProbe();
  struct TCase {
    const char* column;
    TValue expected;
  };
  const std::vector<TCase> cases = {
      {"ID", TValue(12)},
      {"NAME", TValue("Име")},
      {"NOTE", TValue()},
      {"CNT", TValue(3)},
      {"BIG", TValue(int64_t{5000000000})},
      {"RATE", TValue(TCurrency{23457})},
      {"PRICE", TValue(TCurrency{123456})},
      {"DISCOUNT", TValue(2.5)},
      {"FLAG", TValue("T")},
      {"COUNTED", TValue("T")},
      {"WHEN_AT", TValue(TDateTime::FromFields({2023, 3, 15, 12}))},
      {"LVL", TValue(1)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(TFieldTable<TProbe>::ParamValue(p, ProbeRow(c.column)), c.expected);
  }
  // The other side of two conversions: a note with text is bound as that text, and -0.00016 is
  // -1.6 ten-thousandths, which must give -2 where cutting off the decimals would give -1.
  TProbe q = p;
  q.note = "бележка";
  q.rate = -0.00016;  // rounded to 4 decimals
  EXPECT_EQ(TFieldTable<TProbe>::ParamValue(q, ProbeRow("NOTE")), TValue("бележка"));
  EXPECT_EQ(TFieldTable<TProbe>::ParamValue(q, ProbeRow("RATE")), TValue(TCurrency{-2}));
}

TEST(FieldTable, ClearAndAssign) {
  TProbe p = FilledProbe();
  // Both fields are marked KeepOnClear. They get values other than their defaults first, or a
  // Clear that wrongly reset them would pass unnoticed.
  p.level = 4;
  p.modified = true;
  TProbe::Fields().Clear(p);
  EXPECT_EQ(p.id, 12) << "the key is the base class's to clear";
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.count, 7);
  EXPECT_EQ(p.big, 0);
  EXPECT_EQ(p.rate, 0.0);
  EXPECT_EQ(p.price, TCurrency{});
  EXPECT_FALSE(p.flag);
  EXPECT_FALSE(p.counted);
  EXPECT_EQ(p.when, TDateTime{});
  EXPECT_EQ(p.extra, "-");
  EXPECT_EQ(p.level, 4) << "kept";
  EXPECT_TRUE(p.modified) << "kept";

  TProbe target;
  TProbe::Fields().Assign(target, FilledProbe());
  EXPECT_EQ(target.id, -1) << "the key is the base class's to copy";
  EXPECT_EQ(target.name, "Име");
  EXPECT_EQ(target.big, 5000000000);
  EXPECT_EQ(target.when, TDateTime{45000.5});
  EXPECT_EQ(target.extra, "x");
}

// Collects the bytes that a callback writes. The table's own output and a hand-written list of
// writer calls both pass through here, so the tests can compare them without spelling out the byte
// format.
std::vector<uint8_t> Written(const std::function<void(TQvWriter&)>& write) {
  TMemoryStream stream;
  TQvBinWriter writer(&stream);
  write(writer);
  return stream.Bytes();
}

TEST(FieldTable, StoredFormWalksTheRowsBlockByBlock) {
  const TProbe p = FilledProbe();
  const auto main_block = Written([&](TQvWriter& w) { TProbe::Fields().Write(p, w); });
  // The expected calls follow the rows, so the count 3 comes before the name although TProbe
  // declares name first. COUNTED goes out as the integer 1 and FLAG as a Boolean. The fields extra
  // and modified are absent because they belong to block 1.
  const auto expected_main = Written([&](TQvWriter& w) {
    w.WriteInteger(12);
    w.WriteInteger(3);
    w.WriteString("Име");
    w.WriteString("");
    w.WriteInt64(5000000000);
    w.WriteFloat(2.34567);
    w.WriteCurrency(TCurrency{123456});
    w.WriteCurrency(TCurrency{25000});
    w.WriteBoolean(true);
    w.WriteInteger(1);
    w.WriteDate(TDateTime{45000.5});
    w.WriteInteger(0);
  });
  EXPECT_EQ(main_block, expected_main);
  const auto second_block = Written([&](TQvWriter& w) { TProbe::Fields().Write(p, w, 1); });
  EXPECT_EQ(second_block, Written([](TQvWriter& w) {
              w.WriteString("x");
              w.WriteBoolean(false);
            }));

  // Reading: every field but the key, the flag and the Direct() one goes through the
  // setter's rule; the flag itself is stored as read.
  struct TReadCase {
    const char* name;
    std::function<void(TProbe&)> change;  // applied to the target before reading
    bool modified_after;
  };
  // The stream holds FilledProbe's values and the target starts out equal to them, so the change
  // alone decides whether a read value differs. For example, price goes from 0.0001 to 12.3456 and
  // sets modified, while id goes from 99 to 12 and does not.
  const std::vector<TReadCase> read_cases = {
      {"same values leave Modified", [](TProbe&) {}, false},
      {"a differing text sets it", [](TProbe& t) { t.name = "друго"; }, true},
      {"a differing amount sets it", [](TProbe& t) { t.price = TCurrency{1}; }, true},
      {"a differing flag stored as 1/0 sets it", [](TProbe& t) { t.counted = false; }, true},
      {"the direct flag does not", [](TProbe& t) { t.flag = false; }, false},
      {"the key does not", [](TProbe& t) { t.id = 99; }, false},
  };
  for (const TReadCase& c : read_cases) {
    SCOPED_TRACE(c.name);
    TProbe target = FilledProbe();
    c.change(target);
    TMemoryStream stream(main_block);
    TQvBinReader reader(&stream);
    TProbe::Fields().Read(target, reader);
    EXPECT_EQ(target.modified, c.modified_after);
    // The read must use up the whole block, or a block read after it would start at the wrong
    // byte.
    EXPECT_EQ(stream.Position(), main_block.size());
    EXPECT_EQ(target.id, 12);
    EXPECT_EQ(target.name, "Име");
    EXPECT_EQ(target.price, TCurrency{123456});
    EXPECT_TRUE(target.flag);
    EXPECT_TRUE(target.counted);
  }
  TProbe target = FilledProbe();
  // Starts as true so that the stored false has something to overwrite; extra already equals the
  // stored "x" and gives no cause to set the flag.
  target.modified = true;
  TMemoryStream stream(second_block);
  TQvBinReader reader(&stream);
  TProbe::Fields().Read(target, reader, 1);
  EXPECT_EQ(target.extra, "x");
  EXPECT_FALSE(target.modified) << "the modified flag is stored as read";
}

// Mistakes in a table show when it is built, named in the message.
struct TBad {
  // Tables for this class are built but not used to walk an object, so the accessors can do
  // nothing.
  int32_t GetID() const { return 0; }
  void SetID(int32_t) {}
  std::string text;
  int32_t number = 0;
  bool flag = false;
  bool modified = false;
};

TEST(FieldTable, RefusesTablesThatDoNotAddUp) {
  using F = TFieldRow<TBad>;
  constexpr TSqlStatement kInsertAll{
      "INSERT INTO T (ID, TEXT, NUMBER, FLAG) VALUES (:ID, :TEXT, :NUMBER, :FLAG)"};
  constexpr TSqlStatement kInsertText{"INSERT INTO T (ID, TEXT) VALUES (:ID, :TEXT)"};
  constexpr TSqlStatement kUpdateNumber{"UPDATE T SET NUMBER = :NUMBER WHERE ID = :ID"};
  struct TCase {
    const char* name;
    std::function<void()> build;
    const char* message;  // a part of the error's text
  };
  const std::vector<TCase> cases = {
      {"a parameter without a field",
       [=] {
         TFieldTable<TBad>(
             {F::Key(), F::Column("TEXT", &TBad::text), F::Column("FLAG", &TBad::flag)},
             {kInsertAll});
       },
       ":NUMBER"},
      {"a parameter of a second statement without a field",
       [=] {
         // The first statement fits the rows, so the error can come only from the second one;
         // checking would be incomplete if it stopped after the first.
         TFieldTable<TBad>({F::Key(), F::Column("TEXT", &TBad::text)},
                           {kInsertText, kUpdateNumber});
       },
       ":NUMBER"},
      {"a column that no INSERT writes",
       [=] {
         // NUMBER does appear in the UPDATE, but that is not enough: a column that is only updated
         // would be missing from a newly inserted row.
         TFieldTable<TBad>(
             {F::Key(), F::Column("TEXT", &TBad::text), F::Column("NUMBER", &TBad::number)},
             {kInsertText, kUpdateNumber});
       },
       "NUMBER: no INSERT"},
      {"a column twice",
       [=] {
         TFieldTable<TBad>(
             {F::Key(), F::Column("TEXT", &TBad::text), F::Column("TEXT", &TBad::number)},
             {kInsertText});
       },
       "TEXT: a column twice"},
      {"a text stored as an integer",
       [] { TFieldTable<TBad>({F::Member(&TBad::text).Stream(TStreamKind::kInteger)}, {}); },
       "stream kind"},
      {"a number bound as NULL when empty",
       [=] {
         TFieldTable<TBad>({F::Key(), F::Column("TEXT", &TBad::text),
                            F::Column("NUMBER", &TBad::number).Param(TParamForm::kNullWhenEmpty),
                            F::Column("FLAG", &TBad::flag)},
                           {kInsertAll});
       },
       "NUMBER: the parameter form"},
      {"a flag bound as a currency",
       [=] {
         TFieldTable<TBad>(
             {F::Key(), F::Column("TEXT", &TBad::text), F::Column("NUMBER", &TBad::number),
              F::Column("FLAG", &TBad::flag).Param(TParamForm::kCurrency)},
             {kInsertAll});
       },
       "FLAG: the parameter form"},
      {"a parameter form for a field without a column",
       [] { TFieldTable<TBad>({F::Member(&TBad::text).Param(TParamForm::kNullWhenEmpty)}, {}); },
       "without a column"},
      {"Direct without a modified member",
       [] { TFieldTable<TBad>({F::Member(&TBad::flag).Direct()}, {}); }, "Direct()"},
      {"two keys",
       [] {
         TFieldTable<TBad>({F::Key(), F::Key("KEY2")}, {});
       },
       "more than one key"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.build();
      ADD_FAILURE() << "built";
    } catch (const std::logic_error& e) {
      // Searching for a fragment ties the failure to the intended mistake. Without it, a case
      // could pass because its table was refused for some other reason.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The same rows with statements that add up.
  EXPECT_NO_THROW(TFieldTable<TBad>(
      {F::Key(), F::Column("TEXT", &TBad::text), F::Column("NUMBER", &TBad::number)},
      {kInsertText, kUpdateNumber,
       TSqlStatement{"INSERT INTO T2 (ID, NUMBER) VALUES (:ID, :NUMBER)"}}));
}

// The statements on a real database: what arrives in each column.
TEST(FieldTable, ExecWritesTheRowAsBound) {
  testkit::TCatalogueDatabase db;
  db.DM().ExecSQL(
      "CREATE TABLE FT_PROBE (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), "
      "NOTE VARCHAR(40), CNT INTEGER, BIG BIGINT, RATE NUMERIC(15, 4), PRICE NUMERIC(15, 4), "
      "DISCOUNT DOUBLE PRECISION, FLAG CHAR(1), COUNTED CHAR(1), WHEN_AT TIMESTAMP, LVL INTEGER)");
  db.DM().Commit();
  db.DM().StartTransaction();
  // COALESCE makes a NULL note visible as <null>, apart from an empty text. The casts to VARCHAR
  // show the amounts with their four decimals and the timestamp as text, so the row can be
  // compared as one string.
  const char* row =
      "SELECT ID, NAME, COALESCE(NOTE, '<null>'), CNT, BIG, CAST(RATE AS VARCHAR(30)), "
      "CAST(PRICE AS VARCHAR(30)), DISCOUNT, FLAG, COUNTED, "
      "CAST(WHEN_AT AS VARCHAR(30)), LVL FROM FT_PROBE";

  TProbe p = FilledProbe();
  TProbe::Fields().Exec(db.DM(), p, TProbe::kInsert);
  db.DM().CommitRetaining();
  EXPECT_EQ(db.Row(row),
            "12|Име|<null>|3|5000000000|2.3457|12.3456|2.5|T|T|2023-03-15 12:00:00.0000|1");

  p.note = "бележка";
  p.name = "Ново";
  p.count = 99;  // not in the UPDATE
  p.flag = false;
  p.level = 6;
  // The table walks the parameters this statement names, so the changed count of 99 is not sent
  // and the column still reads 3 below.
  TProbe::Fields().Exec(db.DM(), p, TProbe::kUpdate);
  db.DM().CommitRetaining();
  EXPECT_EQ(db.Row(row),
            "12|Ново|бележка|3|5000000000|2.3457|12.3456|2.5|F|T|2023-03-15 12:00:00.0000|6");

  p.name = "Трето";
  // Both :name and :NAME must receive "Трето". The row still holds "Ново", so the condition is
  // true and the update happens; if the second occurrence stayed NULL, the comparison would not be
  // true and the old name would remain.
  TProbe::Fields().Exec(db.DM(), p, TProbe::kRename);
  db.DM().CommitRetaining();
  EXPECT_EQ(db.Row("SELECT NAME FROM FT_PROBE WHERE ID = 12"), "Трето");

  // A statement the table was not given is refused before it reaches the database.
  EXPECT_THROW(TProbe::Fields().Exec(db.DM(), p, TSqlStatement{"DELETE FROM FT_PROBE"}),
               std::logic_error);
  EXPECT_EQ(db.Count("FT_PROBE"), 1);
}

}  // namespace
}  // namespace kevrin
