#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_receiver.h"
#include "protocol/component.h"

namespace kevrin::sim {

// One scripted answer to one request.
struct TStep {
  enum class TKind { kReply, kClose, kZeroLength, kOverLong };
  TKind kind = TKind::kReply;
  int line = 0;                                                 // in the script, for messages
  int delay_ms = 0;                                             // waited before answering
  std::string class_name;                                       // Reply
  std::vector<std::pair<std::string, std::string>> properties;  // Reply: name, text value
  enum class TCustomer { kAuthorized, kUnauthorized, kEmpty } customer = TCustomer::kAuthorized;
  std::vector<std::string> customer_lines;  // extra lines of the CustomerInfo block
  std::string data_file;                    // Reply: Data from this file (absolute path)
  uint32_t over_long_length = 0;            // OverLong
  std::vector<std::string> increments;      // Reply: integer properties that grow per answer
  mutable size_t answered = 0;              // how many times this step has answered
};

struct TScript {
  std::vector<TStep> steps;
  bool loop = false;                    // start again after the last step
  std::optional<std::string> password;  // when set, requests are checked against it
  TFileScript files;                    // answers of the data port (file_receiver.h)
};

// Parses the script text; relative data-file paths are taken from `folder`. Throws
// std::runtime_error "line N: ..." on a malformed line, an unknown class or property, or a
// value that does not fit its property.
TScript ParseScript(const std::string& text, const std::string& folder);

// A script error: raises "line N: message".
[[noreturn]] void Fail(int line, const std::string& message);
// `s` without leading and trailing blanks, tabs and CRs.
std::string Trim(const std::string& s);

// Builds the reply object of a Reply step (reads its data file).
std::unique_ptr<TComponent> BuildReply(const TStep& step);

// Adds `step.answered` to every property the step names in `increment` (so a looping step
// hands out 300, 301, 302, ...), then counts this answer.
void ApplyIncrements(const TStep& step, TComponent& reply);

}  // namespace kevrin::sim
