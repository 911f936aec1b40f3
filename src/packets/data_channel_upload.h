#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/memory_stream.h"
#include "runtime/settings.h"

namespace kevrin {

// Archive upload over the central server's data channel (SecondaryDataPort): a sequence
// of send-file rounds, each on a new connection. The server says where the next chunk
// starts, so an upload that ended early resumes where the server's copy ends.

// The most file bytes one round carries.
inline constexpr size_t kFileChunkLimit = 200000;
// The start position of the first round of every upload: no data, asks where to continue.
inline constexpr int64_t kProbePosition = -1;
// Rounds in a row after which an upload whose server asks for nothing new is given up.
inline constexpr int kMaxRoundsWithoutProgress = 10;

// Sends `file_name` round by round until a reply says the server holds the whole file.
// Returns true then; false on the first failing round (with its `error`), and when the
// server asks kMaxRoundsWithoutProgress times in a row for no position beyond the
// furthest it asked for before (or beyond the file's end). A file that cannot be opened,
// or is larger than 2147483647 bytes, raises kevrin::Exception before anything is sent.
bool UploadOverDataChannel(const TSettingsValues& settings, const std::string& file_name,
                           std::string& error);

struct TFileChunkReply {
  int64_t next_position = -1;  // where the server wants the next chunk
  bool transferred = false;    // the server holds the whole file
};

// One round on a new connection: a probe when `position` < 0, else the file's bytes from
// `position` (at most kFileChunkLimit, none at or past the end) with the file's current
// size. Returns true when the reply is accepted, filling `reply`; otherwise sets `error`
// to the verdict's text or "Грешка: " followed by the failure's message. The connection is
// closed in every case.
bool SendFileChunk(const TSettingsValues& settings, const std::string& file_name, int64_t position,
                   std::string& error, TFileChunkReply& reply);

// Replaces `buffer` with min(file size - position, limit) bytes of the file read from
// `position` (nothing when that is not above 0). The file is opened for reading only,
// so others may go on reading and writing it. Raises kevrin::Exception when the file
// cannot be opened or read.
void ReadChunk(const std::string& file_name, TMemoryStream& buffer, size_t limit, int64_t position);

}  // namespace kevrin
