#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace kevrin {

// Every error of the database client: the server's message text (UTF-8), its SQL code and
// its first error code.
class EDatabaseError : public Exception {
 public:
  explicit EDatabaseError(const std::string& message, long sql_code = 0, int64_t gds_code = 0)
      : Exception(message), sql_code_(sql_code), gds_code_(gds_code) {}
  long SqlCode() const { return sql_code_; }
  int64_t GdsCode() const { return gds_code_; }

 private:
  long sql_code_;
  int64_t gds_code_;
};

}  // namespace kevrin
