#pragma once

#include <cstdint>
#include <exception>

#include "database/database_error.h"

namespace kevrin {

// Further first error codes (EDatabaseError::GdsCode): those of a row held elsewhere, of a
// cancelled call and of a connection that is gone; fb_api.cpp holds them to the client's
// own constants.
namespace db_error {
inline constexpr int64_t kBadDbHandle = 335544324;     // the attachment is no longer valid
inline constexpr int64_t kLockConflict = 335544345;    // a row locked, the transaction not waiting
inline constexpr int64_t kUpdateConflict = 335544451;  // an update conflicts with another
inline constexpr int64_t kShutdown = 335544528;        // the database was shut down
inline constexpr int64_t kConnectionLost = 335544648;  // the connection was lost
inline constexpr int64_t kNetReadError = 335544726;    // reading from the server failed
inline constexpr int64_t kNetWriteError = 335544727;   // writing to the server failed
inline constexpr int64_t kLostDbConnection = 335544741;    // the database connection was lost
inline constexpr int64_t kCancelled = 335544794;           // the operation was cancelled
inline constexpr int64_t kAttachmentShutdown = 335544856;  // the attachment was shut down
}  // namespace db_error

// True for a database error that tells nothing about the data the statement worked on: the
// row was held by another transaction (a lock or update conflict, a deadlock, a lock wait
// that timed out), the call was cancelled, or the connection to the database is gone. The
// same work may well succeed when tried again; a caller that answers for the data (may this
// be applied?) must not take such an error as the answer.
inline bool IsTransientDatabaseError(const std::exception& error) {
  const auto* db = dynamic_cast<const EDatabaseError*>(&error);
  if (db == nullptr) return false;
  switch (db->GdsCode()) {
    case db_error::kDeadlock:
    case db_error::kLockConflict:
    case db_error::kUpdateConflict:
    case db_error::kLockTimeout:
    case db_error::kCancelled:
    case db_error::kBadDbHandle:
    case db_error::kShutdown:
    case db_error::kConnectionLost:
    case db_error::kNetworkError:
    case db_error::kNetReadError:
    case db_error::kNetWriteError:
    case db_error::kLostDbConnection:
    case db_error::kAttachmentShutdown:
      return true;
    default:
      return false;
  }
}

}  // namespace kevrin
