#include "packets/ftp_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "platform/ftp_client.h"
#include "protocol/exchange.h"

namespace kevrin {

TFtpEndpoint FtpEndpoint(const TSettingsValues& settings) {
  return {settings.LorvanCentralServerIPAddress, settings.FileTransferPort,  FtpUserName(settings),
          settings.ClientPharmacyPassword,       ConnectTimeoutMs(settings), settings.SendTimeOut};
}

bool UploadByFtp(const TSettingsValues& settings, const std::string& file_name,
                 std::string& error) {
  error.clear();
  // Opened for reading only, so other processes may go on reading and writing it.
  TUniqueFd file(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) {
    error = "Cannot open file \"" + file_name + "\". " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) {
    error = "Cannot read file \"" + file_name + "\". " + std::strerror(errno);
    return false;
  }
  const size_t slash = file_name.rfind('/');
  const std::string remote_name =
      slash == std::string::npos ? file_name : file_name.substr(slash + 1);

  const TFtpOutcome outcome = FtpStore(FtpEndpoint(settings), file.Get(), info.st_size, remote_name,
                                       settings.UsePassiveMode);
  if (outcome.Ok()) return true;
  const bool refused = outcome.failure == TFtpFailure::kLoginDenied ||
                       outcome.failure == TFtpFailure::kServerRefused;
  if (outcome.failure == TFtpFailure::kReadFailed) {
    error = "Cannot read file \"" + file_name + "\". " + std::strerror(outcome.read_error);
  } else if (refused && !outcome.ServerFailureText().empty()) {
    error = outcome.ServerFailureText();
  } else {
    error = outcome.client_text;
  }
  return false;
}

}  // namespace kevrin
