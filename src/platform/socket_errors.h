#pragma once

#include "base/errors.h"

namespace kevrin {

// Transport failures of the TCP exchange: connect failures, socket errors, the peer
// closing the connection, read time-outs, an unacceptable frame length.
class ESocketError : public Exception {
 public:
  using Exception::Exception;
};

class EConnectionClosed : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

class EReadTimeout : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

class EConnectError : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

}  // namespace kevrin
