/*
 * Pins down small value helpers: rounding of currency amounts, Variant to integer conversion with
 * a default, a conditional pick, file size lookup and splitting by separator characters. Rounding
 * and splitting run from case tables, with a trace that names the failing case. Bad input is
 * expected to surface as an exception, not as a special return value.
 */
#include "protocol/misc_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "protocol/errors.h"

namespace kevrin {
namespace {

TCurrency C(int64_t units) {
  return TCurrency{units};
}

// The factor is the number of steps in a whole unit: 100 leaves steps of 10000 / 100 = 100 raw
// units. Amount 23449 has 49 left over, under half a step, so mode 0 drops it to 23400; 23450 has
// exactly half and moves away from zero to 23500.
struct TRndCase {
  int32_t factor;
  int32_t mode;
  int64_t amount;  // 1/10000
  int64_t expected;
};

TEST(RND, RoundsByMode) {
  const TRndCase cases[] = {
      {100, 0, 23450, 23500},                    // 2.345 -> 2.35
      {100, 0, -23450, -23500},                  // -2.345 -> -2.35
      {100, 0, 23449, 23400},                    // 2.3449 -> 2.34
      {100, 1, 23410, 23500},                    // 2.341 -> 2.35
      {100, 2, 23490, 23400},                    // 2.349 -> 2.34
      {100, 1, -23410, -23500},                  // away from zero
      {100, 1, 23400, 23400},                    // nothing left: unchanged
      {100, 7, -23490, -23400},                  // truncates toward zero
      {1, 0, 25000, 30000},                      // 2.5 -> 3
      {1, 0, -25000, -30000},   {10, 0, 14, 0},  // 0.0014 -> 0.0
      {10000, 0, 12345, 12345},                  // four places: unchanged
      {1000, 0, 12345, 12350},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.factor) + "/" + std::to_string(c.mode) + "/" +
                 std::to_string(c.amount));
    EXPECT_EQ(RND(c.factor, c.mode, C(c.amount)), C(c.expected));
  }
}

TEST(RND, RefusesMoreThanFourPlaces) {
  try {
    RND(100000, 0, C(1));
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "More than 4 decimal places not allowed in function RND.");
  }
  // A zero factor is refused with the same exception type as one asking for too many places.
  EXPECT_THROW(RND(0, 0, C(1)), EAssertionFailed);
}

TEST(VarToIntDef, NullGivesDefaultOthersConvert) {
  EXPECT_EQ(VarToIntDef(Variant::Null(), 7), 7);
  EXPECT_EQ(VarToIntDef(Variant::SmallInt(150), 7), 150);
  EXPECT_EQ(VarToIntDef(Variant::String("42"), 7), 42);
  EXPECT_EQ(VarToIntDef(Variant::Double(2.5), 7), 2);  // half to even
  // An unassigned Variant is not Null: it converts to 0 and the default is not used.
  EXPECT_EQ(VarToIntDef(Variant(), 7), 0);
  EXPECT_THROW(VarToIntDef(Variant::String("abc"), 7), EVariantError);
  // 2^40 does not fit 32 bits, so it must raise instead of losing its high bits.
  EXPECT_THROW(VarToIntDef(Variant::Int64(1LL << 40), 7), EVariantError);
  EXPECT_EQ(VarToInt64Def(Variant::Null(), -1), -1);
  EXPECT_EQ(VarToInt64Def(Variant::Int64(1LL << 40), 0), 1LL << 40);
  EXPECT_EQ(VarToInt64Def(Variant::WideString(u" 12 "), 0), 12);
  EXPECT_THROW(VarToInt64Def(Variant::Array({}), 0), EVariantError);
}

TEST(IfThenVar, PicksByCondition) {
  EXPECT_EQ(IfThenVar(true, Variant::Integer(1), Variant::String("b")), Variant::Integer(1));
  EXPECT_EQ(IfThenVar(false, Variant::Integer(1), Variant::String("b")), Variant::String("b"));
}

TEST(FileSizeOf, SizeOrError) {
  const std::string path = ::testing::TempDir() + "kevrin_file_size_of.bin";
  {
    // The inner scope closes the file and so flushes its buffer; measured while still open, it
    // could appear shorter.
    std::ofstream out(path, std::ios::binary);
    out << std::string(1234, 'x');
  }
  EXPECT_EQ(FileSizeOf(path), 1234);
  std::remove(path.c_str());
  EXPECT_THROW(FileSizeOf(path), Exception);
}

// The separators form a set of single characters, not one string, so ";," splits at either of the
// two.
struct TSplitCase {
  const char* text;
  const char* separators;
  bool keep_empty;
  std::vector<std::string> expected;
};

TEST(SplitByChars, Tokens) {
  const TSplitCase cases[] = {
      {"a:b:c", ":", false, {"a", "b", "c"}},
      {"a::b", ":", false, {"a", "b"}},
      {"a::b", ":", true, {"a", "", "b"}},
      {":a", ":", true, {"", "a"}},
      {"a:b:", ":", true, {"a", "b"}},  // a final separator adds no empty token
      {"a:b:", ":", false, {"a", "b"}},
      {"x", ":", false, {"x"}},
      {"", ":", true, {}},
      {"a;b,c", ";,", false, {"a", "b", "c"}},
      {"PAY:I:12:0:1:01.02.2024:10.50",
       ":",
       false,
       {"PAY", "I", "12", "0", "1", "01.02.2024", "10.50"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitByChars(c.text, c.separators, c.keep_empty).Lines(), c.expected);
  }
}

}  // namespace
}  // namespace kevrin
