#include "packets/data_channel_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/string_helpers.h"
#include "protocol/exchange.h"
#include "protocol/message_catalogue.h"
#include "protocol/order_customer.h"
#include "runtime/file_helpers.h"

namespace kevrin {
namespace {

std::function<void(int64_t, bool)>& RoundObserver() {
  static std::function<void(int64_t, bool)> observer;
  return observer;
}

std::string ProgressError(int64_t position) {
  char text[256];
  std::snprintf(text, sizeof text,
                "Грешка: централният сървър не напредва в приемането на файла (позиция %" PRId64
                ", %d поредни опита).",
                position, kMaxRoundsWithoutProgress);
  return text;
}

// The size of the open `file`. Raises kevrin::Exception naming `name` when it cannot be
// read or does not fit a command's 32-bit size.
int64_t OpenFileSize(int file, const std::string& name) {
  struct stat info {};
  if (::fstat(file, &info) != 0) {
    throw Exception("Cannot read file \"" + name + "\". " + std::strerror(errno));
  }
  if (info.st_size > std::numeric_limits<int32_t>::max()) {
    throw Exception("File \"" + name + "\" is too large.");
  }
  return static_cast<int64_t>(info.st_size);
}

// The file's size now, or 0 when it cannot be read (the next round then reports why).
int64_t CurrentFileSize(int file) {
  struct stat info {};
  return ::fstat(file, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

}  // namespace

void SetChunkRoundObserver(std::function<void(int64_t position, bool ok)> observer) {
  RoundObserver() = std::move(observer);
}

void ReadChunk(int file, const std::string& name, TMemoryStream& buffer, size_t limit,
               int64_t position) {
  buffer.Clear();
  struct stat info {};
  if (::fstat(file, &info) != 0) {
    throw Exception("Cannot read file \"" + name + "\". " + std::strerror(errno));
  }
  if (position < 0 || position >= info.st_size) return;
  const auto count =
      static_cast<size_t>(std::min<int64_t>(info.st_size - position, static_cast<int64_t>(limit)));
  buffer.SetSize(count);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(file, buffer.MutableData() + done, count - done,
                              static_cast<off_t>(position + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      buffer.Clear();
      throw Exception("Cannot read file \"" + name + "\". " + std::strerror(saved));
    }
    if (n == 0) break;  // the file shrank meanwhile: send what is there
    done += static_cast<size_t>(n);
  }
  buffer.SetSize(done);
  buffer.SetPosition(0);
}

TResult SendFileChunk(const TSettingsValues& settings, int file, const std::string& packet_name,
                      int64_t position, TFileChunkReply& reply) {
  return SendFileChunk(settings, ExchangeTimeouts(settings), file, packet_name, position, reply);
}

TResult SendFileChunk(const TSettingsValues& settings, const TExchangeTimeouts& timeouts, int file,
                      const std::string& packet_name, int64_t position, TFileChunkReply& reply) {
  reply = TFileChunkReply{};
  std::unique_ptr<TTcpClient> connection;
  try {
    connection =
        ConnectToCentralServer(settings.LorvanCentralServerIPAddress, settings.SecondaryDataPort,
                               timeouts.connect_ms, timeouts.read_ms);
  } catch (const std::exception& e) {
    return TResult::Failed(e.what());
  }
  std::string error;
  try {
    TOrderCustomer customer;
    FillCustomerFromSettings(customer, settings);
    TPharmServerSendFileCommand command;
    command.AssignCustomer(customer);
    command.PacketFileName = packet_name;
    if (position >= 0) {
      ReadChunk(file, packet_name, command.Data, kFileChunkLimit, position);
      command.PacketSize = static_cast<int64_t>(command.Data.Size());
      command.FileSize = OpenFileSize(file, packet_name);
    }
    command.StartPosition = static_cast<int32_t>(static_cast<uint32_t>(position));
    auto result = SendCommand<TPharmServerSendFileResult>(*connection, command);
    const TReplyJudgement judgement = JudgeReply(*result);
    if (judgement.verdict == ReplyVerdict::Accepted) {
      reply.next_position = result->StartPosition;
      reply.transferred = result->IsTransfered;
      return TResult::Done();
    }
    error = judgement.message;
  } catch (const std::exception& e) {
    if (error.empty()) error = std::string("Грешка: ") + e.what();
  }
  return TResult::Failed(std::move(error));
}

TResult UploadOverDataChannel(const TSettingsValues& settings, const std::string& path) {
  return UploadOverDataChannel(settings, path, ExchangeTimeouts(settings));
}

TResult UploadOverDataChannel(const TSettingsValues& settings, int file,
                              const std::string& packet_name) {
  return UploadOverDataChannel(settings, file, packet_name, ExchangeTimeouts(settings));
}

TResult UploadOverDataChannel(const TSettingsValues& settings, const std::string& path,
                              const TExchangeTimeouts& timeouts) {
  std::string why;
  const TUniqueFd file = OpenRegularFile(path, O_RDONLY, why);
  if (!file.Valid()) throw Exception("Cannot open file \"" + path + "\". " + why);
  return UploadOverDataChannel(settings, file.Get(), ExtractFileName(path), timeouts);
}

TResult UploadOverDataChannel(const TSettingsValues& settings, int file,
                              const std::string& packet_name, const TExchangeTimeouts& timeouts) {
  int64_t file_size = OpenFileSize(file, packet_name);
  int64_t position = kProbePosition;
  int64_t furthest = kProbePosition;
  int rounds_without_progress = 0;
  for (;;) {
    TFileChunkReply reply;
    TResult round = SendFileChunk(settings, timeouts, file, packet_name, position, reply);
    if (RoundObserver()) RoundObserver()(position, round.ok);
    if (!round.ok) return round;
    if (reply.transferred) return round;
    if (reply.next_position < kProbePosition ||
        reply.next_position > std::numeric_limits<int32_t>::max()) {
      // A command cannot carry such a position: its low 32 bits would name another one.
      return TResult::Failed("Грешка: невалидна позиция " + std::to_string(reply.next_position) +
                             " от централния сървър.");
    }
    // Progress: a position beyond the furthest asked for so far and not past the file's
    // end (the file may grow while it is sent, so its size is read again).
    file_size = std::max(file_size, CurrentFileSize(file));
    if (reply.next_position > furthest && reply.next_position <= file_size) {
      furthest = reply.next_position;
      rounds_without_progress = 0;
    } else if (++rounds_without_progress >= kMaxRoundsWithoutProgress) {
      return TResult::Failed(ProgressError(reply.next_position));
    }
    position = reply.next_position;
  }
}

}  // namespace kevrin
