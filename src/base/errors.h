#pragma once

#include <stdexcept>
#include <string>

namespace kevrin {

// The system's errors are exceptions carrying the message text; each layer may
// derive its own kinds (database, protocol, ...) so callers can tell them apart.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kevrin
