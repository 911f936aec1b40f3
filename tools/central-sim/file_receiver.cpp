/*
 * Plays the receiving end of a file upload: reads length-prefixed requests from a connection,
 * writes a JSON record line for each one decoded, and answers with a length-prefixed reply.
 * ParseFileDirective builds a list of steps, and the receiver uses up one step per send-file
 * request; a "receive" step or the end of the list leads to real storing in the folder. The size
 * of the copy on disk serves as the resume position. The step index, the stalled flag and the
 * table of entries live in the receiver, not in the connection, so a client that reconnects to the
 * same receiver continues the script where it stood.
 */
#include "file_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "protocol/component_stream.h"
#include "protocol/exchange.h"
#include "protocol/message_catalogue.h"
#include "protocol/packed_block.h"
#include "protocol/string_list.h"
#include "sim_io.h"
#include "sim_script.h"

namespace kevrin::sim {
namespace {

// One record line for a request of the data port.
std::string RecordLine(const TComponent& request, size_t frame_size, int connection) {
  std::string line = "{\"class\":" + JsonString(request.ClassName()) +
                     ",\"port\":\"data\",\"connection\":" + std::to_string(connection) +
                     ",\"frame_size\":" + std::to_string(frame_size);
  // Other classes are recorded with the common fields only. For a file part the record holds the
  // size of the data, not the bytes.
  if (const auto* c = dynamic_cast<const TPharmServerSendFileCommand*>(&request)) {
    line += ",\"properties\":{\"PacketFileName\":" + JsonString(c->PacketFileName) +
            ",\"StartPosition\":" + std::to_string(c->StartPosition) +
            ",\"FileSize\":" + std::to_string(c->FileSize) +
            ",\"PacketSize\":" + std::to_string(c->PacketSize) + "}" +
            ",\"customer_info_valid\":" + (c->IsCustomerInfoValid() ? "true" : "false") +
            ",\"data_size\":" + std::to_string(c->Data.Size());
  }
  return line + "}";
}

// The file-name part of a client's path ("/" or "\" before it); empty when it names no
// plain file of the folder.
std::string StoredName(const std::string& path) {
  // Both separators count whatever the platform, so "C:\out\a.zip" gives "a.zip", while "out/"
  // gives an empty name. The result is appended to the folder, so it must not hold a separator.
  const size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return "";
  return name;
}

// The common base of the replies, scripted or real. The customer info block is filled before its
// size is read, since StoredCustomerInfoSize has to match it.
std::unique_ptr<TPharmServerSendFileResult> NewResult(const std::string& file_name) {
  auto result = std::make_unique<TPharmServerSendFileResult>();
  TStringList lines;
  lines.Add("CustomerAuthorized=1");
  StringListToBlock(result->CustomerInfo, lines);
  result->StoredCustomerInfoSize = static_cast<int64_t>(result->CustomerInfo.Size());
  result->PacketFileName = file_name;
  return result;
}

// A copy that does not exist counts as 0 bytes, so a client asking about a new file is told to
// start at the beginning.
int64_t CopySize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

// Writes `bytes` at `position` and cuts the copy there; false when the file cannot be written.
bool StoreAt(const std::string& path, int64_t position, const std::vector<uint8_t>& bytes) {
  // Opened without O_TRUNC, because the parts stored earlier must survive; only what lies past the
  // position is dropped.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Cutting first makes the final size position plus data, which CopySize later reports as the
  // resume point. With a copy of 100 bytes, 30 bytes written at 50 leave 80, not 100.
  bool ok = ::ftruncate(fd, static_cast<off_t>(position)) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    // pwrite may take fewer bytes than offered, so the offset and the remainder are worked out
    // again from done on each round.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(position + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Splits at the first blank: "position 4096" gives the kind "position" and the value "4096". The
// script line number is kept in the step and used in error messages.
void ParseFileDirective(const std::string& rest, int line, TFileScript& script) {
  const std::string words = Trim(rest);
  const size_t space = words.find_first_of(" \t");
  const std::string kind = words.substr(0, space);
  const std::string value = space == std::string::npos ? "" : Trim(words.substr(space));
  TFileStep step;
  step.line = line;
  if (kind == "error") {
    if (value.empty()) Fail(line, "file error needs a text");
    step.kind = TFileStep::TKind::kError;
    step.text = value;
  } else if (kind == "position") {
    // The whole value must be consumed, so "12x" is refused although its beginning is a number. A
    // negative number is accepted.
    const auto [end, ec] =
        std::from_chars(value.data(), value.data() + value.size(), step.position);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      Fail(line, "file position takes an integer");
    }
    step.kind = TFileStep::TKind::kPosition;
  } else if (kind == "receive" && value.empty()) {
    // A word that takes no value matches only when nothing follows it, so "receive now" ends in
    // the error below.
    step.kind = TFileStep::TKind::kReceive;
  } else if (kind == "transferred" && value.empty()) {
    step.kind = TFileStep::TKind::kTransferred;
  } else if (kind == "close" && value.empty()) {
    step.kind = TFileStep::TKind::kClose;
  } else if (kind == "stall" && value.empty()) {
    step.kind = TFileStep::TKind::kStall;
  } else {
    Fail(line, "file takes receive, error TEXT, position N, transferred, close or stall");
  }
  script.steps.push_back(std::move(step));
}

TFileReceiver::TFileReceiver(std::string folder, TFileScript script)
    : folder_(std::move(folder)), script_(std::move(script)) {}

// A null result tells ServeDataConnection to end the connection without a reply. A request of
// another class returns before a step is taken, so it does not shift the script.
std::unique_ptr<TComponent> TFileReceiver::Answer(const TComponent& request) {
  const auto* command = dynamic_cast<const TPharmServerSendFileCommand*>(&request);
  if (command == nullptr) return nullptr;  // the data port takes nothing else
  if (!stalled_ && next_step_ < script_.steps.size()) {
    const TFileStep& step = script_.steps[next_step_++];
    auto result = NewResult(command->PacketFileName);
    switch (step.kind) {
      // Leaves the switch and goes on to Receive, which handles this request for real.
      case TFileStep::TKind::kReceive:
        break;
      case TFileStep::TKind::kError:
        result->ErrorMessage = step.text;
        return result;
      case TFileStep::TKind::kPosition:
        result->StartPosition = step.position;
        return result;
      case TFileStep::TKind::kTransferred:
        result->IsTransfered = true;
        return result;
      case TFileStep::TKind::kClose:
        return nullptr;
      case TFileStep::TKind::kStall:
        // The flag is not cleared here again, so later steps are no longer taken. The request that
        // brought the stall is itself answered by the branch below.
        stalled_ = true;
        break;
    }
  }
  if (stalled_) {
    // Never advances: always asks for the position the copy had, and stores nothing.
    auto result = NewResult(command->PacketFileName);
    const std::string name = StoredName(command->PacketFileName);
    result->StartPosition = name.empty() ? 0 : CopySize(folder_ + name);
    return result;
  }
  return Receive(*command);
}

// A refused part leaves the copy as it was: the name, the packet size and the position are checked
// before anything is written.
std::unique_ptr<TComponent> TFileReceiver::Receive(const TPharmServerSendFileCommand& command) {
  auto result = NewResult(command.PacketFileName);
  const std::string name = StoredName(command.PacketFileName);
  if (name.empty()) {
    result->ErrorMessage = "Invalid file name: " + command.PacketFileName;
    return result;
  }
  const std::string path = folder_ + name;
  TEntry& entry = entries_[name];
  const int64_t have = CopySize(path);
  if (command.StartPosition < 0) {  // probe
    result->StartPosition = have;
    // The size is compared again at each probe, so a copy that was completed and then changed on
    // disk is not reported as transferred.
    result->IsTransfered = entry.complete && have == entry.expected_size;
    return result;
  }
  const int64_t position = command.StartPosition;
  // PacketSize is compared only when data came with the request; an empty part passes with any
  // value.
  if (!command.Data.Bytes().empty() &&
      command.PacketSize != static_cast<int64_t>(command.Data.Size())) {
    result->ErrorMessage = "PacketSize " + std::to_string(command.PacketSize) +
                           " does not match the data size " + std::to_string(command.Data.Size());
    return result;
  }
  // With 100 bytes stored, a part for position 150 is answered with 100 and not written. A
  // position at or below 100 is accepted and rewinds the copy to that point.
  if (position > have) {  // a gap: ask for what is missing
    result->StartPosition = have;
    return result;
  }
  if (!StoreAt(path, position, command.Data.Bytes())) {
    result->ErrorMessage = "Cannot store " + name;
    return result;
  }
  const int64_t end = position + static_cast<int64_t>(command.Data.Size());
  entry.expected_size = command.FileSize;
  // A part of 40 bytes at 60 of a 100-byte file ends at 100 and completes it. Rewriting an earlier
  // part that ends below FileSize makes the entry incomplete again.
  entry.complete = end >= command.FileSize;
  result->StartPosition = end;
  result->IsTransfered = entry.complete;
  return result;
}

// Handles one request at a time until the peer hangs up, a wait runs out, a stop is asked for, or
// a request gets no reply. The descriptor is not closed here.
void ServeDataConnection(int fd, TFileReceiver& receiver, std::ostream& record, int connection,
                         TClock::time_point deadline, const volatile std::sig_atomic_t& stop) {
  for (;;) {
    // Worked out anew for each request: the length and the body together get at most 60 seconds,
    // and never go past the overall deadline.
    const auto wait_until = std::min(deadline, TClock::now() + std::chrono::seconds(60));
    uint8_t length_bytes[4];
    if (ReadUpTo(fd, length_bytes, 4, wait_until, stop) != 4) return;
    // Big-endian: the bytes 0, 0, 1, 2 give 258. The top bytes are widened to unsigned before
    // shifting, since a shift into the sign bit of an int must be avoided.
    const uint32_t length = (uint32_t{length_bytes[0]} << 24) | (uint32_t{length_bytes[1]} << 16) |
                            (uint32_t{length_bytes[2]} << 8) | length_bytes[3];
    // Checked before the buffer is sized, so an absurd length costs no memory.
    if (length > kMaxReplyLength) {
      record << "{\"port\":\"data\",\"connection\":" << connection
             << ",\"error\":" << JsonString("request length " + std::to_string(length)) << "}\n"
             << std::flush;
      return;
    }
    TMemoryStream buffer;
    buffer.SetSize(length);
    if (length > 0 && ReadUpTo(fd, buffer.MutableData(), length, wait_until, stop) != length) {
      return;
    }
    std::unique_ptr<TComponent> request;
    try {
      request = DecodeMessage(buffer);
    } catch (const std::exception& e) {
      record << "{\"port\":\"data\",\"connection\":" << connection
             << ",\"error\":" << JsonString(e.what()) << ",\"frame_size\":" << length << "}\n"
             << std::flush;
      return;
    }
    // Recorded before the answer is worked out, so a request that the script meets by closing
    // still appears. The flush lets a reader of the record see it at once.
    record << RecordLine(*request, length, connection) << "\n" << std::flush;
    std::unique_ptr<TComponent> reply = receiver.Answer(*request);
    if (!reply) return;
    TMemoryStream out;
    // Encoded into memory first, because the length has to go out ahead of the message.
    EncodeMessage(out, *reply);
    const auto size = static_cast<uint32_t>(out.Size());
    if (!WriteLength(fd, size, stop) || !WriteAll(fd, out.Bytes().data(), out.Size(), stop)) return;
  }
}

}  // namespace kevrin::sim
