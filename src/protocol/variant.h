#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/currency.h"
#include "base/date_time.h"

namespace kevrin {

// The kinds of value a Variant holds: the kinds the value streams and the component
// stream's variant rules distinguish.
enum class TVarType {
  kEmpty,
  kNull,
  kShortInt,  // 8-bit signed
  kSmallInt,  // 16-bit signed
  kInteger,   // 32-bit signed
  kByte,      // 8-bit unsigned
  kWord,      // 16-bit unsigned
  kLongWord,  // 32-bit unsigned
  kInt64,
  kSingle,
  kDouble,
  kCurrency,
  kDate,
  kBoolean,
  kString,      // 8-bit string; held as UTF-8 text inside the program
  kWideString,  // UTF-16
  kArray,
};

// A small tagged value. Integers of every width are kept as int64, floats as double
// (a Single is rounded to float precision when stored).
class Variant {
 public:
  Variant() = default;  // Empty
  static Variant Null();
  static Variant ShortInt(int8_t v) { return Variant(TVarType::kShortInt, v); }
  static Variant SmallInt(int16_t v) { return Variant(TVarType::kSmallInt, v); }
  static Variant Integer(int32_t v) { return Variant(TVarType::kInteger, v); }
  static Variant Byte(uint8_t v) { return Variant(TVarType::kByte, v); }
  static Variant Word(uint16_t v) { return Variant(TVarType::kWord, v); }
  static Variant LongWord(uint32_t v) { return Variant(TVarType::kLongWord, v); }
  static Variant Int64(int64_t v) { return Variant(TVarType::kInt64, v); }
  static Variant Single(float v);
  static Variant Double(double v);
  static Variant FromCurrency(TCurrency v);
  static Variant Date(TDateTime v);
  static Variant Boolean(bool v);
  static Variant String(std::string utf8);
  static Variant WideString(std::u16string text);
  static Variant Array(std::vector<Variant> items);

  TVarType Type() const { return type_; }
  bool IsEmpty() const { return type_ == TVarType::kEmpty; }
  bool IsNull() const { return type_ == TVarType::kNull; }
  bool IsInteger() const;  // any of the integer kinds

  // The stored payloads; each is meaningful only for its kinds.
  int64_t IntegerValue() const { return int_; }
  double FloatValue() const { return float_; }  // Single, Double, Date
  TCurrency CurrencyValue() const { return TCurrency{int_}; }
  bool BooleanValue() const { return int_ != 0; }
  const std::string& StringValue() const { return text_; }
  const std::u16string& WideStringValue() const { return wide_; }

  // Conversions with the usual variant rules; EVariantError when impossible
  // (Empty and Null give 0 and "", a text must hold a decimal integer or number,
  // True is -1, an array never converts).
  int64_t ToInt64() const;
  int32_t ToInt32() const;  // also fails outside the 32-bit range
  double ToDouble() const;
  std::string ToString() const;  // UTF-8

  // Same kind and same value.
  friend bool operator==(const Variant& a, const Variant& b);

  // The name of a kind, for messages.
  static const char* TypeName(TVarType type);

 private:
  Variant(TVarType type, int64_t v) : type_(type), int_(v) {}

  TVarType type_ = TVarType::kEmpty;
  int64_t int_ = 0;
  double float_ = 0;
  std::string text_;
  std::u16string wide_;
  std::vector<Variant> items_;
};

// UTF-8 <-> UTF-16 (malformed input becomes U+FFFD).
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace kevrin
