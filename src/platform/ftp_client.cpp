/*
 * Runs single FTP operations through libcurl and turns the way they end into a TFtpOutcome.
 * FtpLogin and FtpStore each build a TFtpSession, which creates the handle and sets the options
 * both need, then add their own and call Perform. While libcurl runs, it calls back into
 * KeepLastReply for the server's replies and, when storing, into TUploadSource for the file's
 * bytes. FailureOf then sorts the result code into a TFtpFailure, which FtpStore overrides after a
 * local read error. Options must be set before Perform, and buffers handed over by pointer must
 * live until it returns.
 */
#include "platform/ftp_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

namespace kevrin {
namespace {

struct TCurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct TCurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct TCurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The server's replies on the control connection: the last complete line is kept.
size_t KeepLastReply(char* buffer, size_t size, size_t count, void* user) {
  // The buffer has no terminating null, so the length comes from size * count.
  std::string line(buffer, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) *static_cast<std::string*>(user) = std::move(line);
  // Any other count would make libcurl abort the operation as a write error.
  return size * count;
}

// The local file being sent.
struct TUploadSource {
  int fd;
  int read_error = 0;

  // Reads from the descriptor's current offset and returns 0 at the end of the file, which libcurl
  // takes as the end of the upload. A failed read keeps its errno in read_error, because the abort
  // code alone cannot tell FtpStore the reason.
  static size_t Read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<TUploadSource*>(user);
    for (;;) {
      const ssize_t n = ::read(self->fd, buffer, size * count);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      self->read_error = errno;
      return CURL_READFUNC_ABORT;
    }
  }
};

std::string HostForUrl(const std::string& host) {
  // An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" becomes
  // "[::1]", while "[::1]" stays as it is.
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// `verify_result` is the certificate chain's verification result, which tells a certificate
// of another host from one of an unknown authority: the client checks the host name first and
// keeps its mark "not verified yet" (1, X509_V_ERR_UNSPECIFIED) when that fails; a chain it
// refused has the chain's own error there (2 and above, 0 being a trusted chain).
TFtpFailure FailureOf(CURLcode code, long verify_result) {
  switch (code) {
    case CURLE_OK:
      return TFtpFailure::kNone;
    case CURLE_USE_SSL_FAILED:
      return TFtpFailure::kNoTls;
    case CURLE_PEER_FAILED_VERIFICATION:
      return verify_result > 1 ? TFtpFailure::kUntrustedCertificate : TFtpFailure::kWrongHostName;
    case CURLE_SSL_CACERT_BADFILE:
      return TFtpFailure::kCaFileUnusable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return TFtpFailure::kTlsFailed;
    case CURLE_LOGIN_DENIED:
      return TFtpFailure::kLoginDenied;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    // A late reply or a stalled transfer ends with this code too, so kCannotReach can also follow
    // a successful login.
    case CURLE_OPERATION_TIMEDOUT:
      return TFtpFailure::kCannotReach;
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_UPLOAD_FAILED:
    case CURLE_QUOTE_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_PARTIAL_FILE:
      return TFtpFailure::kServerRefused;
    default:
      return TFtpFailure::kOther;
  }
}

// One operation: a client handle with the login, the time-outs and the reply trace set.
class TFtpSession {
 public:
  // The handle keeps pointers to error_buffer_ and outcome_.last_reply, so the session must stay
  // at one address while it is in use. If no handle can be created, Handle() returns null, and
  // callers must check that before setting options or calling Perform.
  explicit TFtpSession(const TFtpEndpoint& endpoint) : endpoint_(endpoint) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_.reset(curl_easy_init());
    if (!curl_) return;
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer_);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c, CURLOPT_USERNAME, endpoint.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, endpoint.password.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &KeepLastReply);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &outcome_.last_reply);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(endpoint.connect_timeout_ms));
    if (endpoint.tls) {
      // TLS on both connections or nothing: the client ends the session rather than log in
      // or transfer in the clear.
      curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!endpoint.ca_file.empty()) {
        // The file's authorities alone, not the system's besides.
        curl_easy_setopt(c, CURLOPT_CAINFO, endpoint.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      }
    }
  }

  CURL* Handle() const { return curl_.get(); }

  // The URL of `path` (already escaped) on the endpoint's server.
  std::string Url(const std::string& path) const {
    return "ftp://" + HostForUrl(endpoint_.host) + ":" + std::to_string(endpoint_.port) + "/" +
           path;
  }

  // Takes the reply gathered by KeepLastReply along in the outcome, on success as well as on
  // failure. The error buffer is preferred for client_text because it is more specific; it stays
  // empty when libcurl has no details, and then the general text for the code is used.
  TFtpOutcome Perform() {
    const CURLcode code = curl_easy_perform(curl_.get());
    long verify_result = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_SSL_VERIFYRESULT, &verify_result);
    outcome_.failure = FailureOf(code, verify_result);
    if (code != CURLE_OK) {
      outcome_.client_text = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
    }
    return outcome_;
  }

  static TFtpOutcome CannotCreate() {
    TFtpOutcome outcome;
    outcome.failure = TFtpFailure::kOther;
    outcome.client_text = "The FTP client cannot be created.";
    return outcome;
  }

 private:
  // Held by reference and read again in Url, so the caller's endpoint must outlive the session.
  const TFtpEndpoint& endpoint_;
  std::unique_ptr<CURL, TCurlEasyDeleter> curl_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  TFtpOutcome outcome_;
};

}  // namespace

std::string TFtpOutcome::ServerFailureText() const {
  // Only a line that starts with a complete 4xx or 5xx code counts: "530 Login incorrect" gives
  // "Login incorrect", and "230 Logged in" gives "". A bare "530" has no text after the code, so
  // the whole line is returned and the failure is not lost.
  if (last_reply.size() < 3 || (last_reply[0] != '4' && last_reply[0] != '5') ||
      !std::isdigit(static_cast<unsigned char>(last_reply[1])) ||
      !std::isdigit(static_cast<unsigned char>(last_reply[2]))) {
    return "";
  }
  std::string text = last_reply.substr(3);
  if (!text.empty() && (text[0] == ' ' || text[0] == '-')) text.erase(0, 1);
  return text.empty() ? last_reply : text;
}

TFtpOutcome FtpLogin(const TFtpEndpoint& endpoint) {
  TFtpSession session(endpoint);
  CURL* c = session.Handle();
  if (c == nullptr) return TFtpSession::CannotCreate();
  const std::string url = session.Url("");
  // The option takes whole seconds, so milliseconds are rounded up: 2500 becomes 3. With 0 or
  // less, the login still gets one second per reply.
  const long reply_seconds =
      std::max(1L, (static_cast<long>(endpoint.reply_timeout_ms) + 999L) / 1000L);
  // The greeting, USER, PASS and PWD; with TLS also AUTH, PBSZ and PROT.
  const long replies = endpoint.tls ? 7 : 4;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Ends the operation once the connection is set up, which for FTP includes the login, so the
  // empty path in the URL is never transferred.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, reply_seconds);
  // Bounds the whole login. With a connect time-out of 10000 ms and 3 seconds per reply, that is
  // 10000 + 7 * 3000 = 31000 ms with TLS and 22000 ms without.
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(endpoint.connect_timeout_ms) + replies * reply_seconds * 1000L);
  return session.Perform();
}

TFtpOutcome FtpStoreRefusal(const TFtpEndpoint& endpoint, bool passive) {
  TFtpOutcome outcome;
  if (endpoint.tls && !passive) {
    outcome.failure = TFtpFailure::kTlsNeedsPassive;
    outcome.client_text = "An active data connection is not protected by TLS.";
  }
  return outcome;
}

TFtpOutcome FtpStore(const TFtpEndpoint& endpoint, int fd, int64_t size,
                     const std::string& remote_name, bool passive) {
  // Comes before the session is created, so that a refused combination opens no connection and
  // sends no password.
  if (TFtpOutcome refusal = FtpStoreRefusal(endpoint, passive); !refusal.Ok()) return refusal;
  TFtpSession session(endpoint);
  CURL* c = session.Handle();
  if (c == nullptr) return TFtpSession::CannotCreate();
  // Escaping keeps characters with a meaning in URLs inside the name: "a b#1.txt" becomes
  // "a%20b%231.txt", where a plain "#" would begin a fragment and cut the name short.
  std::unique_ptr<char, TCurlTextDeleter> escaped(curl_easy_escape(c, remote_name.c_str(), 0));
  if (!escaped) return TFtpSession::CannotCreate();
  const std::string url = session.Url(escaped.get());
  TUploadSource source{fd};
  // "*" before a command makes the client ignore its reply.
  std::unique_ptr<curl_slist, TCurlListDeleter> after_login(curl_slist_append(nullptr, "*SYST"));

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_APPEND, 0L);
  curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &TUploadSource::Read);
  curl_easy_setopt(c, CURLOPT_READDATA, &source);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  // libcurl does not copy the list, so after_login has to own it until Perform has returned.
  curl_easy_setopt(c, CURLOPT_QUOTE, after_login.get());
  if (passive) {
    // A null value selects passive mode; any string here, even "-", would switch to an active
    // connection.
    curl_easy_setopt(c, CURLOPT_FTPPORT, nullptr);
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);
  } else {
    // PORT with the address of the control connection's local end.
    curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPRT, 0L);
  }
  // Limits the wait for the server to connect back in active mode.
  curl_easy_setopt(c, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(endpoint.connect_timeout_ms));
  if (endpoint.reply_timeout_ms > 0) {
    const long seconds =
        std::max(1L, (static_cast<long>(endpoint.reply_timeout_ms) + 999L) / 1000L);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
    // Fewer than 1 byte per second over the whole period counts as a stall and ends the transfer;
    // a slow one that keeps moving is not cut off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  TFtpOutcome outcome = session.Perform();
  // Without this, the abort requested by TUploadSource::Read would be reported as kOther, hiding
  // that the cause was the local file.
  if (source.read_error != 0) {
    outcome.failure = TFtpFailure::kReadFailed;
    outcome.read_error = source.read_error;
  }
  return outcome;
}

}  // namespace kevrin
