#include "protocol/variant.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text_encoding.h"
#include "protocol/errors.h"

namespace kevrin {
namespace {

[[noreturn]] void ConversionError(VarType from, const char* to) {
  throw EVariantError(std::string("Could not convert variant of type (") + Variant::TypeName(from) +
                      ") into type (" + to + ")");
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseInt64(std::string_view text, int64_t& out) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseDouble(std::string_view text, double& out) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Rounds half to even, as the variant conversions do; fails outside the 64-bit range.
bool RoundToInt64(double v, int64_t& out) {
  if (!std::isfinite(v)) return false;
  const double r = std::nearbyint(v);
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(r);
  return true;
}

}  // namespace

Variant Variant::Null() {
  return Variant(VarType::Null, 0);
}

Variant Variant::Single(float v) {
  Variant out(VarType::Single, 0);
  out.float_ = v;
  return out;
}

Variant Variant::Double(double v) {
  Variant out(VarType::Double, 0);
  out.float_ = v;
  return out;
}

Variant Variant::FromCurrency(TCurrency v) {
  return Variant(VarType::Currency, v.units);
}

Variant Variant::Date(TDateTime v) {
  Variant out(VarType::Date, 0);
  out.float_ = v.ole;
  return out;
}

Variant Variant::Boolean(bool v) {
  return Variant(VarType::Boolean, v ? 1 : 0);
}

Variant Variant::String(std::string utf8) {
  Variant out(VarType::String, 0);
  out.text_ = std::move(utf8);
  return out;
}

Variant Variant::WideString(std::u16string text) {
  Variant out(VarType::WideString, 0);
  out.wide_ = std::move(text);
  return out;
}

Variant Variant::Array(std::vector<Variant> items) {
  Variant out(VarType::Array, 0);
  out.items_ = std::move(items);
  return out;
}

bool Variant::IsInteger() const {
  switch (type_) {
    case VarType::ShortInt:
    case VarType::SmallInt:
    case VarType::Integer:
    case VarType::Byte:
    case VarType::Word:
    case VarType::LongWord:
    case VarType::Int64:
      return true;
    default:
      return false;
  }
}

int64_t Variant::ToInt64() const {
  if (IsInteger()) return int_;
  int64_t out = 0;
  switch (type_) {
    case VarType::Empty:
    case VarType::Null:
      return 0;
    case VarType::Boolean:
      return int_ != 0 ? -1 : 0;
    case VarType::Single:
    case VarType::Double:
    case VarType::Date:
      if (RoundToInt64(float_, out)) return out;
      break;
    case VarType::Currency:
      return CurrencyValue().RoundHalfToEven();
    case VarType::String:
    case VarType::WideString: {
      const std::string text = type_ == VarType::String ? text_ : Utf16ToUtf8(wide_);
      double d = 0;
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
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    ConversionError(type_, "Integer");
  }
  return static_cast<int32_t>(v);
}

double Variant::ToDouble() const {
  if (IsInteger()) return static_cast<double>(int_);
  double out = 0;
  switch (type_) {
    case VarType::Empty:
    case VarType::Null:
      return 0;
    case VarType::Boolean:
      return int_ != 0 ? -1 : 0;
    case VarType::Single:
    case VarType::Double:
    case VarType::Date:
      return float_;
    case VarType::Currency:
      return CurrencyValue().ToDouble();
    case VarType::String:
    case VarType::WideString:
      if (ParseDouble(type_ == VarType::String ? text_ : Utf16ToUtf8(wide_), out)) return out;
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
    case VarType::Empty:
    case VarType::Null:
      return "";
    case VarType::Boolean:
      return int_ != 0 ? "True" : "False";
    case VarType::Single:
    case VarType::Double:
    case VarType::Date:
    case VarType::Currency: {
      const double v = type_ == VarType::Currency ? CurrencyValue().ToDouble() : float_;
      const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
      return std::string(buffer, end);
    }
    case VarType::String:
      return text_;
    case VarType::WideString:
      return Utf16ToUtf8(wide_);
    default:
      break;
  }
  ConversionError(type_, "String");
}

bool operator==(const Variant& a, const Variant& b) {
  return a.type_ == b.type_ && a.int_ == b.int_ &&
         (a.float_ == b.float_ || (std::isnan(a.float_) && std::isnan(b.float_))) &&
         a.text_ == b.text_ && a.wide_ == b.wide_ && a.items_ == b.items_;
}

const char* Variant::TypeName(VarType type) {
  switch (type) {
    case VarType::Empty:
      return "Empty";
    case VarType::Null:
      return "Null";
    case VarType::ShortInt:
      return "ShortInt";
    case VarType::SmallInt:
      return "SmallInt";
    case VarType::Integer:
      return "Integer";
    case VarType::Byte:
      return "Byte";
    case VarType::Word:
      return "Word";
    case VarType::LongWord:
      return "LongWord";
    case VarType::Int64:
      return "Int64";
    case VarType::Single:
      return "Single";
    case VarType::Double:
      return "Double";
    case VarType::Currency:
      return "Currency";
    case VarType::Date:
      return "Date";
    case VarType::Boolean:
      return "Boolean";
    case VarType::String:
      return "String";
    case VarType::WideString:
      return "OleStr";
    case VarType::Array:
      return "Array";
  }
  return "Unknown";
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const char32_t cp = DecodeUtf8(utf8, pos);
    if (cp >= 0x10000) {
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
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

}  // namespace kevrin
