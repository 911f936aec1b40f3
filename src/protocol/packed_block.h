#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/memory_stream.h"
#include "protocol/string_list.h"

namespace kevrin {

// The compressed block: a 4-byte little-endian length L, then one zlib (RFC 1950) stream
// at level 9 holding exactly L bytes.

// The largest L DecompressStream accepts.
inline constexpr size_t kMaxDecompressedSize = 64u * 1024 * 1024;

// Writes the whole content of `source` as a block at `destination`'s position.
void CompressStream(const TMemoryStream& source, TMemoryStream& destination);

// Reads the block at `source`'s position and appends its L bytes at `destination`'s
// position; `source` is left just after the zlib stream. L is checked against the cap and
// against what the remaining bytes can hold before anything is allocated. Damaged zlib data
// raises EDecompressionError with the decompressor's message; data ending before L bytes
// raises EReadError "Stream read error"; more than L bytes raise EDecompressionError.
// Nothing is appended on failure.
void DecompressStream(TMemoryStream& source, TMemoryStream& destination);

// `bytes` as a value-stream string, compressed into a block; the result is raw bytes.
std::string PackString(std::string_view bytes);
// The inverse of PackString.
std::string UnpackString(std::string_view packed);

// Empties `stream` and writes the list's text (Windows-1251, every line ended by CR LF)
// packed into one value-stream string; leaves the position at 0.
void StringListToBlock(TMemoryStream& stream, const TStringList& list);

// Reads the block from the start of `stream` into `list` (its text replaced). Errors
// propagate; `list` is changed only on success.
void BlockToStringList(TStringList& list, TMemoryStream& stream);

}  // namespace kevrin
