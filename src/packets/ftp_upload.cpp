#include "packets/ftp_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/string_helpers.h"
#include "base/text_encoding.h"
#include "base/unique_fd.h"
#include "platform/ftp_client.h"
#include "protocol/exchange.h"
#include "runtime/file_helpers.h"

namespace kevrin {

TFtpEndpoint FtpEndpoint(const TSettingsValues& settings) {
  return {settings.LorvanCentralServerIPAddress,
          settings.FileTransferPort,
          FtpUserName(settings),
          Utf8ToCp1251(settings.ClientPharmacyPassword),
          ConnectTimeoutMs(settings),
          settings.SendTimeOut,
          settings.UseFtpTls,
          settings.FtpTlsCaFile};
}

std::string FtpTlsFailureText(const TFtpOutcome& outcome, const TFtpEndpoint& endpoint) {
  const std::string trusted =
      endpoint.ca_file.empty() ? "the system's CA store" : "FtpTlsCaFile=" + endpoint.ca_file;
  switch (outcome.failure) {
    case TFtpFailure::kNoTls:
      return "The FTP server does not offer TLS, which UseFtpTls=1 requires; the login was not "
             "sent (" +
             outcome.client_text + ")";
    case TFtpFailure::kUntrustedCertificate:
      return "The FTP server's certificate is not from a certificate authority trusted by " +
             trusted + ": " + outcome.client_text;
    case TFtpFailure::kWrongHostName:
      return "The FTP server's certificate is not issued for " + endpoint.host +
             " (LorvanCentralServerIPAddress): " + outcome.client_text;
    case TFtpFailure::kCaFileUnusable:
      return "The CA file FtpTlsCaFile=" + endpoint.ca_file +
             " cannot be used: " + outcome.client_text;
    case TFtpFailure::kTlsFailed:
      return "The TLS connection to the FTP server failed: " + outcome.client_text;
    case TFtpFailure::kTlsNeedsPassive:
      return "FTP over TLS needs UsePassiveMode=1; nothing was sent (" + outcome.client_text + ")";
    default:
      return "";
  }
}

std::string TFtpUploadTarget::Describe() const {
  return endpoint.user + "@" + endpoint.host + ":" + std::to_string(endpoint.port);
}

TFtpUploadTarget FtpUploadTarget(const TSettingsValues& settings) {
  return {FtpEndpoint(settings), settings.UsePassiveMode};
}

TResult UploadByFtp(const TSettingsValues& settings, const std::string& path) {
  std::string why;
  const TUniqueFd file = OpenRegularFile(path, O_RDONLY, why);
  if (!file.Valid()) return TResult::Failed("Cannot open file \"" + path + "\". " + why);
  return UploadByFtp(settings, file.Get(), ExtractFileName(path));
}

TResult UploadByFtp(const TSettingsValues& settings, int file, const std::string& remote_name) {
  struct stat info {};
  if (::fstat(file, &info) != 0) {
    return TResult::Failed("Cannot read file \"" + remote_name + "\". " + std::strerror(errno));
  }
  const TFtpUploadTarget target = FtpUploadTarget(settings);
  const TFtpOutcome outcome =
      FtpStore(target.endpoint, file, info.st_size, remote_name, target.passive);
  if (outcome.Ok()) return TResult::Done();
  if (std::string tls = FtpTlsFailureText(outcome, target.endpoint); !tls.empty()) {
    return TResult::Failed(std::move(tls));
  }
  const bool refused = outcome.failure == TFtpFailure::kLoginDenied ||
                       outcome.failure == TFtpFailure::kServerRefused;
  if (outcome.failure == TFtpFailure::kReadFailed) {
    return TResult::Failed("Cannot read file \"" + remote_name + "\". " +
                           std::strerror(outcome.read_error));
  }
  if (refused && !outcome.ServerFailureText().empty()) {
    return TResult::Failed(outcome.ServerFailureText());
  }
  return TResult::Failed(outcome.client_text);
}

}  // namespace kevrin
