#include "runtime/archive_numbers.h"

#include <gtest/gtest.h>

namespace kevrin {
namespace {

TEST(ArchiveNumberFromName, TakesCharactersFourToLengthMinusFour) {
  struct Case {
    const char* name;
    int32_t number;
  };
  const Case cases[] = {
      {"xml12.rar", 12},
      {"xml3.rar", 3},
      {"abc0.rar", 0},
      {"xml.rar", -1},
      {"xmlab.rar", -1},
      {"xml-4.rar", -4},
      {"xml1a.rar", -1},
      {"x.rar", -1},
      {"", -1},
      {"xml+5.rar", 5},
      {"xml99999999999.rar", -1},
      {"XML7.RAR", 7},
      {"xml 7.rar", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ArchiveNumberFromName(c.name), c.number) << c.name;
}

}  // namespace
}  // namespace kevrin
