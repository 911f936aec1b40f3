#pragma once

#include <string>

#include "platform/ftp_client.h"
#include "runtime/settings.h"

namespace kevrin {

// Uploads `file_name` to the FTP server LorvanCentralServerIPAddress:FileTransferPort as
// user "pharm<ClientPharmacyID>" with ClientPharmacyPassword, in binary mode, under the
// file's own name (no folder), replacing a remote file of that name. The data connection
// is passive (PASV) when UsePassiveMode is set, else active (PORT). The connect time-out is
// TCPClientConnTimeOut (at least 10000 ms); a transfer or reply that stalls for SendTimeOut
// ms ends the upload. Returns true when the server confirmed the stored file; otherwise
// sets `error` to the server's reply text or the client's own message. The password is
// never part of `error`.
bool UploadByFtp(const TSettingsValues& settings, const std::string& file_name, std::string& error);

// The FTP server, account and time-outs of the archive uploads: the connect time-out is
// TCPClientConnTimeOut (at least 10000 ms), each reply and a stalled transfer SendTimeOut.
TFtpEndpoint FtpEndpoint(const TSettingsValues& settings);

}  // namespace kevrin
