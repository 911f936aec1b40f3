/*
 * Supplies a sync pass with its data module, server connection and log lines, a host callback
 * taking precedence over each built-in opener.
 */
#include "sync/sync_environment.h"

#include "protocol/exchange.h"
#include "runtime/log.h"

namespace kevrin {

std::unique_ptr<TDM> TNomSyncEnvironment::OpenDataModule() const {
  if (open_data_module) return open_data_module(settings);
  return std::make_unique<TDM>(settings);
}

std::unique_ptr<TTcpClient> TNomSyncEnvironment::ConnectCommandPort() const {
  // Read once here so a callback and the default connector get the same port.
  const int port = settings.LorvanCentralServerCommunicationPort;
  if (connect) return connect(settings, port);
  return ConnectToCentralServer(settings, port);
}

void TNomSyncEnvironment::Log(std::string_view message) const {
  WriteLog(sender, message);
}

void TNomSyncEnvironment::DebugLog(std::string_view message) const {
  // The caller has already built the text; the setting spares only the write.
  if (settings.UseDebugMode) WriteLog(sender, message);
}

}  // namespace kevrin
