#include <gtest/gtest.h>

#include "nomenclature/text_tags.h"

namespace kevrin {
namespace {

TEST(UpperCaseText, FoldsLatinAndCyrillicAndKeepsByteLength) {
  struct TCase {
    std::string text;
    std::string upper;
  };
  for (const TCase& c : {TCase{"abc xyz 09", "ABC XYZ 09"}, TCase{"абвгд эюя", "АБВГД ЭЮЯ"},
                         TCase{"ёђѓєѕіїјљњћќўџ ґ", "ЁЂЃЄЅІЇЈЉЊЋЌЎЏ Ґ"}, TCase{"АБВ ABC", "АБВ ABC"},
                         TCase{"ß é €", "ß é €"},  // outside the 1251 alphabet's letters
                         TCase{"\xD0", "\xD0"}, TCase{"a\xD1", "A\xD1"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UpperCaseText(c.text), c.upper);
    EXPECT_EQ(UpperCaseText(c.text).size(), c.text.size());
  }
}

TEST(FindTextNoCase, GivesOneBasedBytePositionOrZero) {
  struct TCase {
    std::string text;
    std::string part;
    size_t position;
  };
  for (const TCase& c : {
           TCase{"abcDEF", "def", 4},
           TCase{"abcDEF", "ABC", 1},
           TCase{"abc", "abcd", 0},
           TCase{"abc", "", 0},
           TCase{"", "a", 0},
           TCase{"Xх<Тест>", "<тЕСТ>", 4},  // "х" is two bytes
           TCase{"aXa", "x", 2},
           TCase{"дд", "Д", 1},
       }) {
    SCOPED_TRACE(c.text + " / " + c.part);
    EXPECT_EQ(FindTextNoCase(c.text, c.part), c.position);
  }
}

TEST(ExtractTagText, FindsTheTagsWithoutRegardToCase) {
  struct TCase {
    std::string text;
    std::string result;
  };
  for (const TCase& c : {
           TCase{"<lvx_command>PAY:I</lvx_command>", "PAY:I"},
           TCase{"<lvx_command>pay</LVX_COMMAND>", "pay"},
           TCase{"<LVX_Command>x</lvx_COMMAND>", "x"},
           TCase{"before\r\n<lvx_command>\r\nline\r\n</lvx_command>\r\nafter", "\r\nline\r\n"},
           TCase{"<lvx_command>no closing tag", ""},
           TCase{"no opening tag</lvx_command>", ""},
           TCase{"</lvx_command>closing first<lvx_command>", ""},
           TCase{"<lvx_command></lvx_command>", ""},
           TCase{"<lvx_command>a</lvx_command>b</lvx_command>", "a"},
           TCase{"<lvx_command>Кирилица ё</lvx_command>", "Кирилица ё"},
           TCase{"", ""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractTagText(c.text, "lvx_command"), c.result);
  }
}

TEST(ExtractTagText, CyrillicTagNamesAreFoldedToo) {
  EXPECT_EQ(ExtractTagText("<ТАГ>съдържание</таг>", "Таг"), "съдържание");
}

}  // namespace
}  // namespace kevrin
