#pragma once

#include "check/check_line.h"
#include "runtime/settings.h"

namespace kevrin {

// The FTP login the packet sender uploads with: user "pharm<ClientPharmacyID>" and
// ClientPharmacyPassword at LorvanCentralServerIPAddress:FileTransferPort, the connect
// bounded by TCPClientConnTimeOut and each reply by SendTimeOut. Not used (and not
// tried) when the archives go over the data channel or the first replication type is
// blocked. With UseFtpTls set the login goes over TLS with the upload's verification, and a
// TLS failure is told as FtpTlsFailureText. The password never appears in the line.
TCheckLine CheckFtpLogin(const TSettingsValues& values);

}  // namespace kevrin
