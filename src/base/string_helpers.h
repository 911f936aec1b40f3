#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kevrin {

// "" stays ""; a text ending in "/" is unchanged; any other text gets "/" appended.
std::string IncludeTrailingPathDelimiter(std::string_view path);

// The part of `path` after its last "/" (all of it when there is none).
std::string ExtractFileName(std::string_view path);

// The part of `path` up to and including its last "/" ("" when there is none).
std::string ExtractFilePath(std::string_view path);

// `text` without the blanks and NUL bytes at its end, as the database pads CHAR values and
// the names of its catalogue.
std::string TrimRight(std::string text);

// A byte count for people: "512 bytes" below 1 KiB, else one decimal in the largest unit
// it reaches ("1.5 KiB", "3.2 MiB", "1.0 GiB", "2.4 TiB").
std::string ByteSizeText(uint64_t bytes);

}  // namespace kevrin
