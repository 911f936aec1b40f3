/*
 * Converts amounts to and from a count of 1/10000, refusing values that the 64-bit count cannot
 * hold.
 */
#include "base/currency.h"

#include <cmath>
#include <limits>

namespace kevrin {

std::optional<TCurrency> TCurrency::FromWhole(int64_t whole) {
  // Both quotients are cut toward zero, so any value that passes can be multiplied by kScale
  // without overflow.
  if (whole > std::numeric_limits<int64_t>::max() / kScale ||
      whole < std::numeric_limits<int64_t>::min() / kScale) {
    return std::nullopt;
  }
  return TCurrency{whole * kScale};
}

std::optional<TCurrency> TCurrency::FromDouble(double amount) {
  const double scaled = amount * kScale;
  // 2^63 is the first double past the range; -2^63 is its lowest value.
  if (!std::isfinite(scaled) || scaled >= 9223372036854775808.0 ||
      scaled < -9223372036854775808.0) {
    return std::nullopt;
  }
  // 0.03125 scales to 312.5 and becomes 313 units; -0.03125 becomes -313.
  return TCurrency{std::llround(scaled)};
}

int64_t TCurrency::RoundHalfAwayFromZero() const {
  int64_t whole = units / kScale;
  const int64_t rest = units % kScale;
  // The sign comes from units because whole may be 0: -5000 units give whole 0 and rest -5000, and
  // the result is -1.
  if (2 * (rest < 0 ? -rest : rest) >= kScale) whole += units < 0 ? -1 : 1;
  return whole;
}

int64_t TCurrency::RoundHalfToEven() const {
  int64_t whole = units / kScale;
  const int64_t rest = units % kScale;
  const int64_t twice = 2 * (rest < 0 ? -rest : rest);
  // 25000 units are a tie on the even 2 and stay 2; 35000 are a tie on the odd 3 and become 4.
  if (twice > kScale || (twice == kScale && whole % 2 != 0)) whole += units < 0 ? -1 : 1;
  return whole;
}

}  // namespace kevrin
