/*
 * Runs the saving and deleting of article groups, measure names, producers and suppliers against a
 * real test database. The save cases are a table: each one seeds a fresh database, builds an
 * object through a factory, calls Save and compares the result, the error, the key and the stored
 * row. The deletion tests share UseCases, where record 5 is referred to by another table and
 * record 6 is free. Checks that follow a rollback prove that the objects commit their own work.
 * Data modules without a connection show which calls raise and which return false with a message.
 */
#include <gtest/gtest.h>

#include <functional>

#include "nomenclature/article_group.h"
#include "nomenclature/catalogue_db.h"
#include "nomenclature/measure_name.h"
#include "nomenclature/producer.h"
#include "nomenclature/supplier.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using testkit::TCatalogueDatabase;

// The amounts are cast to text in SQL, so all four decimals are compared exactly as the database
// holds them. Row returns just the first record, which is enough because each save case leaves at
// most one.
const char* kGroupRow =
    "SELECT ID, NAME, CAST(MAX_OVERRATE AS VARCHAR(30)), CAST(DEFAULT_DISCOUNT AS VARCHAR(30)), "
    "CAST(DEFAULT_NZOK_DISCOUNT AS VARCHAR(30)), TICKET_GROUP, "
    "CAST(CUSTOM_CARDS_DISCOUNT AS VARCHAR(30)) FROM ARTICLE_GROUP ORDER BY ID";
const char* kMeasureNameRow = "SELECT ID, NAME, SHORT_NAME FROM MEASURE_NAME ORDER BY ID";
const char* kProducerRow =
    "SELECT ID, NAME, ADDRESS, TEL, EMAIL, IS_ACTIVE, TAX_NO, BULSTAT, BANK_NAME, BANK_ACCOUNT, "
    "BANK_CODE, IBAN_BANK_CODE, IBAN_BANK_ACCOUNT, IBAN_VAT_ACCOUNT, VAT_ID FROM PRODUCER "
    "ORDER BY ID";
// IBAN_VAT_ACCOUNT comes before IBAN_BANK_ACCOUNT here, the reverse of the producer query, so the
// expected rows list i2 before i3 in that sense.
const char* kSupplierRow =
    "SELECT ID, STICKER, NAME, DISCOUNT_METHOD, ADDRESS, TEL, IS_TAX_REGISTERED, TAX_NO, BULSTAT, "
    "BANK_NAME, BANK_ACCOUNT, BRANCH_NO, BANK_ADDRESS, BANK_CODE, PHARMACY_CODE, IBAN_BANK_CODE, "
    "IBAN_VAT_ACCOUNT, IBAN_BANK_ACCOUNT, VAT_ID, EMAIL, IS_NZOK_SUPPLIER FROM SUPPLIER ORDER BY "
    "ID";

// Every amount differs from what Group() sets, so the row shows column by column whether Save
// touched it.
const char* kSeedGroup =
    "INSERT INTO ARTICLE_GROUP (ID, NAME, MAX_OVERRATE, DEFAULT_DISCOUNT, DEFAULT_NZOK_DISCOUNT, "
    "TICKET_GROUP, CUSTOM_CARDS_DISCOUNT) VALUES (5, 'Стара', 1, 2, 3, 4, 5)";
const char* kSeedMeasureName =
    "INSERT INTO MEASURE_NAME (ID, NAME, SHORT_NAME) VALUES (7, 'кутия', 'кут')";
const char* kSeedProducer =
    "INSERT INTO PRODUCER (ID, NAME, ADDRESS, TEL, EMAIL, IS_ACTIVE, TAX_NO, BULSTAT, BANK_NAME, "
    "BANK_ACCOUNT, BANK_CODE, IBAN_BANK_CODE, IBAN_BANK_ACCOUNT, IBAN_VAT_ACCOUNT, VAT_ID) VALUES "
    "(8, 'old', 'a', 't', 'e', 'F', 'tx', 'b', 'bn', 'ba', 'bc', 'ibc', 'iba', 'iva', 'v')";
// PHARMACY_CODE 55 differs from the 99 that the update case passes, which makes an unwanted
// overwrite visible.
const char* kSeedSupplier =
    "INSERT INTO SUPPLIER (ID, STICKER, NAME, DISCOUNT_METHOD, ADDRESS, TEL, IS_TAX_REGISTERED, "
    "TAX_NO, BULSTAT, BANK_NAME, BANK_ACCOUNT, BRANCH_NO, BANK_ADDRESS, BANK_CODE, PHARMACY_CODE, "
    "IBAN_BANK_CODE, IBAN_VAT_ACCOUNT, IBAN_BANK_ACCOUNT, VAT_ID, EMAIL, IS_NZOK_SUPPLIER) VALUES "
    "(9, 'st', 'old', 1, 'a', 't', 'T', 'tx', 'b', 'bn', 'ba', 'br', 'bad', 'bc', 55, 'ibc', "
    "'iva', "
    "'iba', 'v', 'e', 'F')";

// An id of -1 asks Save to draw a key, while any other value used in the cases is taken as given.
// The callers rely on the concrete type being TArticleGroup when they downcast the result.
std::unique_ptr<TNomenklatureObject> Group(int32_t id, TNomCheckReason reason, TDM* dm) {
  auto g = std::make_unique<TArticleGroup>(dm);
  g->SetID(id);
  g->SetCheckReason(reason);
  g->SetNAME("Антибиотици");
  // TCurrency holds ten-thousandths, so 125000 is 12.5000, and the 1 given below is 0.0001, the
  // smallest step the column can keep.
  g->SetMAX_OVERRATE(TCurrency{125000});
  g->SetDEFAULT_DISCOUNT(TCurrency{32500});
  g->SetDEFAULT_NZOK_DISCOUNT(TCurrency{1});
  g->SetTICKET_GROUP(2);
  g->SetCUSTOM_CARDS_DISCOUNT(TCurrency{-50000});
  return g;
}

// Both texts differ from kSeedMeasureName, so an update can be told from a skipped save.
std::unique_ptr<TNomenklatureObject> MeasureName(int32_t id, TNomCheckReason reason, TDM* dm) {
  auto m = std::make_unique<TMeasureName>(dm);
  m->SetID(id);
  m->SetCheckReason(reason);
  m->SetANAME("таблетка");
  m->SetSHORT_NAME("табл.");
  return m;
}

// Gives the columns from TAX_NO to VAT_ID the digits 1 to 9 in query order, so two swapped columns
// show up in the expected row.
std::unique_ptr<TNomenklatureObject> Producer(int32_t id, TNomCheckReason reason, TDM* dm) {
  auto p = std::make_unique<TProducer>(dm);
  p->SetID(id);
  p->SetCheckReason(reason);
  p->SetisActive(true);
  p->SetProdName("Софарма");
  p->SetAddress("София");
  p->SetTel("02");
  // An empty text must be stored as an empty string: Row prints NULL as "<null>", while the
  // expected row has nothing between the two bars.
  p->SetEmail("");
  p->SetTaxNo("1");
  p->SetBulstat("2");
  p->SetBankName("3");
  p->SetBankAccount("4");
  p->SetBankCode("5");
  p->SetIbanBankCode("6");
  p->SetIbanBankAccount("7");
  p->SetIbanVatAccount("8");
  p->SetVatID("9");
  return p;
}

// The pharmacy code is optional because a supplier whose code was never set is a case of its own.
std::unique_ptr<TNomenklatureObject> Supplier(int32_t id, TNomCheckReason reason, TDM* dm,
                                              std::optional<int32_t> pharmacy_code) {
  auto s = std::make_unique<TSupplier>(dm);
  s->SetID(id);
  s->SetCheckReason(reason);
  s->SetSticker("S1");
  s->SetName("Фьоникс");
  s->SetDiscountMethod(3);
  s->SetAddress("Пловдив");
  s->SetTel("");
  s->SetIsTaxRegistered(false);
  s->SetTaxNo("t");
  s->SetBulstat("b");
  s->SetBankName("bn");
  s->SetBankAccount("ba");
  s->SetBranchNo("br");
  s->SetBankAddress("bad");
  s->SetBankCode("bc");
  // Without this call the insert writes -1 to PHARMACY_CODE.
  if (pharmacy_code) s->SetPharmacyCode(*pharmacy_code);
  s->SetIbanBankCode("i1");
  s->SetIbanVatAccount("i2");
  s->SetIbanBankAccount("i3");
  s->SetVatID("v");
  s->SetEmail("e@x");
  s->SetIsNZOKSupplier(true);
  return s;
}

// One save scenario. The seed statements are committed first, then make builds the object on the
// data module of that case's own database.
struct TSaveCase {
  const char* name;
  std::vector<std::string> seed;
  std::function<std::unique_ptr<TNomenklatureObject>(TDM*)> make;
  // A skipped save also returns true, so only expected_row tells it apart from a real write.
  bool result;
  bool has_error;
  // The object's key after Save: 1001 is the first one drawn in a fresh database, and a measure
  // name whose insert failed goes back to -1.
  int32_t id_after;
  const char* check_sql;
  const char* expected_row;
};

TEST(CatalogueSave, FollowsEachClassRules) {
  using R = TNomCheckReason;
  // The classes differ on purpose in this table. For an insert with an existing key, groups,
  // producers and suppliers skip it and report success, while a measure name fails on its primary
  // key. An update of an unknown key is skipped by all four. With the delete reason a group
  // inserts but a measure name updates. A group update writes NAME alone, and a supplier update
  // leaves PHARMACY_CODE as it was.
  const std::vector<TSaveCase> cases = {
      // Article group.
      {"group insert draws a key",
       {},
       [](TDM* dm) { return Group(-1, ncrInsert, dm); },
       true,
       false,
       1001,
       kGroupRow,
       "1001|Антибиотици|12.5000|3.2500|0.0001|2|-5.0000"},
      {"group insert keeps a given key",
       {},
       [](TDM* dm) { return Group(42, ncrInsert, dm); },
       true,
       false,
       42,
       kGroupRow,
       "42|Антибиотици|12.5000|3.2500|0.0001|2|-5.0000"},
      {"group insert of an existing key is skipped",
       {kSeedGroup},
       [](TDM* dm) { return Group(5, ncrInsert, dm); },
       true,
       false,
       5,
       kGroupRow,
       "5|Стара|1.0000|2.0000|3.0000|4|5.0000"},
      {"group update writes only NAME",
       {kSeedGroup},
       [](TDM* dm) { return Group(5, ncrUpdate, dm); },
       true,
       false,
       5,
       kGroupRow,
       "5|Антибиотици|1.0000|2.0000|3.0000|4|5.0000"},
      {"group update of an unknown key is skipped",
       {},
       [](TDM* dm) { return Group(5, ncrUpdate, dm); },
       true,
       false,
       5,
       kGroupRow,
       "<no row>"},
      {"group delete reason counts as insert",
       {},
       [](TDM* dm) { return Group(6, R::ncrDelete, dm); },
       true,
       false,
       6,
       kGroupRow,
       "6|Антибиотици|12.5000|3.2500|0.0001|2|-5.0000"},
      {"group insert failing in the database",
       {},
       [](TDM* dm) {
         // One character over the column length makes the database itself refuse the insert. The
         // key given stays 6 afterwards, unlike a failed measure name, whose key is reset.
         auto g = Group(6, ncrInsert, dm);
         static_cast<TArticleGroup&>(*g).SetNAME(std::string(101, 'x'));  // NAME is 100 long
         return g;
       },
       false,
       true,
       6,
       kGroupRow,
       "<no row>"},
      // Measure name.
      {"measure name insert draws a key",
       {},
       [](TDM* dm) { return MeasureName(-1, ncrInsert, dm); },
       true,
       false,
       1001,
       kMeasureNameRow,
       "1001|таблетка|табл."},
      {"measure name insert of an existing key fails",
       {kSeedMeasureName},
       [](TDM* dm) { return MeasureName(7, ncrInsert, dm); },
       false,
       true,
       -1,
       kMeasureNameRow,
       "7|кутия|кут"},
      {"measure name update",
       {kSeedMeasureName},
       [](TDM* dm) { return MeasureName(7, ncrUpdate, dm); },
       true,
       false,
       7,
       kMeasureNameRow,
       "7|таблетка|табл."},
      {"measure name update of an unknown key is skipped",
       {},
       [](TDM* dm) { return MeasureName(7, ncrUpdate, dm); },
       true,
       false,
       7,
       kMeasureNameRow,
       "<no row>"},
      {"measure name: any other reason updates",
       {kSeedMeasureName},
       [](TDM* dm) { return MeasureName(7, R::ncrDelete, dm); },
       true,
       false,
       7,
       kMeasureNameRow,
       "7|таблетка|табл."},
      // Producer.
      {"producer insert draws a key",
       {},
       [](TDM* dm) { return Producer(-1, ncrInsert, dm); },
       true,
       false,
       1001,
       kProducerRow,
       "1001|Софарма|София|02||T|1|2|3|4|5|6|7|8|9"},
      {"producer update writes every column",
       {kSeedProducer},
       [](TDM* dm) { return Producer(8, ncrUpdate, dm); },
       true,
       false,
       8,
       kProducerRow,
       "8|Софарма|София|02||T|1|2|3|4|5|6|7|8|9"},
      {"producer insert of an existing key is skipped",
       {kSeedProducer},
       [](TDM* dm) { return Producer(8, ncrInsert, dm); },
       true,
       false,
       8,
       kProducerRow,
       "8|old|a|t|e|F|tx|b|bn|ba|bc|ibc|iba|iva|v"},
      {"producer update of an unknown key is skipped",
       {},
       [](TDM* dm) { return Producer(8, ncrUpdate, dm); },
       true,
       false,
       8,
       kProducerRow,
       "<no row>"},
      {"producer insert failing in the database",
       {},
       [](TDM* dm) {
         // Same approach through TEL, with the key staying 3.
         auto p = Producer(3, ncrInsert, dm);
         static_cast<TProducer&>(*p).SetTel(std::string(51, '1'));  // TEL is 50 long
         return p;
       },
       false,
       true,
       3,
       kProducerRow,
       "<no row>"},
      // Supplier.
      {"supplier insert without PharmacyCode writes -1",
       {},
       [](TDM* dm) { return Supplier(-1, ncrInsert, dm, std::nullopt); },
       true,
       false,
       1001,
       kSupplierRow,
       "1001|S1|Фьоникс|3|Пловдив||F|t|b|bn|ba|br|bad|bc|-1|i1|i2|i3|v|e@x|T"},
      {"supplier insert writes PharmacyCode",
       {},
       [](TDM* dm) { return Supplier(12, ncrInsert, dm, 77); },
       true,
       false,
       12,
       kSupplierRow,
       "12|S1|Фьоникс|3|Пловдив||F|t|b|bn|ba|br|bad|bc|77|i1|i2|i3|v|e@x|T"},
      {"supplier update keeps PHARMACY_CODE",
       {kSeedSupplier},
       [](TDM* dm) { return Supplier(9, ncrUpdate, dm, 99); },
       true,
       false,
       9,
       kSupplierRow,
       "9|S1|Фьоникс|3|Пловдив||F|t|b|bn|ba|br|bad|bc|55|i1|i2|i3|v|e@x|T"},
      {"supplier insert of an existing key is skipped",
       {kSeedSupplier},
       [](TDM* dm) { return Supplier(9, ncrInsert, dm, 99); },
       true,
       false,
       9,
       kSupplierRow,
       "9|st|old|1|a|t|T|tx|b|bn|ba|br|bad|bc|55|ibc|iva|iba|v|e|F"},
      {"supplier update of an unknown key is skipped",
       {},
       [](TDM* dm) { return Supplier(9, ncrUpdate, dm, 99); },
       true,
       false,
       9,
       kSupplierRow,
       "<no row>"},
  };
  for (const TSaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps the first drawn key at 1001 and the seeds apart. It is
    // declared before the object, so the object is destroyed first and never outlives its data
    // module.
    TCatalogueDatabase db;
    db.Exec(c.seed);
    std::unique_ptr<TNomenklatureObject> object = c.make(&db.DM());
    EXPECT_EQ(object->Save(), c.result);
    // Compares only whether there is a message; the text is printed when the check fails.
    EXPECT_EQ(!object->LastError().empty(), c.has_error) << object->LastError();
    EXPECT_EQ(object->ID(), c.id_after);
    // What a committed unit of work left: a rollback now must not change it.
    db.DM().RollbackRetaining();
    // For a failed or skipped save this shows the seeded row unchanged, or "<no row>" where
    // nothing was seeded.
    EXPECT_EQ(db.Row(c.check_sql), c.expected_row);
  }
}

TEST(CatalogueSave, FailedInsertOfAMeasureNameCarriesTheDatabaseMessage) {
  TCatalogueDatabase db;
  db.Exec({kSeedMeasureName});
  // No check reason is set, so this relies on a new object inserting by default.
  TMeasureName m(&db.DM());
  m.SetID(7);
  m.SetANAME("x");
  // The seeded record already has key 7, so the primary key refuses the insert, and the
  // constraint's name must reach LastError.
  EXPECT_FALSE(m.Save());
  EXPECT_NE(m.LastError().find("PK_MEASURE_NAME"), std::string::npos) << m.LastError();
  // The reset to -1 is what makes the second Save draw a new key. If 7 were kept, it would hit the
  // same constraint again.
  EXPECT_EQ(m.ID(), -1);
  // The object can be saved again under a fresh key.
  EXPECT_TRUE(m.Save());
  // The first attempt used the given key and drew none, so the retry gets the first one, 1001.
  EXPECT_EQ(m.ID(), 1001);
}

// The objects share one data module and therefore its transaction. A failed save in the middle
// must neither undo the group saved before it nor block the measure name saved after it.
TEST(CatalogueSave, ObjectsWorkOneAfterAnotherOnOneDataModule) {
  TCatalogueDatabase db;
  auto group = Group(-1, ncrInsert, &db.DM());
  auto bad = Group(-1, ncrInsert, &db.DM());
  // Too long for the 100-character NAME column, so only this save fails.
  static_cast<TArticleGroup&>(*bad).SetNAME(std::string(101, 'x'));
  auto measure = MeasureName(-1, ncrInsert, &db.DM());
  EXPECT_TRUE(group->Save());
  EXPECT_FALSE(bad->Save());
  EXPECT_TRUE(measure->Save());
  EXPECT_EQ(db.Count("ARTICLE_GROUP"), 1) << "the failed save rolled back only itself";
  EXPECT_EQ(db.Count("MEASURE_NAME"), 1);
}

// One class with one kind of reference to it; make accepts a null data module because some tests
// pass the module to Delete instead.
struct TUseCase {
  const char* name;
  std::function<std::unique_ptr<TNomenklatureObject>(TDM*)> make;
  std::vector<std::string> seed;  // the record 5 and something that refers to it
  std::vector<std::string> free;  // the record 6 that nothing refers to
  // Names the table whose rows are counted, and also completes the procedure name expected in the
  // refusal message.
  const char* table;
};

// The supplier appears three times, once for each table that can refer to it, so each reference
// has to block the deletion by itself. The MEASURE insert has no column list and depends on the
// column order of the table: the 5 in third place is the measure name's key.
std::vector<TUseCase> UseCases() {
  return {
      {"article group",
       [](TDM* dm) { return std::make_unique<TArticleGroup>(dm); },
       {"INSERT INTO ARTICLE_GROUP (ID, NAME) VALUES (5, 'g5')",
        "INSERT INTO ARTICLE (ID, GROUP_ID, NAME) VALUES (1, 5, 'a')"},
       {"INSERT INTO ARTICLE_GROUP (ID, NAME) VALUES (6, 'g6')"},
       "ARTICLE_GROUP"},
      {"measure name",
       [](TDM* dm) { return std::make_unique<TMeasureName>(dm); },
       {"INSERT INTO MEASURE_NAME (ID, NAME) VALUES (5, 'm5')",
        "INSERT INTO MEASURE VALUES (1, 1, 5, 1, 'T')"},
       {"INSERT INTO MEASURE_NAME (ID, NAME) VALUES (6, 'm6')"},
       "MEASURE_NAME"},
      {"producer",
       [](TDM* dm) { return std::make_unique<TProducer>(dm); },
       {"INSERT INTO PRODUCER (ID, NAME) VALUES (5, 'p5')",
        "INSERT INTO ARTICLE (ID, PRODUCER_ID, NAME) VALUES (1, 5, 'a')"},
       {"INSERT INTO PRODUCER (ID, NAME) VALUES (6, 'p6')"},
       "PRODUCER"},
      {"supplier with a delivery order only",
       [](TDM* dm) { return std::make_unique<TSupplier>(dm); },
       {"INSERT INTO SUPPLIER (ID, NAME) VALUES (5, 's5')",
        "INSERT INTO DELIVERY_ORDER (ID, SUPPLIER_ID) VALUES (1, 5)"},
       {"INSERT INTO SUPPLIER (ID, NAME) VALUES (6, 's6')"},
       "SUPPLIER"},
      {"supplier with a delivery",
       [](TDM* dm) { return std::make_unique<TSupplier>(dm); },
       {"INSERT INTO SUPPLIER (ID, NAME) VALUES (5, 's5')",
        "INSERT INTO DELIVERY (ID, SUPPLIER_ID) VALUES (1, 5)"},
       {"INSERT INTO SUPPLIER (ID, NAME) VALUES (6, 's6')"},
       "SUPPLIER"},
      {"supplier in the inventory",
       [](TDM* dm) { return std::make_unique<TSupplier>(dm); },
       {"INSERT INTO SUPPLIER (ID, NAME) VALUES (5, 's5')",
        "INSERT INTO INVENTORY_TEMP (ID, SUPPLIER_ID) VALUES (1, 5)"},
       {"INSERT INTO SUPPLIER (ID, NAME) VALUES (6, 's6')"},
       "SUPPLIER"},
  };
}

// The objects are never given an ID, so the answer has to come from the key passed to CanDelete.
TEST(CatalogueCanDelete, FalseWhileReferredTo) {
  for (const TUseCase& c : UseCases()) {
    SCOPED_TRACE(c.name);
    TCatalogueDatabase db;
    db.Exec(c.seed);
    db.Exec(c.free);
    std::unique_ptr<TNomenklatureObject> object = c.make(&db.DM());
    EXPECT_FALSE(object->CanDelete(5));
    EXPECT_TRUE(object->CanDelete(6));
    // A missing record has no references, so CanDelete does not double as a test of existence.
    EXPECT_TRUE(object->CanDelete(7)) << "a key nobody has";
  }
}

TEST(CatalogueDelete, AnsweredByTheDeletingProcedure) {
  for (const TUseCase& c : UseCases()) {
    SCOPED_TRACE(c.name);
    TCatalogueDatabase db;
    db.Exec(c.seed);
    db.Exec(c.free);
    // A never-filled object without a data module deletes by the key it is given.
    std::unique_ptr<TNomenklatureObject> object = c.make(nullptr);
    // Record 5 is still referred to, so the procedure refuses. That is an ordinary answer, not a
    // database error, yet it must still return false and leave a reason.
    EXPECT_FALSE(object->Delete(db.DM(), 5)) << "answered F";
    // The refusal keeps its reason for the log.
    EXPECT_EQ(object->LastError(),
              std::string("Записът 5 не е изтрит: базата данни отказа изтриването (SP_DELETE_") +
                  c.table + ").");
    // Records 5 and 6 are both still there.
    EXPECT_EQ(db.Count(c.table), 2) << "nothing changed";
    // The same object is used again after a refusal, so the earlier failure must not affect this
    // call.
    EXPECT_TRUE(object->Delete(db.DM(), 6)) << "answered T";
    db.DM().RollbackRetaining();
    // Rolling back first would bring record 6 back if Delete had left its transaction open.
    EXPECT_EQ(db.Count(c.table), 1) << "the deletion was committed";
    // With one row left, this confirms that the surviving record is the one in use.
    EXPECT_EQ(db.Row(std::string("SELECT ID FROM ") + c.table), "5");
  }
}

// Delete turns a database failure into false and a message, in contrast to CanDelete, which lets
// it through.
TEST(CatalogueDelete, AnErrorReturnsFalseWithItsMessage) {
  testkit::TTempFolder empty{/*shared=*/true};  // holds no database
  TDMHooks hooks;
  // An empty handler keeps the expected connection failure quiet.
  hooks.report_connect_error = [](const EDatabaseError&) {};
  TDM unconnected(testkit::EmbeddedSettings(empty.Path()), hooks);
  // Stops the test if a connection was made after all, since the failures below would then prove
  // nothing about a missing one.
  ASSERT_FALSE(unconnected.Connected());
  for (const TUseCase& c : UseCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TNomenklatureObject> object = c.make(nullptr);
    EXPECT_FALSE(object->Delete(unconnected, 5));
    // Only the presence of a message is checked, because its text comes from the failing call.
    EXPECT_NE(object->LastError(), "");
  }
}

// CanDelete has no way to report a failure other than raising, as a plain false would look like a
// record in use.
TEST(CatalogueCanDelete, DatabaseErrorsReachTheCaller) {
  testkit::TTempFolder empty{/*shared=*/true};
  TDMHooks hooks;
  hooks.report_connect_error = [](const EDatabaseError&) {};
  TDM unconnected(testkit::EmbeddedSettings(empty.Path()), hooks);
  for (const TUseCase& c : UseCases()) {
    SCOPED_TRACE(c.name);
    // The object is a temporary that lives until the end of the expression, long enough for the
    // call.
    EXPECT_ANY_THROW(c.make(&unconnected)->CanDelete(5));
  }
  // Save is not uniform here: the group raises out of Save, while the measure name below catches
  // the failure, returns false and keeps the message. Callers that save groups have to be ready
  // for an exception.
  TArticleGroup group(&unconnected);
  group.SetCheckReason(ncrUpdate);
  EXPECT_ANY_THROW(group.Save()) << "the group's existence query raises";
  TMeasureName measure(&unconnected);
  EXPECT_FALSE(measure.Save());
  EXPECT_NE(measure.LastError(), "");
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// The amounts go to the database as floating-point numbers; the NUMERIC(15, 4) columns
// must still hold every 1/10000 exactly, including those a double cannot represent.
TEST(CatalogueSave, GroupAmountsArriveToTheLastDecimal) {
  // Covers the smallest steps, a negative amount and a large one with twelve digits. An insert
  // that truncated instead of rounding could lose the last decimal, as neither 0.0003 nor
  // 12345.6789 has an exact double.
  testkit::TCatalogueDatabase db;
  TArticleGroup g(&db.DM());
  g.SetID(3);
  g.SetNAME("g");
  g.SetMAX_OVERRATE(TCurrency{3});                      // 0.0003
  g.SetDEFAULT_DISCOUNT(TCurrency{-7});                 // -0.0007
  g.SetDEFAULT_NZOK_DISCOUNT(TCurrency{123456789});     // 12345.6789
  // 999999999999 units divided by 10000 give 99999999.9999, so an error of a single unit would
  // already change the text.
  g.SetCUSTOM_CARDS_DISCOUNT(TCurrency{999999999999});  // 99999999.9999
  ASSERT_TRUE(g.Save()) << g.LastError();
  // The 1 before the last amount is TICKET_GROUP, which this test does not set, so it is the value
  // a new group brings with it.
  EXPECT_EQ(db.Row(kGroupRow), "3|g|0.0003|-0.0007|12345.6789|1|99999999.9999");
}

}  // namespace
}  // namespace kevrin
