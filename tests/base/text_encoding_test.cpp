/*
 * Checks conversion between UTF-8 and Windows-1251 in both directions, and what replaces
 * unconvertible input.
 */
#include "base/text_encoding.h"

#include <gtest/gtest.h>

namespace kevrin {
namespace {

TEST(TextEncoding, CyrillicRoundTrip) {
  const std::string utf8 = "Грешка: Ёё №5 – €";
  const std::string cp = Utf8ToCp1251(utf8);
  // Split after \xB9, or the hex escape would take in the digit 5.
  EXPECT_EQ(cp, std::string("\xC3\xF0\xE5\xF8\xEA\xE0: \xA8\xB8 \xB9"
                            "5 \x96 \x88"));
  EXPECT_EQ(Cp1251ToUtf8(cp), utf8);
}

TEST(TextEncoding, UnmappableAndMalformedBecomeQuestionMarks) {
  EXPECT_EQ(Utf8ToCp1251("a\xE4\xB8\xAD"
                         "b"),
            "a?b");                        // a CJK character has no 1251 form
  EXPECT_EQ(Utf8ToCp1251("x\xC3"), "x?");  // truncated sequence
  // Neither byte can occur in UTF-8, so each gets its own mark.
  EXPECT_EQ(Utf8ToCp1251("\xFF\xFE"), "??");
  // 0x98 is unassigned in Windows-1251 and decodes to U+FFFD.
  EXPECT_EQ(Cp1251ToUtf8("\x98"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kevrin
