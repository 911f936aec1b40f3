#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "database/data_module.h"
#include "platform/tcp_client.h"
#include "runtime/settings.h"

namespace kevrin {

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
  // server as it ends ("" when it succeeded, else its error text), and the number of
  // requests still pending when a pass ends.
  std::function<void(const std::string& error)> exchange_ended;
  std::function<void(int64_t pending)> pass_ended;

  std::unique_ptr<TDM> OpenDataModule() const;
  // A connection to the command port LorvanCentralServerCommunicationPort; failures raise
  // EConnectError with the text "Грешка при свързването с %s. \r\n%s".
  std::unique_ptr<TTcpClient> ConnectCommandPort() const;
  bool StopRequested() const { return stop_requested && stop_requested(); }
  void ExchangeEnded(const std::string& error) const {
    if (exchange_ended) exchange_ended(error);
  }

  // WriteLog with `sender`; DebugLog writes only when UseDebugMode is set.
  void Log(std::string_view message) const;
  void DebugLog(std::string_view message) const;
};

}  // namespace kevrin
