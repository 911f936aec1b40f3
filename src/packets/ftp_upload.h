#pragma once

#include <string>

#include "base/result.h"
#include "platform/ftp_client.h"
#include "runtime/settings.h"

namespace kevrin {

// Uploads the regular file open at `file` to the FTP server
// LorvanCentralServerIPAddress:FileTransferPort as user "pharm<ClientPharmacyID>" with
// ClientPharmacyPassword, in binary mode, as `remote_name` (a file name, no folder),
// replacing a remote file of that name. The data connection is passive (PASV) when
// UsePassiveMode is set, else active (PORT). The connect time-out is TCPClientConnTimeOut
// (at least 10000 ms); a transfer or reply that stalls for SendTimeOut ms ends the upload.
// Done when the server confirmed the stored file; otherwise failed with the server's reply
// text, the client's own message or, for a TLS failure, FtpTlsFailureText. The password is
// never part of the error.
TResult UploadByFtp(const TSettingsValues& settings, int file, const std::string& remote_name);

// The same for the file at `path`, stored under its file name alone. The file is opened
// only when it is a regular file in its own place (OpenRegularFile); otherwise the upload
// fails with an error saying what is there.
TResult UploadByFtp(const TSettingsValues& settings, const std::string& path);

// The FTP server, account and time-outs of the archive uploads: the connect time-out is
// TCPClientConnTimeOut (at least 10000 ms), each reply and a stalled transfer SendTimeOut.
// The password goes in the chain's 8-bit code page (Windows-1251), as on the data channel.
// With UseFtpTls set, TLS is required and the certificate verified against FtpTlsCaFile
// (empty: the system's CA store).
TFtpEndpoint FtpEndpoint(const TSettingsValues& settings);

// The line an administrator reads when an FTP operation with TLS failed on the TLS itself:
// what is wrong, the setting to look at and the client's own message; "" for any other
// outcome.
std::string FtpTlsFailureText(const TFtpOutcome& outcome, const TFtpEndpoint& endpoint);

// Everything an archive upload by FTP connects with: the endpoint and the data
// connection's mode (passive when UsePassiveMode is set, else active).
struct TFtpUploadTarget {
  TFtpEndpoint endpoint;
  bool passive = true;

  // "<user>@<host>:<port>", for people; never the password.
  std::string Describe() const;
};
TFtpUploadTarget FtpUploadTarget(const TSettingsValues& settings);

}  // namespace kevrin
