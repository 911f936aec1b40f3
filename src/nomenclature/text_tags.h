#pragma once

#include <string>
#include <string_view>

namespace kevrin {

// Upper case by the rules of the Windows-1251 alphabet: Latin a-z and the Cyrillic letters
// of UTF-8 text are folded; every other byte stays as it is, so the result has the same
// length and byte positions as the text.
std::string UpperCaseText(std::string_view text);

// The 1-based byte position of the first occurrence of `part` in `text`, both upper-cased
// with UpperCaseText; 0 when absent (or when `part` is empty).
size_t FindTextNoCase(std::string_view text, std::string_view part);

// The text between the end of the first "<tag>" and the start of the first "</tag>", both
// found with FindTextNoCase; empty when either is missing or the closing tag does not follow
// the opening one.
std::string ExtractTagText(std::string_view text, std::string_view tag);

}  // namespace kevrin
