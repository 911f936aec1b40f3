#include "check/ftp_check.h"

#include <string>

#include "packets/ftp_upload.h"
#include "packets/pending_archives.h"
#include "platform/ftp_client.h"

namespace kevrin {

TCheckLine CheckFtpLogin(const TSettingsValues& values) {
  // The upload's own target and transport: CHECK logs in exactly as the packet sender will,
  // and only when the sender uploads by FTP at all.
  const TFtpUploadTarget target = FtpUploadTarget(values);
  const std::string item =
      "FTP login " + target.Describe() + (target.endpoint.tls ? " over TLS" : "");
  if (values.BlockStandardReplType) {
    return {item, TCheckStatus::kNotUsed, "BlockStandardReplType=1 blocks archive uploads"};
  }
  if (ArchiveTransport(values) != TArchiveTransport::kFtp) {
    return {item, TCheckStatus::kNotUsed,
            "UseSecondaryDataProtocol=1 sends archives over the data channel"};
  }
  // The login opens no data connection: a mode the upload refuses is told here.
  TFtpOutcome outcome = FtpStoreRefusal(target.endpoint, target.passive);
  if (outcome.Ok()) outcome = FtpLogin(target.endpoint);
  if (outcome.Ok()) return CheckOk(item);
  std::string reason = FtpTlsFailureText(outcome, target.endpoint);
  if (!reason.empty()) return CheckFailed(item, OneLine(reason));
  reason = outcome.client_text;
  if (outcome.failure == TFtpFailure::kLoginDenied) {
    if (!outcome.last_reply.empty())
      reason += " (the server answered \"" + outcome.last_reply + "\")";
    reason += " - check ClientPharmacyID and ClientPharmacyPassword";
  } else if (outcome.failure == TFtpFailure::kCannotReach) {
    reason += " - check LorvanCentralServerIPAddress, FileTransferPort and the network path";
  }
  return CheckFailed(item, OneLine(reason));
}

}  // namespace kevrin
