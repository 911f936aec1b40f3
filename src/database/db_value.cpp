#include "database/db_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

namespace kevrin {
namespace {

constexpr int64_t kCurrencyScale = TCurrency::kScale;

[[noreturn]] void ConvertFailure(std::string_view text, std::string_view kind) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + std::string(kind) + " value");
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int64_t ParseInt64(std::string_view text) {
  std::string_view t = Trimmed(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) ConvertFailure(text, "integer");
  return v;
}

double ParseDouble(std::string_view text) {
  std::string_view t = Trimmed(text);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size())
    ConvertFailure(text, "floating point");
  return v;
}

int64_t RoundToInt64(double d) {
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
    throw EConvertError("Value out of range");
  }
  return std::llround(d);
}

std::string FormatCurrency(TCurrency c) {
  // Unsigned arithmetic keeps INT64_MIN printable.
  bool negative = c.units < 0;
  uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(c.units) : static_cast<uint64_t>(c.units);
  std::string s = std::to_string(magnitude / kCurrencyScale);
  uint64_t frac = magnitude % kCurrencyScale;
  if (frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04llu", static_cast<unsigned long long>(frac));
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return negative ? "-" + s : s;
}

TCurrency ParseCurrency(std::string_view text) {
  std::string_view t = Trimmed(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  size_t dot = t.find('.');
  std::string_view whole = t.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  if ((whole.empty() && frac.empty()) || frac.size() > 4) ConvertFailure(text, "currency");
  for (char ch : whole)
    if (ch < '0' || ch > '9') ConvertFailure(text, "currency");
  for (char ch : frac)
    if (ch < '0' || ch > '9') ConvertFailure(text, "currency");
  int64_t w = 0;
  if (!whole.empty()) {
    auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), w);
    if (ec != std::errc() || w > std::numeric_limits<int64_t>::max() / kCurrencyScale) {
      ConvertFailure(text, "currency");
    }
  }
  int64_t f = 0;
  for (size_t i = 0; i < 4; ++i) f = f * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  int64_t v = w * kCurrencyScale + f;
  return TCurrency{negative ? -v : v};
}

std::string FormatDate(const TDateTimeFields& f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", f.year, f.month, f.day);
  return buf;
}

std::string FormatTimestamp(TDateTime t) {
  const TDateTimeFields f = t.Fields();
  char buf[48];
  std::snprintf(buf, sizeof buf, " %02u:%02u:%02u", f.hour, f.minute, f.second);
  std::string s = FormatDate(f) + buf;
  if (f.tick != 0) {
    std::snprintf(buf, sizeof buf, ".%04u", f.tick);
    s += buf;
  }
  return s;
}

// "yyyy-mm-dd" optionally followed by " hh:mm[:ss[.ffff]]".
TDateTime ParseTimestamp(std::string_view text) {
  std::string t(Trimmed(text));
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
  if (std::sscanf(t.c_str(), "%d-%d-%d%n", &y, &mo, &d, &consumed) != 3)
    ConvertFailure(text, "date");
  std::string rest = t.substr(static_cast<size_t>(consumed));
  unsigned frac = 0;
  if (!Trimmed(rest).empty()) {
    int seconds_end = 0;
    int n = std::sscanf(rest.c_str(), " %d:%d:%d%n", &h, &mi, &s, &seconds_end);
    if (n < 2 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
      ConvertFailure(text, "date");
    // Up to four digits of a second: ".5" is half a second.
    if (n == 3 && rest[static_cast<size_t>(seconds_end)] == '.') {
      unsigned scale = 1000;
      for (size_t i = static_cast<size_t>(seconds_end) + 1;
           i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && scale > 0; ++i, scale /= 10) {
        frac += static_cast<unsigned>(rest[i] - '0') * scale;
      }
    }
  }
  if (mo < 1 || d < 1) ConvertFailure(text, "date");
  try {
    return TDateTime::FromFields({y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                                  static_cast<unsigned>(h), static_cast<unsigned>(mi),
                                  static_cast<unsigned>(s), frac});
  } catch (const EDateTimeError&) {
    ConvertFailure(text, "date");
  }
}

}  // namespace

int32_t TValue::AsInteger() const {
  int64_t v = AsInt64();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw EConvertError("Integer overflow: " + std::to_string(v));
  }
  return static_cast<int32_t>(v);
}

int64_t TValue::AsInt64() const {
  switch (Kind()) {
    case TValueKind::kNull:
      return 0;
    case TValueKind::kInteger:
      return std::get<int32_t>(v_);
    case TValueKind::kInt64:
      return std::get<int64_t>(v_);
    case TValueKind::kDouble:
      return RoundToInt64(std::get<double>(v_));
    case TValueKind::kCurrency:
      return std::get<TCurrency>(v_).RoundHalfAwayFromZero();
    case TValueKind::kString:
      return ParseInt64(std::get<std::string>(v_));
    case TValueKind::kBlob:
      return ParseInt64(std::get<TBlobData>(v_).bytes);
    case TValueKind::kDate:
    case TValueKind::kTimestamp:
      break;
  }
  throw EConvertError("A date cannot be read as an integer");
}

double TValue::AsDouble() const {
  switch (Kind()) {
    case TValueKind::kNull:
      return 0;
    case TValueKind::kInteger:
      return std::get<int32_t>(v_);
    case TValueKind::kInt64:
      return static_cast<double>(std::get<int64_t>(v_));
    case TValueKind::kDouble:
      return std::get<double>(v_);
    case TValueKind::kCurrency:
      return std::get<TCurrency>(v_).ToDouble();
    case TValueKind::kString:
      return ParseDouble(std::get<std::string>(v_));
    case TValueKind::kBlob:
      return ParseDouble(std::get<TBlobData>(v_).bytes);
    case TValueKind::kDate:
    case TValueKind::kTimestamp:
      break;
  }
  throw EConvertError("A date cannot be read as a number");
}

TCurrency TValue::AsCurrency() const {
  switch (Kind()) {
    case TValueKind::kNull:
      return {};
    case TValueKind::kInteger:
      return {int64_t{std::get<int32_t>(v_)} * kCurrencyScale};
    case TValueKind::kInt64: {
      const int64_t v = std::get<int64_t>(v_);
      const std::optional<TCurrency> c = TCurrency::FromWhole(v);
      if (!c) throw EConvertError("Currency overflow: " + std::to_string(v));
      return *c;
    }
    case TValueKind::kDouble: {
      const std::optional<TCurrency> c = TCurrency::FromDouble(std::get<double>(v_));
      if (!c) throw EConvertError("Value out of range");
      return *c;
    }
    case TValueKind::kCurrency:
      return std::get<TCurrency>(v_);
    case TValueKind::kString:
      return ParseCurrency(std::get<std::string>(v_));
    case TValueKind::kBlob:
      return ParseCurrency(std::get<TBlobData>(v_).bytes);
    case TValueKind::kDate:
    case TValueKind::kTimestamp:
      break;
  }
  throw EConvertError("A date cannot be read as currency");
}

std::string TValue::AsString() const {
  switch (Kind()) {
    case TValueKind::kNull:
      return {};
    case TValueKind::kInteger:
      return std::to_string(std::get<int32_t>(v_));
    case TValueKind::kInt64:
      return std::to_string(std::get<int64_t>(v_));
    case TValueKind::kDouble: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.15g", std::get<double>(v_));
      return buf;
    }
    case TValueKind::kCurrency:
      return FormatCurrency(std::get<TCurrency>(v_));
    case TValueKind::kString:
      return std::get<std::string>(v_);
    case TValueKind::kDate:
      return FormatDate(std::get<kDateIndex>(v_).Fields());
    case TValueKind::kTimestamp:
      return FormatTimestamp(std::get<kTimestampIndex>(v_));
    case TValueKind::kBlob:
      return std::get<TBlobData>(v_).bytes;
  }
  return {};
}

TDateTime TValue::AsDate() const {
  return AsTimestamp().Day();
}

TDateTime TValue::AsTimestamp() const {
  switch (Kind()) {
    case TValueKind::kNull:
      return TDateTime{};
    case TValueKind::kDate:
      return std::get<kDateIndex>(v_).Day();
    case TValueKind::kTimestamp:
      return std::get<kTimestampIndex>(v_);
    case TValueKind::kString:
      return ParseTimestamp(std::get<std::string>(v_));
    default:
      break;
  }
  throw EConvertError("'" + AsString() + "' is not a valid date");
}

std::string TValue::AsBytes() const {
  if (Kind() == TValueKind::kBlob) return std::get<TBlobData>(v_).bytes;
  return AsString();
}

}  // namespace kevrin
