#include "runtime/archive_numbers.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"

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

TEST(FormatArchiveMask, PutsTheNumberInPlaceOfPercentD) {
  const struct {
    const char* mask;
    int32_t number;
    const char* expected;
  } cases[] = {
      {"xml%d.rar", 5, "xml5.rar"},   {"%d", 0, "0"},
      {"xml%d.rar", -3, "xml-3.rar"}, {"a%%b%d", 7, "a%b7"},
      {"fixed.rar", 9, "fixed.rar"},  {"xml%D.rar", 2, "xml2.rar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatArchiveMask(c.mask, c.number), c.expected) << c.mask;
  }
}

TEST(FormatArchiveMask, RefusesAnythingButOneNumber) {
  for (const char* mask : {"xml%s.rar", "xml%d%d.rar", "xml%", "%n", "%5d", "%x"}) {
    SCOPED_TRACE(mask);
    try {
      FormatArchiveMask(mask, 1);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Format '" + std::string(mask) + "' invalid or incompatible with argument");
    }
  }
}

}  // namespace
}  // namespace kevrin
