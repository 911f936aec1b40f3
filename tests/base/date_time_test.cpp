#include "base/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <string>

namespace kevrin {
namespace {

constexpr int64_t kDay = TDateTime::kTicksPerDay;
constexpr int64_t kHour = 3600 * TDateTime::kTicksPerSecond;
// Day 0 of an OLE date (1899-12-30) as the database's DATE.
constexpr int32_t kOleZeroAsFb = 15018;

// A fraction of a day given in ticks, for building doubles off the tick grid.
constexpr double Ticks(double ticks) {
  return ticks / static_cast<double>(kDay);
}

// Every direction at once: the double to its fields, its ticks and its stored form, and
// the tick count back to the double the program writes for it (`canonical`: the same
// double unless the value was off the tick grid or named a moment twice, as -0.5 does).
TEST(TDateTime, GoldenCasesConvertEveryWay) {
  const struct {
    double ole;
    TDateTimeFields fields;
    int64_t ticks;
    TFbTimestamp fb;
    double canonical;
  } cases[] = {
      {0, {1899, 12, 30, 0, 0, 0, 0}, 0, {kOleZeroAsFb, 0}, 0},
      {1.0, {1899, 12, 31, 0, 0, 0, 0}, kDay, {kOleZeroAsFb + 1, 0}, 1.0},
      {0.5, {1899, 12, 30, 12, 0, 0, 0}, kDay / 2, {kOleZeroAsFb, kDay / 2}, 0.5},
      {2.75,
       {1900, 1, 1, 18, 0, 0, 0},
       2 * kDay + 18 * kHour,
       {kOleZeroAsFb + 2, 18 * kHour},
       2.75},
      {61.0, {1900, 3, 1, 0, 0, 0, 0}, 61 * kDay, {15079, 0}, 61.0},
      // Before day 0 the whole days count backward and the time of day still forward.
      {-1.0, {1899, 12, 29, 0, 0, 0, 0}, -kDay, {kOleZeroAsFb - 1, 0}, -1.0},
      {-1.25, {1899, 12, 29, 6, 0, 0, 0}, -kDay + 6 * kHour, {kOleZeroAsFb - 1, 6 * kHour}, -1.25},
      {-1.75,
       {1899, 12, 29, 18, 0, 0, 0},
       -kDay + 18 * kHour,
       {kOleZeroAsFb - 1, 18 * kHour},
       -1.75},
      {-29.5, {1899, 12, 1, 12, 0, 0, 0}, -29 * kDay + 12 * kHour, {14989, 12 * kHour}, -29.5},
      {-36522.125,
       {1800, 1, 1, 3, 0, 0, 0},
       -36522 * kDay + 3 * kHour,
       {-21504, 3 * kHour},
       -36522.125},
      // -0.5 is day 0 at noon: the moment 0.5 names, written back as 0.5.
      {-0.5, {1899, 12, 30, 12, 0, 0, 0}, kDay / 2, {kOleZeroAsFb, kDay / 2}, 0.5},
      // Day boundaries: the last tick of a day, and a double that rounds over midnight.
      {1.0 - Ticks(1),
       {1899, 12, 30, 23, 59, 59, 9999},
       kDay - 1,
       {kOleZeroAsFb, kDay - 1},
       0.9999999988425926},
      {-1.0 - (1.0 - Ticks(1)),
       {1899, 12, 29, 23, 59, 59, 9999},
       -1,
       {kOleZeroAsFb - 1, kDay - 1},
       -1.9999999988425925},
      {1.0 - Ticks(0.4), {1899, 12, 31, 0, 0, 0, 0}, kDay, {kOleZeroAsFb + 1, 0}, 1.0},
      {-2.0 + Ticks(0.4), {1899, 12, 30, 0, 0, 0, 0}, 0, {kOleZeroAsFb, 0}, 0},
      // The nearest tick, on either side of day 0.
      {45000.5 + Ticks(1.4),
       {2023, 3, 15, 12, 0, 0, 1},
       45000 * kDay + 12 * kHour + 1,
       {60018, 12 * kHour + 1},
       45000.50000000116},
      {45000.5 + Ticks(1.6),
       {2023, 3, 15, 12, 0, 0, 2},
       45000 * kDay + 12 * kHour + 2,
       {60018, 12 * kHour + 2},
       45000.500000002314},
      {-1.25 - Ticks(1.6),
       {1899, 12, 29, 6, 0, 0, 2},
       -kDay + 6 * kHour + 2,
       {kOleZeroAsFb - 1, 6 * kHour + 2},
       -1.2500000023148148},
      {-1.25 - Ticks(1.4),
       {1899, 12, 29, 6, 0, 0, 1},
       -kDay + 6 * kHour + 1,
       {kOleZeroAsFb - 1, 6 * kHour + 1},
       -1.2500000011574075},
      // Near today.
      {46374.0, {2026, 12, 18, 0, 0, 0, 0}, 46374 * kDay, {61392, 0}, 46374.0},
      {45351.0 + 0.5 + Ticks(12345),
       {2024, 2, 29, 12, 0, 1, 2345},
       45351 * kDay + 12 * kHour + 12345,
       {60369, 12 * kHour + 12345},
       45351.50001428819},
      // The database's limits.
      {-693593.0, {1, 1, 1, 0, 0, 0, 0}, -693593 * kDay, {-678575, 0}, -693593.0},
      {-693593.5,
       {1, 1, 1, 12, 0, 0, 0},
       -693593 * kDay + 12 * kHour,
       {-678575, 12 * kHour},
       -693593.5},
      {2958465.0 + 1.0 - Ticks(1),
       {9999, 12, 31, 23, 59, 59, 9999},
       2958466 * kDay - 1,
       {2973483, kDay - 1},
       2958465.999999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << c.ole);
    const TDateTime value{c.ole};
    EXPECT_EQ(value.Fields(), c.fields);
    EXPECT_EQ(value.Ticks(), c.ticks);
    EXPECT_EQ(value.ToFb(), c.fb);
    EXPECT_EQ(TDateTime::FromTicks(c.ticks).ole, c.canonical);
    EXPECT_EQ(TDateTime::FromFields(c.fields).ole, c.canonical);
    EXPECT_EQ(TDateTime::FromFb(c.fb).ole, c.canonical);
    EXPECT_EQ(value.Day(), TDateTime::FromTicks(c.ticks - ((c.ticks % kDay) + kDay) % kDay));
  }
}

// Whatever the database stores comes back from its double as the same tick, all over the
// range: the first and last days, the last tick of a day, and a spread in between.
TEST(TDateTime, EveryStoredTickSurvivesTheDouble) {
  const int32_t first = -678575;  // 0001-01-01
  const int32_t last = 2973483;   // 9999-12-31
  const uint32_t times[] = {0, 1, 5000, 9999, 12345678, kDay / 2 - 1, kDay / 2, kDay - 2, kDay - 1};
  int checked = 0;
  for (int32_t date = first; date <= last; date += 997) {
    for (const int32_t d : {date, last - (date - first)}) {
      for (const uint32_t time : times) {
        const TFbTimestamp stored{d, time};
        const TDateTime value = TDateTime::FromFb(stored);
        ASSERT_EQ(value.ToFb(), stored) << d << " " << time;
        ASSERT_EQ(TDateTime::FromFields(value.Fields()), value) << d << " " << time;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 60000);
}

TEST(TDateTime, WhatCannotBeADatabaseValueIsRefusedClearly) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double refused[] = {
      -693594.0,                     // 0000-12-31
      -693595.0 + Ticks(1),          // 0000-12-31 23:59:59.9999, a tick before 0001-01-01
      2958466.0,                     // 10000-01-01
      2958465.0 + 1.0 - Ticks(0.4),  // rounds over the last midnight
      1e300,
      -1e300,
      kInf,
      -kInf,
      std::nan(""),
  };
  for (const double ole : refused) {
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << ole);
    EXPECT_THROW(TDateTime{ole}.Ticks(), EDateTimeError);
    EXPECT_THROW(TDateTime{ole}.Fields(), EDateTimeError);
    EXPECT_THROW(TDateTime{ole}.ToFb(), EDateTimeError);
  }
  const TDateTimeFields bad_fields[] = {
      {0, 12, 31, 0, 0, 0, 0},   {10000, 1, 1, 0, 0, 0, 0}, {2023, 2, 29, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0},
      {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 10000},
  };
  for (const TDateTimeFields& f : bad_fields) {
    SCOPED_TRACE(f.year);
    EXPECT_THROW(TDateTime::FromFields(f), EDateTimeError);
  }
  EXPECT_THROW(TDateTime::FromFb({-678576, 0}), EDateTimeError);
  EXPECT_THROW(TDateTime::FromFb({2973484, 0}), EDateTimeError);
  EXPECT_THROW(TDateTime::FromFb({0, kDay}), EDateTimeError);
  EXPECT_THROW(TDateTime::FromTicks(-693593 * kDay - 1), EDateTimeError);
  EXPECT_THROW(TDateTime::FromTicks(2958466 * kDay), EDateTimeError);

  // The texts say what was wrong.
  const auto message = [](auto convert) {
    try {
      convert();
    } catch (const EDateTimeError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { TDateTime{2958466.0}.ToFb(); }),
            "Date 10000-01-01 is outside the range 0001-01-01 .. 9999-12-31");
  EXPECT_EQ(message([] { TDateTime{-693594.0}.Ticks(); }),
            "Date 0000-12-31 is outside the range 0001-01-01 .. 9999-12-31");
  EXPECT_EQ(message([] { TDateTime{1e300}.Ticks(); }),
            "Date-time 1.0000000000000001e+300 is outside the range 0001-01-01 .. 9999-12-31");
  EXPECT_EQ(message([] { TDateTime{std::nan("")}.Ticks(); }), "'nan' is not a valid date-time");
  EXPECT_EQ(message([] {
              TDateTime::FromFields({2023, 2, 29, 10, 0, 0, 0});
            }),
            "'2023-02-29 10:00:00.0000' is not a valid date-time");
}

// A TIME value alone is a time of day on day 0, as an OLE date holds one.
TEST(TDateTime, TimeOfDayAloneLiesOnDayZero) {
  EXPECT_EQ(TDateTime::FromFbTime(0).ole, 0.0);
  EXPECT_EQ(TDateTime::FromFbTime(18 * kHour).ole, 0.75);
  EXPECT_EQ(TDateTime::FromFbTime(kDay - 1).Fields(),
            (TDateTimeFields{1899, 12, 30, 23, 59, 59, 9999}));
  EXPECT_THROW(TDateTime::FromFbTime(kDay), EDateTimeError);
  EXPECT_EQ(TDateTime::FromOle(-1.25), TDateTime{-1.25});
}

}  // namespace
}  // namespace kevrin
