#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text_encoding.h"

namespace kevrin {

// The one-byte type tags before every value of the component stream and the value
// streams.
enum class TValueTag : uint8_t {
  kNull = 0,
  kList = 1,
  kInt8 = 2,
  kInt16 = 3,
  kInt32 = 4,
  kExtended = 5,
  kString = 6,
  kIdent = 7,
  kFalse = 8,
  kTrue = 9,
  kBinary = 10,
  kSet = 11,
  kLongString = 12,
  kNil = 13,
  kCollection = 14,
  kSingle = 15,
  kCurrency = 16,
  kDate = 17,
  kWideString = 18,
  kInt64 = 19,
  kUtf8String = 20,
};

// The identifier a tag of its own stands for, or nothing for any other tag.
constexpr std::optional<const char*> SpecialIdentName(TValueTag tag) {
  switch (tag) {
    case TValueTag::kFalse:
      return "False";
    case TValueTag::kTrue:
      return "True";
    case TValueTag::kNull:
      return "Null";
    case TValueTag::kNil:
      return "nil";
    default:
      return std::nullopt;
  }
}

constexpr uint8_t TagByte(TValueTag tag) {
  return static_cast<uint8_t>(tag);
}

// The identifiers written as a tag of their own instead of a named identifier:
// "False", "True", "Null" and "nil", matched without regard to letter case.
inline std::optional<TValueTag> SpecialIdentTag(std::string_view ident) {
  for (TValueTag tag : {TValueTag::kFalse, TValueTag::kTrue, TValueTag::kNull, TValueTag::kNil}) {
    if (SameTextAscii(ident, *SpecialIdentName(tag))) return tag;
  }
  return std::nullopt;
}

}  // namespace kevrin
