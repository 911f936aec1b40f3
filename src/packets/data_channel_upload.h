#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "protocol/exchange.h"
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

// Sends the regular file open at `file` round by round, under the name `packet_name` (the
// archive's file name alone: it is what identifies the packet to the server, and where the
// server resumes), until a reply says the server holds the whole file. Done then; failed
// on the first failing round (with that round's error), and when the server asks
// kMaxRoundsWithoutProgress times in a row for no position beyond the furthest it asked
// for before (or beyond the file's end). A file that cannot be read, or is larger than
// 2147483647 bytes, raises kevrin::Exception before anything is sent.
TResult UploadOverDataChannel(const TSettingsValues& settings, int file,
                              const std::string& packet_name);

// The same for the file at `path`, sent under its file name alone. The file is opened
// only when it is a regular file in its own place (OpenRegularFile); otherwise
// kevrin::Exception is raised before anything is sent.
TResult UploadOverDataChannel(const TSettingsValues& settings, const std::string& path);

// The same two with the connections' time-outs given as they are, not raised to the
// settings' lower bounds: the service always passes ExchangeTimeouts(settings); the
// drills pass short ones so that a stalled peer ends in moments.
TResult UploadOverDataChannel(const TSettingsValues& settings, int file,
                              const std::string& packet_name, const TExchangeTimeouts& timeouts);
TResult UploadOverDataChannel(const TSettingsValues& settings, const std::string& path,
                              const TExchangeTimeouts& timeouts);

struct TFileChunkReply {
  int64_t next_position = -1;  // where the server wants the next chunk
  bool transferred = false;    // the server holds the whole file
};

// One round on a new connection: a probe when `position` < 0, else the bytes of `file`
// from `position` (at most kFileChunkLimit, none at or past the end) with the file's
// current size. Done when the reply is accepted, filling `reply`; otherwise failed with the
// verdict's text, the connect error, or "Грешка: " followed by the failure's message. The
// connection is closed in every case.
TResult SendFileChunk(const TSettingsValues& settings, int file, const std::string& packet_name,
                      int64_t position, TFileChunkReply& reply);
// The same with the connection's time-outs given as they are.
TResult SendFileChunk(const TSettingsValues& settings, const TExchangeTimeouts& timeouts, int file,
                      const std::string& packet_name, int64_t position, TFileChunkReply& reply);

// Replaces `buffer` with min(file size - position, limit) bytes of the open `file` read
// from `position` (nothing when that is not above 0). Raises kevrin::Exception, naming
// `name`, when the file cannot be read.
void ReadChunk(int file, const std::string& name, TMemoryStream& buffer, size_t limit,
               int64_t position);

// Test seam: `observer` is told after each round of an upload (its position and whether it
// succeeded), before the next one starts; an empty function stops it.
void SetChunkRoundObserver(std::function<void(int64_t position, bool ok)> observer);

}  // namespace kevrin
