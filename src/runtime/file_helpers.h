#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kevrin {

// "" stays ""; a text ending in "/" is unchanged; any other text gets "/" appended.
std::string IncludeTrailingPathDelimiter(std::string_view path);

// Names (without path) of the entries of `folder` (ending in "/") matching `mask`
// (* and ?, compared without regard to letter case), never "." or "..".
// A missing or empty folder gives an empty list.
std::vector<std::string> ListFolder(const std::string& folder, std::string_view mask,
                                    bool include_folders, bool include_files);

// Renames `source` to `target`, or to target-without-last-extension + "(N)" + extension
// for the first N from 1 whose name is free. The outcome is not reported.
void RenameToFreeName(const std::string& source, const std::string& target);

}  // namespace kevrin
