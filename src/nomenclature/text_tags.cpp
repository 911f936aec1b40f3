#include "nomenclature/text_tags.h"

#include "base/text_encoding.h"

namespace kevrin {

namespace {

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

std::string UpperCaseText(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b >= 'a' && b <= 'z') {
      out[i] = static_cast<char>(b - 0x20);
    } else if ((b == 0xD0 || b == 0xD1 || b == 0xD2) && i + 1 < out.size() &&
               IsContinuation(static_cast<unsigned char>(out[i + 1]))) {
      const auto b2 = static_cast<unsigned char>(out[i + 1]);
      const char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (b2 & 0x3F);
      const char32_t u = UpperCaseLetter(c);
      out[i] = static_cast<char>(0xC0 | (u >> 6));
      out[i + 1] = static_cast<char>(0x80 | (u & 0x3F));
      ++i;
    }
  }
  return out;
}

size_t FindTextNoCase(std::string_view text, std::string_view part) {
  if (part.empty()) return 0;
  const size_t pos = UpperCaseText(text).find(UpperCaseText(part));
  return pos == std::string::npos ? 0 : pos + 1;
}

std::string ExtractTagText(std::string_view text, std::string_view tag) {
  const std::string opening = "<" + std::string(tag) + ">";
  const std::string closing = "</" + std::string(tag) + ">";
  const size_t open_pos = FindTextNoCase(text, opening);
  const size_t close_pos = FindTextNoCase(text, closing);
  if (open_pos == 0 || close_pos == 0) return {};
  const size_t start = open_pos - 1 + opening.size();  // 0-based start of the content
  const size_t end = close_pos - 1;                    // 0-based start of the closing tag
  if (end < start) return {};
  return std::string(text.substr(start, end - start));
}

}  // namespace kevrin
