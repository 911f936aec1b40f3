/*
 * Checks, without a database, how nomenclature objects are created, recognised, assigned, cleared
 * and given their defaults. The type number is the common thread: NomDataFileCode turns it into a
 * file code, NomObjectClassOf into an object, and NomObjectTypeOf turns an object back into the
 * number. Objects are built with a null data module, so an operation that needs the database must
 * end in the assertion, either thrown or kept in LastError.
 */
#include <gtest/gtest.h>

#include "nomenclature/article_group.h"
#include "nomenclature/measure_name.h"
#include "nomenclature/nom_object_registry.h"
#include "nomenclature/producer.h"
#include "nomenclature/sql_data_pack.h"
#include "nomenclature/supplier.h"
#include "protocol/errors.h"

namespace kevrin {
namespace {

// Runs the action and returns the text of what it throws, so a message can be checked with one
// comparison. Only exceptions derived from std::exception become text; others pass through to the
// test framework.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(NomDataFileCode, PrefixKindAndD) {
  struct TCase {
    int32_t type;
    int32_t kind;
    const char* code;
  };
  // The code is a type prefix, a letter for the kind and a closing D. An unknown type or kind
  // contributes nothing instead of failing: an article with kind 3 gives "AD", type 6 with
  // noatInsert gives "ID", and 99 with 7 leaves just "D".
  for (const TCase& c :
       {TCase{notArticle, noatInsert, "AID"}, TCase{notArticleGroup, noatUpdate, "AGUD"},
        TCase{notProducer, noatDelete, "PDD"}, TCase{notSQLDataPack, noatUpdate, "SUD"},
        TCase{notSupplier, noatInsert, "SID"}, TCase{notMeasureName, noatDelete, "MDD"},
        TCase{notArticle, 3, "AD"}, TCase{notArticleGroup, -1, "AGD"}, TCase{6, noatInsert, "ID"},
        TCase{-1, noatUpdate, "UD"}, TCase{99, 7, "D"}}) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.kind));
    EXPECT_EQ(NomDataFileCode(c.type, c.kind), c.code);
  }
}

TEST(NomObjectTypeOfNomenclatureId, IsTheIdMinusOne) {
  EXPECT_EQ(NomObjectTypeOfNomenclatureId(1), notArticle);
  EXPECT_EQ(NomObjectTypeOfNomenclatureId(2), notArticleGroup);
  EXPECT_EQ(NomObjectTypeOfNomenclatureId(5), notMeasureName);
  // Id 0 is answered with -1, a type that NomObjectClassOf refuses.
  EXPECT_EQ(NomObjectTypeOfNomenclatureId(0), -1);
  // The result has to wrap around, which a plain signed subtraction does not promise, because its
  // overflow is undefined in C++.
  EXPECT_EQ(NomObjectTypeOfNomenclatureId(INT32_MIN), INT32_MAX);
}

TEST(NomObjectClassOf, CreatesAClearedObjectOfEachRegisteredClass) {
  // The loop needs the type numbers to be consecutive and NomObjectClassNames to be indexed by
  // those same numbers.
  for (int32_t type = notArticle; type <= notSQLDataPack; ++type) {
    SCOPED_TRACE(type);
    std::unique_ptr<TNomenklatureObject> object = NomObjectClassOf(type, nullptr);
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->ClassName(), NomObjectClassNames[static_cast<size_t>(type)]);
    EXPECT_EQ(NomObjectTypeOf(*object), type);
    EXPECT_EQ(object->ID(), -1);
    EXPECT_EQ(object->LastError(), "");
    EXPECT_EQ(object->CheckReason(), ncrInsert);
    EXPECT_EQ(object->DataModule(), nullptr);
  }
}

TEST(NomObjectClassOf, RefusesTypesWithoutAClass) {
  EXPECT_EQ(ErrorOf([] { NomObjectClassOf(6, nullptr); }), "Unknown Nom object type 6!");
  EXPECT_EQ(ErrorOf([] { NomObjectClassOf(-1, nullptr); }), "Unknown Nom object type -1!");
}

// Differs from its base only in the name it reports, so a refusal can come from nothing but that
// name.
class TMyMeasureName : public TMeasureName {
 public:
  using TMeasureName::TMeasureName;
  const char* ClassName() const override { return "TMyMeasureName"; }
};

TEST(NomObjectTypeOf, RefusesAClassOfAnotherNameEvenASubclass) {
  TMyMeasureName mine(nullptr);
  EXPECT_EQ(ErrorOf([&] { NomObjectTypeOf(mine); }), "Unknown Nom object class TMyMeasureName!");
  TMeasureName plain(nullptr);
  EXPECT_EQ(NomObjectTypeOf(plain), notMeasureName);
}

TEST(NomenklatureObject, DatabaseAccessWithoutDataModuleRaisesTheAssertion) {
  const std::string text = "TNomenklatureObject.FDM not assigned! Check constructor parameters!";
  TArticleGroup group(nullptr);
  EXPECT_THROW(group.DM(), EAssertionFailed);
  EXPECT_EQ(ErrorOf([&] { group.CanDelete(1); }), text);
  // The group's existence query is not caught by its Save.
  EXPECT_EQ(ErrorOf([&] { group.Save(); }), text);
  // The other classes turn the failure into a false result with the message.
  TMeasureName measure(nullptr);
  TProducer producer(nullptr);
  TSupplier supplier(nullptr);
  TSQLDataPack pack(nullptr);
  // Save of a pack with nothing to run succeeds, so a statement is added to make it reach for the
  // data module.
  pack.SQLFB().Add("SELECT 1 FROM DUMMY;");
  for (TNomenklatureObject* object :
       std::initializer_list<TNomenklatureObject*>{&measure, &producer, &supplier, &pack}) {
    SCOPED_TRACE(object->ClassName());
    EXPECT_FALSE(object->Save());
    EXPECT_EQ(object->LastError(), text);
  }
}

TEST(NomenklatureObject, AssignChecksTheClassAndCopiesTheProperties) {
  TArticleGroup source(nullptr);
  source.SetID(12);
  source.SetLastError("earlier");
  source.SetNAME("Витамини");
  // TCurrency counts ten-thousandths: 125000 is 12.5, and the -2 below is -0.0002.
  source.SetMAX_OVERRATE(TCurrency{125000});
  source.SetDEFAULT_DISCOUNT(TCurrency{1});
  source.SetTICKET_GROUP(3);
  source.SetDEFAULT_NZOK_DISCOUNT(TCurrency{-2});
  source.SetCUSTOM_CARDS_DISCOUNT(TCurrency{40000});
  // Differs from the ncrInsert of a new object, so the check on the copy can tell a copied value
  // from an untouched one.
  source.SetCheckReason(ncrUpdate);
  TArticleGroup copy(nullptr);
  copy.Assign(source);
  EXPECT_EQ(copy.ID(), 12);
  EXPECT_EQ(copy.LastError(), "earlier");
  EXPECT_EQ(copy.NAME(), "Витамини");
  EXPECT_EQ(copy.MAX_OVERRATE(), TCurrency{125000});
  EXPECT_EQ(copy.DEFAULT_DISCOUNT(), TCurrency{1});
  EXPECT_EQ(copy.TICKET_GROUP(), 3);
  EXPECT_EQ(copy.DEFAULT_NZOK_DISCOUNT(), TCurrency{-2});
  EXPECT_EQ(copy.CUSTOM_CARDS_DISCOUNT(), TCurrency{40000});
  EXPECT_EQ(copy.CheckReason(), ncrInsert) << "CheckReason is not part of Assign";

  TMeasureName measure(nullptr);
  measure.SetID(7);
  measure.SetANAME("табл.");
  measure.SetSHORT_NAME("т");
  TMeasureName measure_copy(nullptr);
  measure_copy.Assign(measure);
  EXPECT_EQ(measure_copy.ID(), 7);
  EXPECT_EQ(measure_copy.ANAME(), "табл.");
  EXPECT_EQ(measure_copy.SHORT_NAME(), "т");

  EXPECT_EQ(ErrorOf([&] { copy.Assign(measure); }), "Invalid assign operation on TArticleGroup");
  EXPECT_EQ(ErrorOf([&] { measure_copy.Assign(source); }),
            "Invalid assign operation on TMeasureName");
  EXPECT_EQ(copy.NAME(), "Витамини") << "a refused assign changes nothing";
}

TEST(NomenklatureObject, ProducerAndSupplierAssignOnlyTheBasePart) {
  TProducer source(nullptr);
  source.SetID(4);
  source.SetLastError("why");
  // Filled so that the empty ProdName of the copy proves that just the ID and the error text
  // travel.
  source.SetProdName("Софарма");
  TProducer copy(nullptr);
  copy.Assign(source);
  EXPECT_EQ(copy.ID(), 4);
  EXPECT_EQ(copy.LastError(), "why");
  EXPECT_EQ(copy.ProdName(), "");

  TSupplier supplier(nullptr);
  supplier.Assign(source);  // any nomenclature object is accepted by the base
  EXPECT_EQ(supplier.ID(), 4);
}

TEST(ProducerProperties, DefaultsAndModifiedOnlyWhenAValueDiffers) {
  TProducer p(nullptr);
  EXPECT_FALSE(p.isActive());
  EXPECT_FALSE(p.Modified());
  p.SetProdName("");
  p.SetisActive(false);
  EXPECT_FALSE(p.Modified()) << "same values";
  p.SetProdName("Актавис");
  EXPECT_TRUE(p.Modified());
  // Lowered by hand, so the next call shows that the setter compares the text before it marks the
  // object.
  p.SetModified(false);
  p.SetProdName("Актавис");
  EXPECT_FALSE(p.Modified());
  p.SetisActive(true);
  EXPECT_TRUE(p.Modified());
  p.SetID(3);
  // Clear resets the ID and the texts but neither flag, so a producer that is reused carries both
  // over.
  p.Clear();
  EXPECT_EQ(p.ID(), -1);
  EXPECT_EQ(p.ProdName(), "");
  EXPECT_TRUE(p.isActive()) << "Clear leaves isActive";
  EXPECT_TRUE(p.Modified()) << "Clear leaves Modified";
}

TEST(SupplierProperties, DefaultsAndWhichSettersMarkModified) {
  TSupplier s(nullptr);
  EXPECT_EQ(s.DiscountMethod(), 0);
  EXPECT_TRUE(s.IsTaxRegistered());
  EXPECT_EQ(s.PharmacyCode(), -1);
  EXPECT_FALSE(s.IsNZOKSupplier());
  EXPECT_FALSE(s.Modified());
  // Both flags change here without marking the supplier, unlike the producer's isActive, so a
  // change of these alone cannot be seen in Modified.
  s.SetIsTaxRegistered(false);
  s.SetIsNZOKSupplier(true);
  s.SetPharmacyCode(-1);
  s.SetName("");
  EXPECT_FALSE(s.Modified()) << "flags have no setter logic; the rest kept their values";
  s.SetPharmacyCode(12);
  EXPECT_TRUE(s.Modified());
  s.SetModified(false);
  s.SetEmail("a@b.bg");
  EXPECT_TRUE(s.Modified());
  // Clear returns to the constructed state, not to zeros: PharmacyCode goes back to -1 and
  // IsTaxRegistered to true. The flags are reset here, whereas the producer's Clear leaves
  // isActive alone.
  s.Clear();
  EXPECT_TRUE(s.Modified()) << "Clear leaves Modified";
  EXPECT_EQ(s.Email(), "");
  EXPECT_EQ(s.PharmacyCode(), -1);
  EXPECT_TRUE(s.IsTaxRegistered());
  EXPECT_FALSE(s.IsNZOKSupplier());
}

TEST(GroupAndMeasureNameProperties, Defaults) {
  TArticleGroup g(nullptr);
  EXPECT_EQ(g.NAME(), "");
  EXPECT_EQ(g.MAX_OVERRATE(), TCurrency{});
  EXPECT_EQ(g.TICKET_GROUP(), 1);
  g.SetTICKET_GROUP(5);
  g.SetNAME("x");
  g.Clear();
  EXPECT_EQ(g.TICKET_GROUP(), 1);
  EXPECT_EQ(g.NAME(), "");
  TMeasureName m(nullptr);
  EXPECT_EQ(m.ANAME(), "");
  EXPECT_EQ(m.SHORT_NAME(), "");
}

}  // namespace
}  // namespace kevrin
