#include "database/start_check.h"

#include <memory>
#include <string_view>

#include "database/data_module.h"
#include "base/errors.h"
#include "runtime/service_start.h"

namespace kevrin {

bool CheckDatabaseAtStart(const TSettingsValues& settings) {
  TDM dm(settings);
  return dm.CheckDatabaseVersion();
}

void RegisterDatabaseStartCheck() {
  SetDatabaseStartCheck([](std::string_view) {
    TOptions* options = Settings();
    if (options == nullptr) throw Exception("The settings object has not been created");
    // The start has just reloaded the settings: this snapshot is the one in force.
    std::shared_ptr<const TSettingsValues> values = options->Values();
    return CheckDatabaseAtStart(*values);
  });
}

}  // namespace kevrin
