#pragma once

#include <string>
#include <string_view>

namespace kevrin {

// Inside the program every string is UTF-8. Windows-1251 is the form of the bytes that
// leave or enter it on the database connection, the value streams and the stored forms.

// UTF-8 to Windows-1251. A character with no 1251 form, and a malformed UTF-8 sequence,
// become "?".
std::string Utf8ToCp1251(std::string_view utf8);

// Windows-1251 to UTF-8. The one unassigned byte (0x98) becomes U+FFFD.
std::string Cp1251ToUtf8(std::string_view cp1251);

// Appends the UTF-8 form of one code point (replacement character for invalid ones).
void AppendUtf8(std::string& out, char32_t code_point);

// Decodes one code point from `text` at `pos`, advancing `pos`; malformed input yields
// U+FFFD and advances by one byte.
char32_t DecodeUtf8(std::string_view text, size_t& pos);

// The number of characters (code points) of UTF-8 `text`: its bytes that do not continue
// a character before them.
size_t Utf8Length(std::string_view text);

// `text` cut to at most `width` characters (UTF-8 code points).
std::string CutToWidth(std::string_view text, size_t width);

// The upper-case form of an ASCII or Cyrillic letter (the letters of Windows-1251), or the
// code point itself. A Cyrillic letter stays a two-byte UTF-8 sequence.
char32_t UpperCaseLetter(char32_t c);

// ASCII case-insensitive equality: how names (INI keys, class and property names,
// identifiers) are compared.
bool SameTextAscii(std::string_view a, std::string_view b);

}  // namespace kevrin
