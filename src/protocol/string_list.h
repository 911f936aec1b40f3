#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_encoding.h"

namespace kevrin {

// An ordered list of text lines that can also be read as name=value pairs (the name is
// the part before the first "="). Names are compared without regard to ASCII letter case.
class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines) : lines_(lines) {}

  size_t Count() const { return lines_.size(); }
  const std::string& operator[](size_t index) const { return lines_.at(index); }
  const std::vector<std::string>& Lines() const { return lines_; }
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Clear() { lines_.clear(); }

  // Every line followed by CR LF.
  std::string Text() const;
  // Splits at CR LF, CR or LF; a final line break does not add an empty line.
  void SetText(std::string_view text);

  // Index of the first line whose name equals `name`, or -1.
  int IndexOfName(std::string_view name) const;
  // The value of the first line named `name`; "" when there is none.
  std::string Value(std::string_view name) const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace kevrin
