#include "nomenclature/catalogue_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "nomenclature/catalogue_db.h"

namespace kevrin {
namespace {

TEST(CatalogueChecks, ProducerAndShelfExist) {
  testkit::TCatalogueDatabase db;
  TDM* dm = &db.DM();
  // PRODUCER and SHELF belong to the catalogue part of the schema; make them where the
  // fixture does not have them yet.
  for (const char* table : {"PRODUCER", "SHELF"}) {
    if (!dm->TableExists(table)) {
      dm->ExecSQL(std::string("CREATE TABLE ") + table + " (ID INTEGER NOT NULL, NAME DNAME)");
      dm->Commit();
      dm->StartTransaction();
      dm->ExecSQL(std::string("INSERT INTO ") + table + " (ID, NAME) VALUES (7, 'Софарма')");
    }
  }
  // Whatever rows the fixture holds: the highest ID exists, the next one does not.
  for (const char* table : {"PRODUCER", "SHELF"}) {
    SCOPED_TRACE(table);
    auto exists = [&](int32_t id) {
      return std::string(table) == "PRODUCER" ? ProducerExists(*dm, id) : ShelfExists(*dm, id);
    };
    const TValue top = dm->QueryValues(std::string("SELECT MAX(ID) FROM ") + table)[0];
    if (!top.IsNull()) {
      EXPECT_TRUE(exists(top.AsInteger()));
    }
    EXPECT_FALSE(exists(top.AsInteger() + 1));
  }
}

TEST(CatalogueChecks, RecordExistsByKey) {
  testkit::TCatalogueDatabase db;
  db.Exec({"INSERT INTO MEASURE_NAME (ID, NAME) VALUES (4, 'кутия')",
           "INSERT INTO PRODUCER (ID, NAME) VALUES (12, 'Актавис')"});
  EXPECT_TRUE(RecordExists(db.DM(), "MEASURE_NAME", 4));
  EXPECT_FALSE(RecordExists(db.DM(), "MEASURE_NAME", 5));
  EXPECT_FALSE(RecordExists(db.DM(), "MEASURE_NAME", -1));
  EXPECT_TRUE(ProducerExists(db.DM(), 12));
  EXPECT_FALSE(ProducerExists(db.DM(), 4));
  EXPECT_THROW(RecordExists(db.DM(), "NO_SUCH_TABLE", 1), EDatabaseError);
}

}  // namespace
}  // namespace kevrin
