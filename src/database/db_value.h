#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/currency.h"
#include "base/date_time.h"
#include "base/errors.h"

namespace kevrin {

// Raw bytes of a binary blob (never converted between character sets).
struct TBlobData {
  std::string bytes;
  friend bool operator==(const TBlobData&, const TBlobData&) = default;
};

enum class TValueKind {
  kNull,
  kInteger,
  kInt64,
  kDouble,
  kCurrency,
  kString,
  kDate,
  kTimestamp,
  kBlob
};

// A value that a parameter takes or a field holds. Strings are UTF-8.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

class TValue {
 public:
  TValue() = default;
  TValue(int32_t v) : v_(v) {}
  TValue(int64_t v) : v_(v) {}
  TValue(double v) : v_(v) {}
  TValue(TCurrency v) : v_(v) {}
  TValue(std::string v) : v_(std::move(v)) {}
  TValue(std::string_view v) : v_(std::string(v)) {}
  TValue(const char* v) : v_(std::string(v)) {}
  // A TIMESTAMP value.
  TValue(TDateTime v) : v_(std::in_place_index<kTimestampIndex>, v) {}
  TValue(TBlobData v) : v_(std::move(v)) {}

  static TValue Null() { return TValue(); }
  // A DATE value: the day of `day`, its time of day dropped where the value is used.
  static TValue FromDate(TDateTime day) {
    TValue v;
    v.v_.emplace<kDateIndex>(day);
    return v;
  }

  TValueKind Kind() const { return static_cast<TValueKind>(v_.index()); }
  bool IsNull() const { return Kind() == TValueKind::kNull; }

  // Conversions; a null reads as 0, the empty text, or the zero date (1899-12-30). A value
  // that does not convert raises EConvertError; a date outside the years 1 .. 9999 raises
  // EDateTimeError.
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsDouble() const;
  TCurrency AsCurrency() const;
  std::string AsString() const;
  // Midnight of the value's day.
  TDateTime AsDate() const;
  TDateTime AsTimestamp() const;
  // The bytes of a blob or a string; other kinds as AsString.
  std::string AsBytes() const;

  friend bool operator==(const TValue&, const TValue&) = default;

 private:
  // The alternatives in TValueKind's order; a date and a timestamp are both a TDateTime.
  static constexpr size_t kDateIndex = static_cast<size_t>(TValueKind::kDate);
  static constexpr size_t kTimestampIndex = static_cast<size_t>(TValueKind::kTimestamp);
  std::variant<std::monostate, int32_t, int64_t, double, TCurrency, std::string, TDateTime,
               TDateTime, TBlobData>
      v_;
};

// Boolean columns hold CHAR(1) "T" or "F"; index 0 is false, index 1 is true.
inline constexpr std::string_view BoolChars = "FT";

// True exactly for the text "T".
inline bool CharToBool(std::string_view text) {
  return text == "T";
}
inline std::string BoolToChar(bool value) {
  return std::string(1, BoolChars[value ? 1 : 0]);
}

}  // namespace kevrin
