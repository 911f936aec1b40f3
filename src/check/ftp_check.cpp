#include "check/ftp_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/exchange.h"

namespace kevrin {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The server's last reply line, the reason of a refused login.
struct TLastReply {
  std::string line;
  static size_t Header(char* data, size_t size, size_t count, void* self) {
    const size_t n = size * count;
    std::string text(data, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) static_cast<TLastReply*>(self)->line = text;
    return n;
  }
};

std::string HostForUrl(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace

TCheckLine CheckFtpLogin(const TSettingsValues& values) {
  const std::string user = "pharm" + std::to_string(values.ClientPharmacyID);
  const std::string item = "FTP login " + user + "@" + values.LorvanCentralServerIPAddress + ":" +
                           std::to_string(values.FileTransferPort);
  if (values.BlockStandardReplType) {
    return {item, TCheckStatus::kNotUsed, "BlockStandardReplType=1 blocks archive uploads"};
  }
  if (values.UseSecondaryDataProtocol) {
    return {item, TCheckStatus::kNotUsed,
            "UseSecondaryDataProtocol=1 sends archives over the data channel"};
  }
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return CheckFailed(item, "the FTP client cannot be created");
  CURL* c = curl.get();

  const std::string url = "ftp://" + HostForUrl(values.LorvanCentralServerIPAddress) + ":" +
                          std::to_string(values.FileTransferPort) + "/";
  char error_buffer[CURL_ERROR_SIZE] = {};
  TLastReply reply;
  const long connect_ms = ConnectTimeoutMs(values);
  const long reply_seconds = std::max(1L, (static_cast<long>(values.SendTimeOut) + 999L) / 1000L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, values.ClientPharmacyPassword.c_str());
  // Connect and log in, transfer nothing.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TLastReply::Header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, reply_seconds);
  // The whole login: the connect and a few replies.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, connect_ms + 4 * reply_seconds * 1000L);

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return CheckOk(item);
  std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  if (code == CURLE_LOGIN_DENIED) {
    if (!reply.line.empty()) reason += " (the server answered \"" + reply.line + "\")";
    reason += " - check ClientPharmacyID and ClientPharmacyPassword";
  } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT ||
             code == CURLE_COULDNT_RESOLVE_HOST) {
    reason += " - check LorvanCentralServerIPAddress, FileTransferPort and the network path";
  }
  return CheckFailed(item, OneLine(reason));
}

}  // namespace kevrin
