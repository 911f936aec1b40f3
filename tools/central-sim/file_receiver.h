#pragma once

// The data port of central-sim: it receives archives sent with TPharmServerSendFileCommand
// and keeps them in a folder, so a test can compare the bytes that arrived.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/component.h"
#include "protocol/message_catalogue.h"

namespace kevrin::sim {

// One scripted answer to a send-file request, taken before the receiver's own answer.
struct TFileStep {
  enum class TKind { kReceive, kError, kPosition, kTransferred, kClose, kStall };
  TKind kind = TKind::kError;
  int line = 0;
  std::string text;      // Error: the reply's ErrorMessage
  int64_t position = 0;  // Position: the reply's StartPosition
};

struct TFileScript {
  std::vector<TFileStep> steps;
};

// Parses the words after "file" of one script line. Throws std::runtime_error "line N: ..."
// when they are not a file directive.
void ParseFileDirective(const std::string& rest, int line, TFileScript& script);

// The receiving end of the data channel.
class TFileReceiver {
 public:
  // Copies are kept in `folder` (ending in "/") under the file-name part of the command's
  // PacketFileName; a copy already there is resumed.
  TFileReceiver(std::string folder, TFileScript script);

  // The reply to one request, or null when the connection is to be closed unanswered.
  std::unique_ptr<TComponent> Answer(const TComponent& request);

 private:
  struct TEntry {
    int64_t expected_size = -1;  // FileSize of the last data round
    bool complete = false;
  };
  std::unique_ptr<TComponent> Receive(const TPharmServerSendFileCommand& command);

  std::string folder_;
  TFileScript script_;
  size_t next_step_ = 0;
  bool stalled_ = false;
  std::map<std::string, TEntry> entries_;
};

// Serves one connection of the data port until the client closes it, a wait passes
// `deadline` or `stop` is set. Each request is recorded as one JSON line with the number
// of its connection.
void ServeDataConnection(int fd, TFileReceiver& receiver, std::ostream& record, int connection,
                         std::chrono::steady_clock::time_point deadline,
                         const volatile std::sig_atomic_t& stop);

}  // namespace kevrin::sim
