#include <gtest/gtest.h>

#include "database/script_runner.h"

namespace kevrin {
namespace {
TEST(SplitScript, Placeholder) {
  EXPECT_EQ(SplitScript("SELECT 1 FROM DUMMY;").size(), 1u);
}
}  // namespace
}  // namespace kevrin
