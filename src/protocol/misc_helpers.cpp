/*
 * Small helpers for reading variants with a default, rounding currency, sizing files and splitting
 * text. They share no state and do not depend on one another; bad input to the rounding and file
 * functions is reported by exception.
 */
#include "protocol/misc_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "protocol/errors.h"

namespace kevrin {

// Only Null yields def. A value that cannot be converted still raises from ToInt32.
int32_t VarToIntDef(const Variant& value, int32_t def) {
  return value.IsNull() ? def : value.ToInt32();
}

int64_t VarToInt64Def(const Variant& value, int64_t def) {
  return value.IsNull() ? def : value.ToInt64();
}

TCurrency RND(int32_t factor, int32_t mode, TCurrency amount) {
  if (factor > 10000) {
    throw EAssertionFailed("More than 4 decimal places not allowed in function RND.");
  }
  if (factor < 1) throw EAssertionFailed("The factor of RND must be positive.");
  using TWide = __int128;
  // 128 bits, because a 64-bit amount times a factor of up to 10000 can exceed 64 bits.
  const TWide scaled = TWide{amount.units} * factor;  // a * F in 1/10000
  const TWide sign = amount.units < 0 ? -1 : 1;
  TWide result;  // in 1/10000
  if (mode == 0) {
    const TWide whole = scaled / TCurrency::kScale;  // truncated toward zero
    // The first decimal decides. For 1.2350 and factor 100, scaled is 1235000 (123.5), whole is
    // 123 and digit is 5, so the result is 124, or 1.24.
    TWide digit = (scaled / (TCurrency::kScale / 10)) % 10;
    if (digit < 0) digit = -digit;
    result = whole * TCurrency::kScale;
    if (digit > 4) result += sign * TCurrency::kScale;
  } else {
    TWide magnitude = scaled < 0 ? -scaled : scaled;
    // Adding a full unit before cutting the fraction rounds up: 1.2301 at factor 100 goes from
    // 123.01 to 124.01 to 124.
    if (mode == 1 && magnitude % TCurrency::kScale != 0) magnitude += TCurrency::kScale;
    magnitude -= magnitude % TCurrency::kScale;
    result = sign * magnitude;
  }
  // Divide by the factor, rounding to 4 decimal places (halves away from zero).
  TWide quotient = result / factor;
  const TWide remainder = result % factor;
  // Matters only for factors that do not divide 10000; for powers of ten the remainder is 0.
  if (2 * (remainder < 0 ? -remainder : remainder) >= factor) quotient += sign;
  // Rounding away from zero near the 64-bit limits can leave the range.
  if (quotient > std::numeric_limits<int64_t>::max() ||
      quotient < std::numeric_limits<int64_t>::min()) {
    throw EVariantError("Currency overflow in function RND.");
  }
  return TCurrency{static_cast<int64_t>(quotient)};
}

// Being a function, it has both a and b evaluated by the caller, unlike the ?: operator.
Variant IfThenVar(bool condition, const Variant& a, const Variant& b) {
  return condition ? a : b;
}

int32_t FileSizeOf(const std::string& file_name) {
  const int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Exception("Cannot open file \"" + file_name + "\". " + std::strerror(errno));
  }
  struct stat info {};
  const int rc = ::fstat(fd, &info);
  // Saved before close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) {
    throw Exception("Cannot read file \"" + file_name + "\". " + std::strerror(saved));
  }
  if (info.st_size > std::numeric_limits<int32_t>::max()) {
    throw Exception("File \"" + file_name + "\" is too large.");
  }
  return static_cast<int32_t>(info.st_size);
}

TStringList SplitByChars(std::string_view text, std::string_view separators, bool keep_empty) {
  TStringList tokens;
  std::string token;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool is_separator = separators.find(text[i]) != std::string_view::npos;
    // The last character also closes a token, so nothing is left over after the loop. "a,,b" gives
    // a and b, or a, an empty token and b with keep_empty; empty text gives no tokens either way.
    if (is_separator || i + 1 == text.size()) {
      if (!is_separator) token += text[i];
      if (!token.empty() || keep_empty) tokens.Add(token);
      token.clear();
    } else {
      token += text[i];
    }
  }
  return tokens;
}

}  // namespace kevrin
