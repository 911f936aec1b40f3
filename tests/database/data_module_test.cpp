#include <gtest/gtest.h>

#include "database/data_module.h"
#include "support/test_database.h"

namespace kevrin {
namespace {
using testing::TTestDatabase;

TEST(DataModule, ConnectsAndReadsVersion) {
  TTestDatabase db;
  TDM dm(db.Settings());
  ASSERT_TRUE(dm.Connected()) << dm.ConnectionError().value_or("");
  EXPECT_TRUE(dm.CheckDatabaseVersion());
}

}  // namespace
}  // namespace kevrin
