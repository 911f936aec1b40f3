#include "check/central_check.h"

#include <exception>
#include <memory>

#include "protocol/exchange.h"
#include "protocol/message_catalogue.h"

namespace kevrin {

TCheckLine CheckCentralServer(const TSettingsValues& values) {
  const std::string item = "Central server " + values.LorvanCentralServerIPAddress + ":" +
                           std::to_string(values.LorvanCentralServerCommunicationPort);
  try {
    const std::unique_ptr<TTcpClient> connection =
        ConnectToCentralServer(values, values.LorvanCentralServerCommunicationPort);
    TOrderCustomer customer;
    FillCustomerFromSettings(customer, values);
    TPharmServerRefreshDataCommand1 refresh;
    refresh.AssignCustomer(customer);
    std::unique_ptr<TPharmServerNomActualizationResult> reply =
        SendCommand<TPharmServerNomActualizationResult>(*connection, refresh);
    const TReplyJudgement judgement = JudgeReply(*reply);
    switch (judgement.verdict) {
      case ReplyVerdict::Accepted:
        return CheckOk(item, "pharmacy " + std::to_string(values.ClientPharmacyID) + " accepted");
      case ReplyVerdict::NotAuthorized:
        return CheckFailed(item, OneLine(judgement.message) +
                                     " - check ClientPharmacyID and ClientPharmacyPassword");
      case ReplyVerdict::CustomerInfoInvalid:
      case ReplyVerdict::ServerError:
        return CheckFailed(item, "the server answered: " + OneLine(judgement.message));
    }
    return CheckFailed(item, "unknown verdict");
  } catch (const EConnectError& e) {
    return CheckFailed(item, OneLine(e.what()) +
                                 " - check LorvanCentralServerIPAddress, "
                                 "LorvanCentralServerCommunicationPort and the network path "
                                 "(VPN/tunnel)");
  } catch (const std::exception& e) {
    return CheckFailed(item, "no valid reply to a refresh: " + OneLine(e.what()));
  }
}

}  // namespace kevrin
