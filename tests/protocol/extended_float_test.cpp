#include "protocol/extended_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace kevrin {
namespace {

struct TGoldenCase {
  double value;
  TExtended80 bytes;
};

// Written out from the format: significand with explicit integer bit in bytes 0-7,
// exponent (bias 16383) and sign in bytes 8-9, little-endian.
const TGoldenCase kGolden[] = {
    {0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00}},
    {-0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80}},
    {1.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
    {-2.5, {0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0}},
    {7.0, {0, 0, 0, 0, 0, 0, 0, 0xE0, 0x01, 0x40}},
    {0.1, {0x00, 0xD0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xFB, 0x3F}},
    {std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}},
    {-std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF}},
    // 2^-1074, the smallest subnormal double: exponent 16383 - 1074 = 0x3BCD.
    {std::numeric_limits<double>::denorm_min(), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xCD, 0x3B}},
    // 3 * 2^-1074: significand 1.1b.
    {3 * std::numeric_limits<double>::denorm_min(), {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xCE, 0x3B}},
    // The largest double: 53 ones, exponent 1023 + 16383 = 0x43FE.
    {std::numeric_limits<double>::max(),
     {0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x43}},
};

TEST(ExtendedFloat, GoldenBothWays) {
  for (const auto& c : kGolden) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DoubleToExtended(c.value), c.bytes);
    const double back = ExtendedToDouble(c.bytes);
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(c.value));
  }
}

TEST(ExtendedFloat, NaNStaysNaN) {
  const TExtended80 ext = DoubleToExtended(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(ext[9] & 0x7F, 0x7F);
  EXPECT_EQ(ext[8], 0xFF);
  EXPECT_TRUE(std::isnan(ExtendedToDouble(ext)));
  // Any 0x7FFF pattern with a non-zero fraction is a NaN, also one without integer bit.
  EXPECT_TRUE(std::isnan(ExtendedToDouble({1, 0, 0, 0, 0, 0, 0, 0x00, 0xFF, 0x7F})));
  // Exponent 0x7FFF and zero fraction is an infinity even without the integer bit.
  EXPECT_EQ(ExtendedToDouble({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
            -std::numeric_limits<double>::infinity());
}

struct TNarrowCase {
  const char* what;
  TExtended80 bytes;
  double expected;
};

TEST(ExtendedFloat, RoundsToNearestEven) {
  const double eps = std::ldexp(1.0, -52);
  const TNarrowCase cases[] = {
      // 1 + 2^-53: exactly half way, ties to the even 1.0.
      {"tie down", {0x00, 0x04, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}, 1.0},
      // 1 + 2^-53 + 2^-63: just above half way.
      {"above tie", {0x01, 0x04, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}, 1.0 + eps},
      // 1 + 2^-52 + 2^-53: tie, the even neighbour is 1 + 2^-51.
      {"tie up", {0x00, 0x0C, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}, 1.0 + 2 * eps},
      // All 64 bits set at exponent 0: rounds up to 2.0.
      {"carry", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F}, 2.0},
      // 2^16000 is far beyond the double range.
      {"overflow",
       {0, 0, 0, 0, 0, 0, 0, 0x80, 0x7F, 0x7E},
       std::numeric_limits<double>::infinity()},
      // Just above the largest double, rounds to it... then overflows past half an ulp.
      {"max+",
       {0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x43},
       std::numeric_limits<double>::infinity()},
      // 2^-1075 is half the smallest subnormal: ties to even zero.
      {"half denorm", {0, 0, 0, 0, 0, 0, 0, 0x80, 0xCC, 0x3B}, 0.0},
      // 1.5 * 2^-1075 rounds up to the smallest subnormal.
      {"above half denorm",
       {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xCC, 0x3B},
       std::numeric_limits<double>::denorm_min()},
      // 2^-16000 underflows to zero.
      {"underflow", {0, 0, 0, 0, 0, 0, 0, 0x80, 0x7F, 0x01}, 0.0},
      // An extended denormal (exponent 0) is far below any double.
      {"ext denormal", {1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00}, 0.0},
      // An unnormal (exponent set, integer bit clear) is taken by its value: 0.5 * 2^1.
      {"unnormal", {0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x40}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExtendedToDouble(c.bytes), c.expected);
  }
}

TEST(ExtendedFloat, RoundTripsEveryDoubleKind) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (std::isnan(v)) continue;
    ASSERT_EQ(std::bit_cast<uint64_t>(ExtendedToDouble(DoubleToExtended(v))),
              std::bit_cast<uint64_t>(v));
  }
}

// Where the machine's long double is this very format, its conversions are an
// independent reference in both directions.
TEST(ExtendedFloat, AgreesWithHardwareExtended) {
  if (std::numeric_limits<long double>::digits != 64 || sizeof(long double) < 10) {
    GTEST_SKIP() << "long double is not the 80-bit extended format here";
  }
  std::mt19937_64 rng(777);
  for (int i = 0; i < 200000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (std::isnan(v)) continue;
    const long double ld = v;
    TExtended80 expected{};
    std::memcpy(expected.data(), &ld, 10);
    ASSERT_EQ(DoubleToExtended(v), expected) << v;
  }
  for (int i = 0; i < 200000; ++i) {
    TExtended80 bytes{};
    const uint64_t significand = rng() | (uint64_t{1} << 63);  // normal numbers only
    const uint16_t top = static_cast<uint16_t>(rng() % 0x7FFF);
    std::memcpy(bytes.data(), &significand, 8);
    bytes[8] = static_cast<uint8_t>(top);
    bytes[9] = static_cast<uint8_t>(top >> 8);
    if (i % 4 == 0) bytes[9] = static_cast<uint8_t>((bytes[9] & 0x80) | 0x3C | (i & 3));
    long double ld = 0;
    std::memcpy(&ld, bytes.data(), 10);
    const double expected = static_cast<double>(ld);
    ASSERT_EQ(std::bit_cast<uint64_t>(ExtendedToDouble(bytes)), std::bit_cast<uint64_t>(expected));
  }
}

}  // namespace
}  // namespace kevrin
