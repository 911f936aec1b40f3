#include <gtest/gtest.h>

#include "nomenclature/text_tags.h"

namespace kevrin {
namespace {

TEST(UpperCaseText, FoldsLatinAndCyrillicAndKeepsByteLength) {
  struct Case {
    std::string text;
    std::string upper;
  };
  for (const Case& c : {Case{"abc xyz 09", "ABC XYZ 09"}, Case{"абвгд эюя", "АБВГД ЭЮЯ"},
                        Case{"ёђѓєѕіїјљњћќўџ ґ", "ЁЂЃЄЅІЇЈЉЊЋЌЎЏ Ґ"}, Case{"АБВ ABC", "АБВ ABC"},
                        Case{"ß é €", "ß é €"},  // outside the 1251 alphabet's letters
                        Case{"\xD0", "\xD0"}, Case{"a\xD1", "A\xD1"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UpperCaseText(c.text), c.upper);
    EXPECT_EQ(UpperCaseText(c.text).size(), c.text.size());
  }
}

TEST(FindTextNoCase, GivesOneBasedBytePositionOrZero) {
  struct Case {
    std::string text;
    std::string part;
    size_t position;
  };
  for (const Case& c : {
           Case{"abcDEF", "def", 4},
           Case{"abcDEF", "ABC", 1},
           Case{"abc", "abcd", 0},
           Case{"abc", "", 0},
           Case{"", "a", 0},
           Case{"Xх<Тест>", "<тЕСТ>", 4},  // "х" is two bytes
           Case{"aXa", "x", 2},
           Case{"дд", "Д", 1},
       }) {
    SCOPED_TRACE(c.text + " / " + c.part);
    EXPECT_EQ(FindTextNoCase(c.text, c.part), c.position);
  }
}

TEST(ExtractTagText, FindsTheTagsWithoutRegardToCase) {
  struct Case {
    std::string text;
    std::string result;
  };
  for (const Case& c : {
           Case{"<lvx_command>PAY:I</lvx_command>", "PAY:I"},
           Case{"<lvx_command>pay</LVX_COMMAND>", "pay"},
           Case{"<LVX_Command>x</lvx_COMMAND>", "x"},
           Case{"before\r\n<lvx_command>\r\nline\r\n</lvx_command>\r\nafter", "\r\nline\r\n"},
           Case{"<lvx_command>no closing tag", ""},
           Case{"no opening tag</lvx_command>", ""},
           Case{"</lvx_command>closing first<lvx_command>", ""},
           Case{"<lvx_command></lvx_command>", ""},
           Case{"<lvx_command>a</lvx_command>b</lvx_command>", "a"},
           Case{"<lvx_command>Кирилица ё</lvx_command>", "Кирилица ё"},
           Case{"", ""},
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
