#pragma once

#include <cstdint>
#include <optional>

namespace kevrin {

// A fixed-point amount: a signed 64-bit count of 1/10000. It is the database's
// NUMERIC(18, 4) and the wire's currency value byte for byte (the count itself), so
// neither form is converted on its way through the program.
struct TCurrency {
  int64_t units = 0;

  static constexpr int64_t kScale = 10000;

  static constexpr TCurrency FromUnits(int64_t units) { return TCurrency{units}; }
  // `whole` amounts; empty when that is outside the range.
  static std::optional<TCurrency> FromWhole(int64_t whole);
  // `amount` rounded to 4 decimal places, halves away from zero (as the database rounds a
  // number it stores in a NUMERIC(18, 4)); empty when `amount` is not finite or the result
  // is outside the range.
  static std::optional<TCurrency> FromDouble(double amount);

  // The amount as a number: the count divided by 10000 (the nearest double).
  double ToDouble() const { return static_cast<double>(units) / kScale; }
  // The nearest whole amount, halves away from zero: the database's cast of a NUMERIC to
  // an integer.
  int64_t RoundHalfAwayFromZero() const;
  // The nearest whole amount, halves to the even one: the variant conversion rules.
  int64_t RoundHalfToEven() const;

  friend bool operator==(TCurrency, TCurrency) = default;
};

}  // namespace kevrin
