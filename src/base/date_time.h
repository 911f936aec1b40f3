#pragma once

#include <cstdint>

#include "base/errors.h"

namespace kevrin {

// A date-time that cannot be converted: not a number, or outside the years 0001 .. 9999.
class EDateTimeError : public Exception {
 public:
  using Exception::Exception;
};

// The calendar fields of a moment; `tick` counts 1/10000 s within the second.
struct TDateTimeFields {
  int year = 1899;
  unsigned month = 12;
  unsigned day = 30;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned tick = 0;

  friend bool operator==(const TDateTimeFields&, const TDateTimeFields&) = default;
};

// The database's stored form of a TIMESTAMP: days since 1858-11-17 and 1/10000 s since
// midnight.
struct TFbTimestamp {
  int32_t date = 0;
  uint32_t time = 0;

  friend bool operator==(TFbTimestamp, TFbTimestamp) = default;
};

// A date-time as an OLE Automation date: days since 1899-12-30 00:00. The integer part
// counts whole days (backward when negative); the fraction's magnitude is always the time
// of day counted forward from that day's midnight, so -1.25 is 1899-12-29 06:00 and -0.5
// is the same moment as 0.5. The double is the wire's date value byte for byte; everything
// the program does with a date-time (calendar fields, the database's 1/10000 s ticks) is
// converted here.
//
// The moments the database holds (0001-01-01 00:00 .. 9999-12-31 23:59:59.9999) convert to
// ticks and back without loss; a conversion beyond them raises EDateTimeError.
struct TDateTime {
  double ole = 0;

  static constexpr int64_t kTicksPerSecond = 10000;
  static constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;

  static constexpr TDateTime FromOle(double ole) { return TDateTime{ole}; }
  // The moment `ticks` 1/10000 s after 1899-12-30 00:00 (before it when negative): the
  // nearest double. Raises EDateTimeError outside the database's range.
  static TDateTime FromTicks(int64_t ticks);
  // Raises EDateTimeError for fields that are not a real date and time of day, and for a
  // year outside 1 .. 9999.
  static TDateTime FromFields(const TDateTimeFields& fields);
  // Raises EDateTimeError for a time of day of a whole day or more, and outside the range.
  static TDateTime FromFb(TFbTimestamp stored);
  // A TIME value alone: the time of day on day 0 (1899-12-30), as OLE dates hold a time.
  static TDateTime FromFbTime(uint32_t time);

  // The moment in 1/10000 s since 1899-12-30 00:00, rounded to the nearest tick (a half
  // tick forward in time). Raises EDateTimeError when the value is not finite or the
  // moment is outside the database's range.
  int64_t Ticks() const;
  // The calendar fields of Ticks().
  TDateTimeFields Fields() const;
  // The database's stored form of Ticks().
  TFbTimestamp ToFb() const;
  // Midnight at the start of this moment's day.
  TDateTime Day() const;

  // The doubles themselves: -0.5 and 0.5 are one moment but two different wire values.
  friend bool operator==(TDateTime, TDateTime) = default;
};

}  // namespace kevrin
