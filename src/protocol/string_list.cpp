/*
 * Joins a list of lines into one text with CR LF breaks, splits such text back, and finds
 * name=value lines by scanning from the front, so the first of several equal names wins.
 */
#include "protocol/string_list.h"

namespace kevrin {

std::string TStringList::Text() const {
  std::string text;
  for (const auto& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void TStringList::SetText(std::string_view text) {
  lines_.clear();
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines_.emplace_back(text.substr(start, i - start));
      // Steps over the CR so that CR LF counts as one break: "a\r\n\r\nb" gives "a", "" and "b".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines_.emplace_back(text.substr(start));
}

int TStringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view line = lines_[i];
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos && SameTextAscii(line.substr(0, eq), name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string TStringList::Value(std::string_view name) const {
  const int index = IndexOfName(name);
  if (index < 0) return "";
  const std::string& line = lines_[static_cast<size_t>(index)];
  // IndexOfName matched a line containing "=", so find succeeds here; "a=b=c" yields "b=c".
  return line.substr(line.find('=') + 1);
}

}  // namespace kevrin
