/*
 * Converts date-times between OLE doubles, calendar fields and the database's date and time pair.
 * The conversions meet in a signed tick count from OLE day 0: FromFields and FromFb build one and
 * pass it to FromTicks, while Fields, ToFb and Day start from Ticks. CheckTicks holds both
 * directions to the same range. FloorDiv splits ticks into a day and a time of day that is not
 * negative, also before day 0.
 */
#include "base/date_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace kevrin {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int64_t kTicksPerDay = TDateTime::kTicksPerDay;

// Day 0 of an OLE date and of the database's DATE, counted from 1970-01-01.
constexpr int64_t kOleDayZero =
    sys_days(std::chrono::year(1899) / 12 / 30).time_since_epoch().count();
// The two day zeros lie 15018 days apart, so the database's date 15018 is OLE day 0.
constexpr int64_t kFbDayZero =
    sys_days(std::chrono::year(1858) / 11 / 17).time_since_epoch().count();

// The database's range in OLE days: 0001-01-01 and 9999-12-31.
constexpr int64_t kFirstDay =
    sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch().count() - kOleDayZero;
constexpr int64_t kLastDay =
    sys_days(std::chrono::year(9999) / 12 / 31).time_since_epoch().count() - kOleDayZero;
constexpr int64_t kFirstTick = kFirstDay * kTicksPerDay;
// One tick before the midnight that ends 9999-12-31, so the whole last day is in range.
constexpr int64_t kLastTick = (kLastDay + 1) * kTicksPerDay - 1;

constexpr const char* kRangeText = " is outside the range 0001-01-01 .. 9999-12-31";

// Rounds down for a positive b, where plain division cuts toward zero. One tick before day 0 gives
// day -1 rather than 0, and an exact multiple is left as it is.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Seventeen significant digits identify a double exactly, so the error text shows the very value
// that was refused.
std::string OleText(double ole) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", ole);
  return buf;
}

void CheckTicks(int64_t ticks) {
  if (ticks < kFirstTick || ticks > kLastTick) {
    const int64_t day = FloorDiv(ticks, kTicksPerDay);
    const year_month_day ymd{sys_days(days(day + kOleDayZero))};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    throw EDateTimeError("Date " + std::string(buf) + kRangeText);
  }
}

}  // namespace

TDateTime TDateTime::FromTicks(int64_t ticks) {
  CheckTicks(ticks);
  const int64_t day = FloorDiv(ticks, kTicksPerDay);
  if (day >= 0) return TDateTime{static_cast<double>(ticks) / kTicksPerDay};
  // Before day 0 the whole days count backward while the time of day still counts forward:
  // the magnitude is whole days plus the fraction of the day.
  const int64_t time = ticks - day * kTicksPerDay;
  // For 06:00 on the day before day 0, ticks are -0.75 of a day, day is -1 and time is a quarter
  // day, which gives -1.25. Dividing the ticks directly would give -0.75, which Ticks reads as
  // 18:00 on day 0.
  return TDateTime{-static_cast<double>(-day * kTicksPerDay + time) / kTicksPerDay};
}

TDateTime TDateTime::FromFields(const TDateTimeFields& f) {
  const year_month_day ymd{std::chrono::year(f.year), std::chrono::month(f.month),
                           std::chrono::day(f.day)};
  // The year is tested as the plain number because std::chrono::year holds a narrower range. These
  // limits only keep the arithmetic sound; FromTicks then applies the real range, so year 10000
  // passes here and is refused there.
  if (f.year < -30000 || f.year > 30000 || !ymd.ok() || f.hour > 23 || f.minute > 59 ||
      f.second > 59 || f.tick >= kTicksPerSecond) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "'%04d-%02u-%02u %02u:%02u:%02u.%04u' is not a valid date-time",
                  f.year, f.month, f.day, f.hour, f.minute, f.second, f.tick);
    throw EDateTimeError(buf);
  }
  const int64_t day = sys_days(ymd).time_since_epoch().count() - kOleDayZero;
  const int64_t seconds = int64_t{f.hour} * 3600 + int64_t{f.minute} * 60 + f.second;
  return FromTicks(day * kTicksPerDay + seconds * kTicksPerSecond + f.tick);
}

TDateTime TDateTime::FromFb(TFbTimestamp stored) {
  if (stored.time >= kTicksPerDay) {
    throw EDateTimeError("Time of day " + std::to_string(stored.time) +
                         " is not below one day of 1/10000 s");
  }
  // Widening the date to 64 bits first keeps the shift between the day zeros from overflowing.
  const int64_t day = int64_t{stored.date} + kFbDayZero - kOleDayZero;
  return FromTicks(day * kTicksPerDay + stored.time);
}

TDateTime TDateTime::FromFbTime(uint32_t time) {
  // The date passed is the one that FromFb maps to OLE day 0, so the result is the bare fraction
  // of a day: noon gives 0.5. FromFb also refuses a time of a full day or more.
  return FromFb(TFbTimestamp{static_cast<int32_t>(kOleDayZero - kFbDayZero), time});
}

int64_t TDateTime::Ticks() const {
  // Whole days within one day of the range; beyond, the tick count could overflow.
  if (!std::isfinite(ole)) throw EDateTimeError("'" + OleText(ole) + "' is not a valid date-time");
  if (ole < static_cast<double>(kFirstDay - 1) || ole > static_cast<double>(kLastDay + 1)) {
    throw EDateTimeError("Date-time " + OleText(ole) + kRangeText);
  }
  const double whole = std::trunc(ole);
  // Exact: `whole` is 0 or lies within a factor of two of `ole`.
  const double fraction = std::fabs(ole - whole);
  // The fraction is added even when whole is negative, which reverses FromTicks: -1.25 becomes
  // minus one day plus a quarter day. Between -1 and 0 the sign has no effect, so -0.25 and 0.25
  // give the same ticks.
  const int64_t ticks = static_cast<int64_t>(whole) * kTicksPerDay +
                        std::llround(fraction * static_cast<double>(kTicksPerDay));
  // The test on the double lets in up to a day too much, and rounding can carry the last instant
  // of 9999-12-31 into the next day. The exact limit is applied here.
  CheckTicks(ticks);
  return ticks;
}

TDateTimeFields TDateTime::Fields() const {
  const int64_t ticks = Ticks();
  const int64_t day = FloorDiv(ticks, kTicksPerDay);
  // Not negative, because day was rounded down; the divisions and the unsigned casts below depend
  // on that.
  const int64_t time = ticks - day * kTicksPerDay;
  const year_month_day ymd{sys_days(days(day + kOleDayZero))};
  const int64_t seconds = time / kTicksPerSecond;
  TDateTimeFields f;
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  f.hour = static_cast<unsigned>(seconds / 3600);
  f.minute = static_cast<unsigned>(seconds / 60 % 60);
  f.second = static_cast<unsigned>(seconds % 60);
  f.tick = static_cast<unsigned>(time % kTicksPerSecond);
  return f;
}

TFbTimestamp TDateTime::ToFb() const {
  const int64_t ticks = Ticks();
  const int64_t day = FloorDiv(ticks, kTicksPerDay);
  // Reverses the day shift of FromFb. The range check in Ticks keeps the day well within 32 bits.
  return TFbTimestamp{static_cast<int32_t>(day + kOleDayZero - kFbDayZero),
                      static_cast<uint32_t>(ticks - day * kTicksPerDay)};
}

TDateTime TDateTime::Day() const {
  // Rounding to ticks comes before the cut to midnight, so a value less than half a tick before
  // midnight yields the following day.
  return FromTicks(FloorDiv(Ticks(), kTicksPerDay) * kTicksPerDay);
}

}  // namespace kevrin
