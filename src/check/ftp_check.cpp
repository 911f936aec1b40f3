#include "check/ftp_check.h"

#include <string>

#include "packets/ftp_upload.h"
#include "platform/ftp_client.h"
#include "protocol/exchange.h"

namespace kevrin {

TCheckLine CheckFtpLogin(const TSettingsValues& values) {
  const std::string user = FtpUserName(values);
  const std::string item = "FTP login " + user + "@" + values.LorvanCentralServerIPAddress + ":" +
                           std::to_string(values.FileTransferPort);
  if (values.BlockStandardReplType) {
    return {item, TCheckStatus::kNotUsed, "BlockStandardReplType=1 blocks archive uploads"};
  }
  if (values.UseSecondaryDataProtocol) {
    return {item, TCheckStatus::kNotUsed,
            "UseSecondaryDataProtocol=1 sends archives over the data channel"};
  }
  // The upload's own endpoint: CHECK logs in exactly as the packet sender will.
  const TFtpOutcome outcome = FtpLogin(FtpEndpoint(values));
  if (outcome.Ok()) return CheckOk(item);
  std::string reason = outcome.client_text;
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
