#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text_encoding.h"

namespace kevrin {

// The one-byte type tags before every value of the component stream and the value
// streams.
enum class ValueTag : uint8_t {
  Null = 0,
  List = 1,
  Int8 = 2,
  Int16 = 3,
  Int32 = 4,
  Extended = 5,
  String = 6,
  Ident = 7,
  False = 8,
  True = 9,
  Binary = 10,
  Set = 11,
  LongString = 12,
  Nil = 13,
  Collection = 14,
  Single = 15,
  Currency = 16,
  Date = 17,
  WideString = 18,
  Int64 = 19,
  Utf8String = 20,
};

// The identifier a tag of its own stands for, or nothing for any other tag.
constexpr std::optional<const char*> SpecialIdentName(ValueTag tag) {
  switch (tag) {
    case ValueTag::False:
      return "False";
    case ValueTag::True:
      return "True";
    case ValueTag::Null:
      return "Null";
    case ValueTag::Nil:
      return "nil";
    default:
      return std::nullopt;
  }
}

constexpr uint8_t TagByte(ValueTag tag) {
  return static_cast<uint8_t>(tag);
}

// The identifiers written as a tag of their own instead of a named identifier:
// "False", "True", "Null" and "nil", matched without regard to letter case.
inline std::optional<ValueTag> SpecialIdentTag(std::string_view ident) {
  for (ValueTag tag : {ValueTag::False, ValueTag::True, ValueTag::Null, ValueTag::Nil}) {
    if (SameTextAscii(ident, *SpecialIdentName(tag))) return tag;
  }
  return std::nullopt;
}

}  // namespace kevrin
