#pragma once

#include <string>

#include "base/errors.h"
#include "platform/socket_errors.h"

namespace kevrin {

// Errors of the protocol layer. Each carries the system's message text; the kinds let
// callers tell a damaged stream from a transport failure.

// A stream ended early or holds bytes that cannot be read ("Stream read error",
// "Invalid stream format", "Error reading ...", "Invalid property value", ...).
class EReadError : public Exception {
 public:
  using Exception::Exception;
};

// A value that cannot be written ("Stream write error").
class EWriteError : public Exception {
 public:
  using Exception::Exception;
};

// A class name absent from the class registry ("Class %s not found").
class EClassNotFound : public EReadError {
 public:
  using EReadError::EReadError;
};

// A decoded object of another class than the one expected ("Invalid class typecast").
class EInvalidCast : public Exception {
 public:
  using Exception::Exception;
};

// The value reader met a value of the wrong kind ("Incorrect value").
class EInvalidValue : public EReadError {
 public:
  using EReadError::EReadError;
};

// The value reader met a tag that is no identifier ("Incorrect identifier").
class EInvalidIdentified : public EReadError {
 public:
  using EReadError::EReadError;
};

// A variant of a kind the value writer does not support ("Unsupported variant type"),
// or a variant conversion that failed.
class EVariantError : public Exception {
 public:
  using Exception::Exception;
};

// A broken precondition of a helper ("Parameter is not assigned", the RND factor limit).
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

// Damaged compressed data.
class EDecompressionError : public EReadError {
 public:
  using EReadError::EReadError;
};

}  // namespace kevrin
