#pragma once

#include <array>
#include <cstdint>

namespace kevrin {

// The 10-byte IEEE 754 80-bit extended format of the value streams: a 64-bit significand
// with an explicit integer bit in bytes 0-7, then a 15-bit exponent (bias 16383) and the
// sign in bit 15 of bytes 8-9, all little-endian.
using TExtended80 = std::array<uint8_t, 10>;

// Exact: every double, including zeros, subnormals and infinities, has an extended form
// with the same value. A NaN becomes a quiet NaN keeping the payload's high bits.
TExtended80 DoubleToExtended(double value);

// Rounds to the nearest double (ties to even). Values beyond the double range become
// infinities, values below it zeros of the right sign, denormal and unnormal extended
// values are taken by their mathematical value, exponent 0x7FFF with a zero fraction is
// an infinity, and every other 0x7FFF pattern a quiet NaN.
double ExtendedToDouble(const TExtended80& bytes);

}  // namespace kevrin
