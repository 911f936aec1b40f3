#pragma once

#include <string>
#include <string_view>

namespace kevrin {

// "" stays ""; a text ending in "/" is unchanged; any other text gets "/" appended.
std::string IncludeTrailingPathDelimiter(std::string_view path);

}  // namespace kevrin
