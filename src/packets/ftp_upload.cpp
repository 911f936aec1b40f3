#include "packets/ftp_upload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "protocol/exchange.h"

namespace kevrin {
namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The local file being sent; opened for reading only, so other processes may go on
// reading and writing it.
class TUploadSource {
 public:
  explicit TUploadSource(const std::string& file_name)
      : fd_(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~TUploadSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  TUploadSource(const TUploadSource&) = delete;
  TUploadSource& operator=(const TUploadSource&) = delete;

  int fd() const { return fd_; }
  int read_error = 0;

  static size_t Read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<TUploadSource*>(user);
    for (;;) {
      const ssize_t n = ::read(self->fd_, buffer, size * count);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      self->read_error = errno;
      return CURL_READFUNC_ABORT;
    }
  }

 private:
  int fd_;
};

// The server's replies on the control connection; the last complete reply line is the
// text of a failure the server reported.
struct TReplyTrace {
  std::string last_line;

  static size_t Header(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<TReplyTrace*>(user);
    std::string line(buffer, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) self->last_line = std::move(line);
    return size * count;
  }

  // The text of the last reply when it reports a failure (code 4xx or 5xx), without the code.
  std::string FailureText() const {
    if (last_line.size() < 3 || (last_line[0] != '4' && last_line[0] != '5') ||
        !std::isdigit(static_cast<unsigned char>(last_line[1])) ||
        !std::isdigit(static_cast<unsigned char>(last_line[2]))) {
      return "";
    }
    std::string text = last_line.substr(3);
    if (!text.empty() && (text[0] == ' ' || text[0] == '-')) text.erase(0, 1);
    return text.empty() ? last_line : text;
  }
};

std::string HostForUrl(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

std::string RemoteName(const std::string& file_name) {
  const size_t slash = file_name.rfind('/');
  return slash == std::string::npos ? file_name : file_name.substr(slash + 1);
}

// Whether a failure code means the server refused something (its reply then says why).
bool IsServerRefusal(CURLcode code) {
  switch (code) {
    case CURLE_LOGIN_DENIED:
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
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string FtpUserName(const TSettingsValues& settings) {
  return "pharm" + std::to_string(settings.ClientPharmacyID);
}

bool UploadByFtp(const TSettingsValues& settings, const std::string& file_name,
                 std::string& error) {
  error.clear();
  TUploadSource source(file_name);
  if (source.fd() < 0) {
    error = "Cannot open file \"" + file_name + "\". " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(source.fd(), &info) != 0) {
    error = "Cannot read file \"" + file_name + "\". " + std::strerror(errno);
    return false;
  }

  InitCurlOnce();
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) {
    error = "The FTP client cannot be created.";
    return false;
  }
  CURL* c = curl.get();
  std::unique_ptr<char, CurlTextDeleter> escaped(
      curl_easy_escape(c, RemoteName(file_name).c_str(), 0));
  if (!escaped) {
    error = "The FTP client cannot be created.";
    return false;
  }
  const std::string url = "ftp://" + HostForUrl(settings.LorvanCentralServerIPAddress) + ":" +
                          std::to_string(settings.FileTransferPort) + "/" + escaped.get();
  const std::string user = FtpUserName(settings);

  char error_buffer[CURL_ERROR_SIZE] = {};
  TReplyTrace trace;
  // "*" before a command makes the client ignore its reply.
  std::unique_ptr<curl_slist, CurlListDeleter> after_login(curl_slist_append(nullptr, "*SYST"));

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, settings.ClientPharmacyPassword.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_APPEND, 0L);
  curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &TUploadSource::Read);
  curl_easy_setopt(c, CURLOPT_READDATA, &source);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TReplyTrace::Header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &trace);
  curl_easy_setopt(c, CURLOPT_QUOTE, after_login.get());
  if (settings.UsePassiveMode) {
    curl_easy_setopt(c, CURLOPT_FTPPORT, nullptr);
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);
  } else {
    // PORT with the address of the control connection's local end.
    curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(c, CURLOPT_FTP_USE_EPRT, 0L);
  }
  const long connect_ms = ConnectTimeoutMs(settings);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(c, CURLOPT_ACCEPTTIMEOUT_MS, connect_ms);
  if (settings.SendTimeOut > 0) {
    // Each wait for a reply, and a transfer that stops moving, is bounded by SendTimeOut.
    const long seconds = std::max(1L, static_cast<long>((settings.SendTimeOut + 999L) / 1000L));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  }

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return true;

  if (source.read_error != 0) {
    error = "Cannot read file \"" + file_name + "\". " + std::strerror(source.read_error);
  } else if (IsServerRefusal(code) && !trace.FailureText().empty()) {
    error = trace.FailureText();
  } else if (error_buffer[0] != '\0') {
    error = error_buffer;
  } else {
    error = curl_easy_strerror(code);
  }
  return false;
}

}  // namespace kevrin
