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

// First error codes (EDatabaseError::GdsCode) a caller tells apart without the client's
// header; fb_api.cpp holds them to the client's own constants.
namespace db_error {
inline constexpr int64_t kDeadlock =
    335544336;  // a lock conflict (also a row-lock wait that timed out)
inline constexpr int64_t kIoError = 335544344;          // a file cannot be opened or locked
inline constexpr int64_t kNoLockManager = 335544424;    // the lock manager cannot be reached
inline constexpr int64_t kLogin = 335544472;            // user name or password not accepted
inline constexpr int64_t kLockTimeout = 335544510;      // a lock wait timed out
inline constexpr int64_t kNetworkError = 335544721;     // the server cannot be reached
inline constexpr int64_t kNetConnectError = 335544722;  // connecting to the server failed
inline constexpr int64_t kNetListenError = 335544723;   // the server does not listen
}  // namespace db_error

}  // namespace kevrin
