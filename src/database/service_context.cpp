#include "database/service_context.h"

#include <utility>

namespace kevrin {

std::unique_ptr<TDM> OpenReportingDataModule(
    const TSettingsValues& settings, const std::function<void(const std::string&)>& report_error,
    THeldLocksRecord* held_locks) {
  TDMHooks hooks;
  hooks.held_locks = held_locks;
  hooks.report_connect_error = [report_error](const EDatabaseError& e) { report_error(e.what()); };
  return std::make_unique<TDM>(settings, std::move(hooks));
}

}  // namespace kevrin
