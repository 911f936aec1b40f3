#pragma once

#include <cstdint>
#include <string>

namespace kevrin {

// Where and as whom an FTP operation logs in, and how long it may wait.
struct TFtpEndpoint {
  std::string host;
  int port = 21;
  std::string user;
  std::string password;  // sent to the server only; never part of an outcome's texts
  int connect_timeout_ms = 10000;
  // Each wait for a reply, and a transfer that stops moving; 0 or less: no bound.
  int reply_timeout_ms = 0;
  // Explicit TLS ("AUTH TLS") before the login, required on the control and the data
  // connections: a server that does not agree gets neither the user nor the password. The
  // server's certificate must be issued for `host` and lead to a trusted certificate
  // authority: those of `ca_file` (PEM) when it is set, else the system's.
  bool tls = false;
  std::string ca_file;
};

enum class TFtpFailure {
  kNone,
  kLoginDenied,    // the server refused the user or password
  kCannotReach,    // no connection: refused, not resolved, or timed out
  kServerRefused,  // the server refused a later step (its reply says why)
  kReadFailed,     // the local file could not be read
  // With TLS required. The first four end the session before the user name is sent.
  kNoTls,                 // the server does not offer TLS
  kUntrustedCertificate,  // the certificate leads to no trusted authority (or is expired)
  kWrongHostName,         // the certificate is issued for another host
  kCaFileUnusable,        // the CA file cannot be read or holds no certificate
  kTlsFailed,             // a TLS handshake (control or data connection) failed otherwise
  kTlsNeedsPassive,       // an active data connection: refused before connecting
  kOther,
};

// How one FTP operation ended.
struct TFtpOutcome {
  TFtpFailure failure = TFtpFailure::kNone;
  std::string client_text;  // the client's own message of a failure
  std::string last_reply;   // the server's last reply line
  int read_error = 0;       // errno of a failed local read

  bool Ok() const { return failure == TFtpFailure::kNone; }
  // The server's last reply without its code when it reports a failure (4xx or 5xx);
  // otherwise "".
  std::string ServerFailureText() const;
};

// Connects and logs in, transfers nothing. The whole login is bounded by the connect
// time-out and four replies (seven with TLS), each at least one second.
TFtpOutcome FtpLogin(const TFtpEndpoint& endpoint);

// Logs in and stores `size` bytes read from `fd` in binary mode as `remote_name` (no
// folder), replacing a remote file of that name. The data connection is passive (PASV)
// or active (PORT with the control connection's local address); the extended forms are
// not used. "SYST" is sent after the login and its reply ignored. With TLS the data
// connection must be passive: the client library (libcurl 7.87 to 7.88 at least) does not
// secure an active one it accepts and would send the file in the clear, so an active store
// with TLS ends at once as kTlsNeedsPassive, without connecting.
TFtpOutcome FtpStore(const TFtpEndpoint& endpoint, int fd, int64_t size,
                     const std::string& remote_name, bool passive);

// The outcome FtpStore ends with at once, before it connects, for this endpoint and mode
// (kTlsNeedsPassive); an Ok outcome when it would go ahead.
TFtpOutcome FtpStoreRefusal(const TFtpEndpoint& endpoint, bool passive);

}  // namespace kevrin
