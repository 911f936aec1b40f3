#include "database/xml_names.h"

#include "base/text_encoding.h"

namespace kevrin {
namespace {

bool IsAsciiLetter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Whether `c` may stand in the name as it is; `first` for the name's first character.
bool StandsAsItIs(char32_t c, bool first) {
  if (IsAsciiLetter(c) || c == '_') return true;
  return !first && (IsDigit(c) || c == '-' || c == '.');
}

// Whether `name` holds "_xHHHH_" at `pos` (a "_" there would read as an escape).
bool EscapeFollows(std::string_view name, size_t pos) {
  if (pos + 7 > name.size() || name[pos] != '_' || name[pos + 1] != 'x' || name[pos + 6] != '_') {
    return false;
  }
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    if (!IsHexDigit(name[i])) return false;
  }
  return true;
}

void AppendEscape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const int digits = c > 0xFFFF ? 6 : 4;
  out += "_x";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(c >> shift) & 0xF]);
  out.push_back('_');
}

}  // namespace

std::string PacketAttributeName(std::string_view utf8_name) {
  std::string out;
  out.reserve(utf8_name.size());
  size_t pos = 0;
  bool first = true;
  while (pos < utf8_name.size()) {
    const size_t at = pos;
    const char32_t c = DecodeUtf8(utf8_name, pos);
    const bool reserved = first && utf8_name == "xmlns";
    if (StandsAsItIs(c, first) && !reserved && !(c == '_' && EscapeFollows(utf8_name, at))) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscape(out, c);
    }
    first = false;
  }
  return out;
}

}  // namespace kevrin
