#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/data_module.h"
#include "platform/tcp_client.h"
#include "runtime/settings.h"

namespace kevrin {

// How one exchange with the central server ended: a nomenclature request, or a refresh
// round of the central actions. `ok`: the exchange did its part (the request was sent; the
// round ran through to its end). `accepted`: the server accepted the pharmacy's
// credentials. `error` says what went wrong, and may come with `ok` (a credentials block
// the server calls invalid: the request counts as sent, the round still runs). Only both
// together are a success.
struct TExchangeOutcome : TResult {
  bool accepted = false;
  int32_t next_check_interval = 0;  // the reply's NextDataResponseCheckInterval; -1: ask again
  // A request's reply ActionRequestID, whole: ACTION_REQUEST_ID is a 64-bit column, and a
  // request is never marked under some other number.
  int64_t action_request_id = 0;
  bool request_proceeded = false;  // a request's reply RequestProceeded: carried, not used
};

// What one pass of the nomenclature sync takes from its host: the settings in force, the
// sender name of its log lines, how it opens a data module and a connection to the central
// server, and whether a stop has been asked for.
struct TNomSyncEnvironment {
  TSettingsValues settings;
  std::string sender = "TKevrinNomSyncService";
  // Empty: TDM(settings).
  std::function<std::unique_ptr<TDM>(const TSettingsValues&)> open_data_module;
  // Empty: ConnectToCentralServer(settings, port).
  std::function<std::unique_ptr<TTcpClient>(const TSettingsValues&, int port)> connect;
  // Empty: never.
  std::function<bool()> stop_requested;
  // What the service's status shows (each may stay empty): every exchange with the central
  // server as it ends (done, or failed with its error text), and the number of requests
  // still pending when a pass ends.
  std::function<void(const TResult& exchange)> exchange_ended;
  std::function<void(int64_t pending)> pass_ended;

  std::unique_ptr<TDM> OpenDataModule() const;
  // A connection to the command port LorvanCentralServerCommunicationPort; failures raise
  // EConnectError with the text "Грешка при свързването с %s. \r\n%s".
  std::unique_ptr<TTcpClient> ConnectCommandPort() const;
  bool StopRequested() const { return stop_requested && stop_requested(); }
  void ExchangeEnded(const TResult& exchange) const {
    if (exchange_ended) exchange_ended(exchange);
  }

  // WriteLog with `sender`; DebugLog writes only when UseDebugMode is set.
  void Log(std::string_view message) const;
  void DebugLog(std::string_view message) const;
};

}  // namespace kevrin
