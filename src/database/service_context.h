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
  // unconnected. The process entry's modules share the process's record of held resource
  // locks (beside the settings in the home folder), so each connected module first releases
  // a lock an earlier run (or a module that lost the database) left taken.
  std::function<std::unique_ptr<TDM>(const TSettingsValues& settings)> open_data_module;
  // The controller's list of archives waiting to be sent.
  TArchiveNumbers& archive_numbers;
};

// The standard way to open a data module: TDM with report_error as its connection-error
// report, and `held_locks` (when given) as its record of the resource locks the process
// holds.
std::unique_ptr<TDM> OpenReportingDataModule(
    const TSettingsValues& settings, const std::function<void(const std::string&)>& report_error,
    THeldLocksRecord* held_locks = nullptr);

}  // namespace kevrin
