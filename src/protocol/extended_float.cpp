#include "protocol/extended_float.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kevrin {
namespace {

constexpr int kExtendedBias = 16383;
constexpr uint64_t kIntegerBit = uint64_t{1} << 63;

TExtended80 Pack(bool negative, uint32_t exponent, uint64_t significand) {
  TExtended80 out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(significand >> (8 * i));
  const uint16_t top = static_cast<uint16_t>((negative ? 0x8000 : 0) | (exponent & 0x7FFF));
  out[8] = static_cast<uint8_t>(top);
  out[9] = static_cast<uint8_t>(top >> 8);
  return out;
}

}  // namespace

TExtended80 DoubleToExtended(double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const uint32_t exponent = static_cast<uint32_t>((bits >> 52) & 0x7FF);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);

  if (exponent == 0x7FF) {
    if (fraction == 0) return Pack(negative, 0x7FFF, kIntegerBit);
    // Quiet NaN: integer bit and quiet bit set, payload kept below them.
    return Pack(negative, 0x7FFF, kIntegerBit | (uint64_t{1} << 62) | (fraction << 11));
  }
  if (exponent == 0) {
    if (fraction == 0) return Pack(negative, 0, 0);
    // Subnormal double: value = fraction * 2^-1074; normalise into the extended range.
    const int top = 63 - std::countl_zero(fraction);  // 0..51
    const uint64_t significand = fraction << (63 - top);
    return Pack(negative, static_cast<uint32_t>(top - 1074 + kExtendedBias), significand);
  }
  return Pack(negative, static_cast<uint32_t>(static_cast<int>(exponent) - 1023 + kExtendedBias),
              kIntegerBit | (fraction << 11));
}

double ExtendedToDouble(const TExtended80& bytes) {
  uint64_t significand = 0;
  for (int i = 0; i < 8; ++i) significand |= uint64_t{bytes[i]} << (8 * i);
  const uint16_t top = static_cast<uint16_t>(bytes[8] | (bytes[9] << 8));
  const bool negative = (top & 0x8000) != 0;
  const int exponent = top & 0x7FFF;
  const double sign = negative ? -1.0 : 1.0;

  if (exponent == 0x7FFF) {
    if ((significand & ~kIntegerBit) == 0) return sign * std::numeric_limits<double>::infinity();
    const uint64_t payload = (significand >> 11) & ((uint64_t{1} << 51) - 1);
    const uint64_t nan =
        (uint64_t{negative} << 63) | (uint64_t{0x7FF} << 52) | (uint64_t{1} << 51) | payload;
    return std::bit_cast<double>(nan);
  }
  if (significand == 0) return negative ? -0.0 : 0.0;

  // value = significand * 2^scale, denormals using the minimum exponent.
  const int scale = std::max(exponent, 1) - kExtendedBias - 63;
  const int length = 64 - std::countl_zero(significand);
  const int leading = length - 1 + scale;  // exponent of the leading bit
  if (leading > 1023) return sign * std::numeric_limits<double>::infinity();
  // Exponent of the last bit kept: 53 significant bits, but never below 2^-1074.
  const int keep_lsb = std::max(leading - 52, -1074);
  const int drop = keep_lsb - scale;
  uint64_t kept;
  if (drop <= 0) {
    kept = significand;  // fits in 53 bits: exact
    return sign * std::ldexp(static_cast<double>(kept), scale);
  }
  if (drop > 64) return negative ? -0.0 : 0.0;  // below half of the smallest subnormal
  const unsigned __int128 wide = significand;
  kept = static_cast<uint64_t>(wide >> drop);
  const unsigned __int128 rest = wide & ((static_cast<unsigned __int128>(1) << drop) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
  if (rest > half || (rest == half && (kept & 1) != 0)) ++kept;
  // kept <= 2^53 and keep_lsb >= -1074: ldexp is exact or overflows to infinity.
  return sign * std::ldexp(static_cast<double>(kept), keep_lsb);
}

}  // namespace kevrin
