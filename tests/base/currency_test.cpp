#include "base/currency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace kevrin {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Amounts in: halves (products that are exactly x.5 in binary) go away from zero, and a
// result outside the 64-bit count is refused rather than wrapped.
TEST(Currency, FromDoubleRoundsHalvesAwayFromZeroAndRefusesTheOutOfRange) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double amount;
    std::optional<int64_t> units;
  } cases[] = {
      {0, 0},
      {1.5, 15000},
      {-1.5, -15000},
      {0.00005, 1},      // 0.5 units
      {-0.00005, -1},    // -0.5 units
      {0.00025, 3},      // 2.5 units
      {-0.00025, -3},    // -2.5 units
      {0.00125, 13},     // 12.5 units
      {1.23455, 12346},  // 12345.5 units
      {1.23456, 12346},
      {0.000049, 0},
      {-0.000049, 0},
      {922337203685477.0, 9223372036854769664},
      {-922337203685477.5808, kMin},         // -2^63 units: the lowest count
      {922337203685477.5807, std::nullopt},  // the nearest double is 2^63 units
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    const std::optional<TCurrency> got = TCurrency::FromDouble(c.amount);
    ASSERT_EQ(got.has_value(), c.units.has_value());
    if (got) {
      EXPECT_EQ(got->units, *c.units);
    }
  }
}

TEST(Currency, FromWholeScalesAndRefusesWhatDoesNotFit) {
  const struct {
    int64_t whole;
    std::optional<int64_t> units;
  } cases[] = {
      {0, 0},
      {7, 70000},
      {-7, -70000},
      {922337203685477, 9223372036854770000},
      {-922337203685477, -9223372036854770000},
      {922337203685478, std::nullopt},
      {-922337203685478, std::nullopt},
      {kMax, std::nullopt},
      {kMin, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole);
    const std::optional<TCurrency> got = TCurrency::FromWhole(c.whole);
    ASSERT_EQ(got.has_value(), c.units.has_value());
    if (got) {
      EXPECT_EQ(got->units, *c.units);
    }
  }
}

// Amounts out to whole numbers: the database's cast rounds halves away from zero, the
// variant rules to the even neighbour; they differ only on halves.
TEST(Currency, WholeAmountsRoundHalvesEachItsOwnWay) {
  const struct {
    int64_t units;
    int64_t away_from_zero;
    int64_t to_even;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 0},
      {4999, 0, 0},
      {5000, 1, 0},    // 0.5
      {-5000, -1, 0},  // -0.5
      {5001, 1, 1},
      {15000, 2, 2},  // 1.5
      {-15000, -2, -2},
      {25000, 3, 2},  // 2.5
      {-25000, -3, -2},
      {24999, 2, 2},
      {25001, 3, 3},
      {-24999, -2, -2},
      {-25001, -3, -3},
      {120000, 12, 12},
      {kMax, 922337203685478, 922337203685478},                 // 922337203685477.5807
      {kMin, -922337203685478, -922337203685478},               // -922337203685477.5808
      {kMax - 2807, 922337203685477, 922337203685477},          // ...477.3000
      {9223372036854765000, 922337203685477, 922337203685476},  // ...476.5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    EXPECT_EQ(TCurrency{c.units}.RoundHalfAwayFromZero(), c.away_from_zero);
    EXPECT_EQ(TCurrency{c.units}.RoundHalfToEven(), c.to_even);
  }
}

TEST(Currency, ToDoubleIsTheCountOverTenThousandAndComesBack) {
  const struct {
    int64_t units;
    double amount;
  } cases[] = {
      {0, 0.0},
      {15000, 1.5},
      {-1, -0.0001},
      {12345, 1.2345},
      {-123456789, -12345.6789},
      {999999999999, 99999999.9999},
      {kMin, -922337203685477.5808},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    EXPECT_EQ(TCurrency{c.units}.ToDouble(), c.amount);
    const std::optional<TCurrency> back = TCurrency::FromDouble(c.amount);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->units, c.units);
  }
  EXPECT_EQ(TCurrency::FromUnits(-3), TCurrency{-3});
}

}  // namespace
}  // namespace kevrin
