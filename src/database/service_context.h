#pragma once

#include <functional>
#include <memory>
#include <string>

#include "database/data_module.h"
#include "platform/message_loop.h"
#include "runtime/archive_numbers.h"
#include "runtime/settings.h"

namespace kevrin {

// What the services of one process share. The process entry builds it once and hands it
// to each service's constructor; tests build their own. Every member outlives the
// services.
struct TServiceContext {
  // The main thread's loop: timers and calls posted to the main thread.
  TMessageLoop& loop;
  // The settings object; each service start reloads it.
  TOptions& settings;
  // The host's report of an error no rule catches (the event log). Never empty.
  std::function<void(const std::string& message)> report_error;
  // Creates a data module for the calling thread from a settings snapshot. It connects
  // with the retries; a final connection error goes to report_error and the module stays
  // unconnected.
  std::function<std::unique_ptr<TDM>(const TSettingsValues& settings)> open_data_module;
  // The controller's list of archives waiting to be sent.
  TArchiveNumbers& archive_numbers;
};

// The standard way to open a data module: TDM with report_error as its connection-error
// report.
std::unique_ptr<TDM> OpenReportingDataModule(
    const TSettingsValues& settings, const std::function<void(const std::string&)>& report_error);

}  // namespace kevrin
