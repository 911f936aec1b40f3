/*
 * Builds, converts and compares values whose type_ says which field holds the content: int_ for
 * integers, booleans and currency units, float_ for floating-point numbers and dates, and text_,
 * wide_ or items_ for strings and arrays. The factories fill the field that belongs to their type,
 * and the conversions switch on type_ to find it again. Empty and Null convert to zero or an empty
 * string, while a value that no rule covers ends in ConversionError. Numeric text passes through
 * the parsing helpers, with wide strings turned into UTF-8 first.
 */
#include "protocol/variant.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text_encoding.h"
#include "protocol/errors.h"

namespace kevrin {
namespace {

// Being noreturn lets the conversions end with this call without a return value after it.
[[noreturn]] void ConversionError(TVarType from, const char* to) {
  throw EVariantError(std::string("Could not convert variant of type (") + Variant::TypeName(from) +
                      ") into type (" + to + ")");
}

// Strips spaces and tabs but not line breaks, so "5\n" fails to parse as a number.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseInt64(std::string_view text, int64_t& out) {
  text = Trim(text);
  // std::from_chars accepts a leading minus but not a plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used up: "12.5" stops at the point and fails, although out has already
  // been set to 12.
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseDouble(std::string_view text, double& out) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  // std::from_chars also reads "inf" and "nan", which the finite test rejects.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Rounds half to even, as the variant conversions do; fails outside the 64-bit range.
bool RoundToInt64(double v, int64_t& out) {
  if (!std::isfinite(v)) return false;
  // Relies on the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
  const double r = std::nearbyint(v);
  // The bounds are -2^63 and 2^63. The upper one is excluded because it does not fit, and the
  // largest int64_t has no exact double to compare with.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(r);
  return true;
}

}  // namespace

Variant Variant::Null() {
  return Variant(TVarType::kNull, 0);
}

Variant Variant::Single(float v) {
  Variant out(TVarType::kSingle, 0);
  out.float_ = v;
  return out;
}

Variant Variant::Double(double v) {
  Variant out(TVarType::kDouble, 0);
  out.float_ = v;
  return out;
}

Variant Variant::FromCurrency(TCurrency v) {
  // The scaled units go into int_ rather than float_, so the amount stays exact.
  return Variant(TVarType::kCurrency, v.units);
}

Variant Variant::Date(TDateTime v) {
  Variant out(TVarType::kDate, 0);
  out.float_ = v.ole;
  return out;
}

Variant Variant::Boolean(bool v) {
  return Variant(TVarType::kBoolean, v ? 1 : 0);
}

Variant Variant::String(std::string utf8) {
  Variant out(TVarType::kString, 0);
  out.text_ = std::move(utf8);
  return out;
}

Variant Variant::WideString(std::u16string text) {
  Variant out(TVarType::kWideString, 0);
  out.wide_ = std::move(text);
  return out;
}

Variant Variant::Array(std::vector<Variant> items) {
  Variant out(TVarType::kArray, 0);
  out.items_ = std::move(items);
  return out;
}

// Names the types whose int_ is the number itself. Boolean and Currency use int_ too but are left
// out, since the conversions must map or unscale them first.
bool Variant::IsInteger() const {
  switch (type_) {
    case TVarType::kShortInt:
    case TVarType::kSmallInt:
    case TVarType::kInteger:
    case TVarType::kByte:
    case TVarType::kWord:
    case TVarType::kLongWord:
    case TVarType::kInt64:
      return true;
    default:
      return false;
  }
}

int64_t Variant::ToInt64() const {
  if (IsInteger()) return int_;
  int64_t out = 0;
  switch (type_) {
    case TVarType::kEmpty:
    case TVarType::kNull:
      return 0;
    case TVarType::kBoolean:
      return int_ != 0 ? -1 : 0;
    case TVarType::kSingle:
    case TVarType::kDouble:
    case TVarType::kDate:
      if (RoundToInt64(float_, out)) return out;
      break;
    case TVarType::kCurrency:
      return CurrencyValue().RoundHalfToEven();
    case TVarType::kString:
    case TVarType::kWideString: {
      const std::string text = type_ == TVarType::kString ? text_ : Utf16ToUtf8(wide_);
      double d = 0;
      // Integer text is tried first to stay exact: "9007199254740993" would end in 2 after a trip
      // through double. "2.5" fails here and becomes 2 on the next line, which overwrites whatever
      // the failed parse left in out.
      if (ParseInt64(text, out)) return out;
      if (ParseDouble(text, d) && RoundToInt64(d, out)) return out;
      break;
    }
    default:
      break;
  }
  ConversionError(type_, "Int64");
}

int32_t Variant::ToInt32() const {
  const int64_t v = ToInt64();
  // The range is tested after rounding: 2147483647.4 is accepted, while 2147483647.5 rounds to
  // 2147483648 and is refused.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    ConversionError(type_, "Integer");
  }
  return static_cast<int32_t>(v);
}

double Variant::ToDouble() const {
  if (IsInteger()) return static_cast<double>(int_);
  double out = 0;
  switch (type_) {
    case TVarType::kEmpty:
    case TVarType::kNull:
      return 0;
    case TVarType::kBoolean:
      return int_ != 0 ? -1 : 0;
    case TVarType::kSingle:
    case TVarType::kDouble:
    case TVarType::kDate:
      return float_;
    case TVarType::kCurrency:
      return CurrencyValue().ToDouble();
    case TVarType::kString:
    case TVarType::kWideString:
      if (ParseDouble(type_ == TVarType::kString ? text_ : Utf16ToUtf8(wide_), out)) return out;
      break;
    default:
      break;
  }
  ConversionError(type_, "Double");
}

std::string Variant::ToString() const {
  if (IsInteger()) return std::to_string(int_);
  char buffer[64];
  switch (type_) {
    case TVarType::kEmpty:
    case TVarType::kNull:
      return "";
    case TVarType::kBoolean:
      return int_ != 0 ? "True" : "False";
    case TVarType::kSingle:
    case TVarType::kDouble:
    case TVarType::kDate:
    case TVarType::kCurrency: {
      const double v = type_ == TVarType::kCurrency ? CurrencyValue().ToDouble() : float_;
      // Gives the shortest text that reads back as the same double, whatever the locale. A date
      // therefore prints as its plain number, and a Single made from 0.1f prints as
      // 0.10000000149011612.
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
      return std::string(buffer, end);
    }
    case TVarType::kString:
      return text_;
    case TVarType::kWideString:
      return Utf16ToUtf8(wide_);
    default:
      break;
  }
  ConversionError(type_, "String");
}

// Types must match, so Integer 1 and Double 1 differ. Two NaNs count as equal, so a variant
// holding NaN still equals its copy.
bool operator==(const Variant& a, const Variant& b) {
  return a.type_ == b.type_ && a.int_ == b.int_ &&
         (a.float_ == b.float_ || (std::isnan(a.float_) && std::isnan(b.float_))) &&
         a.text_ == b.text_ && a.wide_ == b.wide_ && a.items_ == b.items_;
}

const char* Variant::TypeName(TVarType type) {
  switch (type) {
    case TVarType::kEmpty:
      return "Empty";
    case TVarType::kNull:
      return "Null";
    case TVarType::kShortInt:
      return "ShortInt";
    case TVarType::kSmallInt:
      return "SmallInt";
    case TVarType::kInteger:
      return "Integer";
    case TVarType::kByte:
      return "Byte";
    case TVarType::kWord:
      return "Word";
    case TVarType::kLongWord:
      return "LongWord";
    case TVarType::kInt64:
      return "Int64";
    case TVarType::kSingle:
      return "Single";
    case TVarType::kDouble:
      return "Double";
    case TVarType::kCurrency:
      return "Currency";
    case TVarType::kDate:
      return "Date";
    case TVarType::kBoolean:
      return "Boolean";
    case TVarType::kString:
      return "String";
    case TVarType::kWideString:
      return "OleStr";
    case TVarType::kArray:
      return "Array";
  }
  return "Unknown";
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    // DecodeUtf8 moves pos forward, which is why the loop has no step of its own.
    const char32_t cp = DecodeUtf8(utf8, pos);
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 gives 0xD83D and 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 2);
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the very end
    // is not read past.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // The reverse of the split in Utf8ToUtf16: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra increment then skips the low surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

}  // namespace kevrin
