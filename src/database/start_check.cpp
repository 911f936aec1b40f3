#include "database/start_check.h"

#include <memory>
#include <string>

#include "base/errors.h"
#include "base/stop_flag.h"
#include "database/data_module.h"
#include "runtime/log.h"

namespace kevrin {

bool CheckDatabaseAtStart(const TServiceContext& context, std::string_view sender) {
  bool recent_enough = false;
  {
    // The snapshot the start has just reloaded is the one in force.
    std::unique_ptr<TDM> dm = context.open_data_module(*context.settings.Values());
    // A stop ended the connection retries: no further attempt for the version query.
    const TStopFlag* stop = CurrentStopFlag();
    if (!dm->Connected() && stop != nullptr && stop->IsSet()) {
      throw Exception(std::string(kStoppedWhileConnectingMessage));
    }
    recent_enough = dm->CheckDatabaseVersion();
  }
  if (!recent_enough) {
    WriteLog(sender, "Версията на базата данни е твърде стара! Минималната задължителна версия е " +
                         kMinimumDatabaseVersion.ToString() + ".");
  }
  return recent_enough;
}

}  // namespace kevrin
