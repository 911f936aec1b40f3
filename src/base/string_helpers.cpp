#include "base/string_helpers.h"

namespace kevrin {

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string result(path);
  if (!result.empty() && result.back() != '/') result += '/';
  return result;
}

}  // namespace kevrin
