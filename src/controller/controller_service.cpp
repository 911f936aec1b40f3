#include "controller/controller_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "base/errors.h"
#include "database/data_module.h"
#include "database/replication_installer.h"
#include "database/start_check.h"
#include "platform/tick_guard.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/retention.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

// Replaces the result file with one line ended by CR LF.
void SaveResultFile(const std::string& line) {
  const std::string path = HomeFilePath(".txt");
  if (const int error = ReplaceFileContentNoFollow(path, line + "\r\n", 0644); error != 0) {
    throw Exception("Cannot write the result file " + path + ": " + std::strerror(error));
  }
}

// One marker request: when `marker` exists in the home folder, runs `operation` on a
// new data module; on success writes `result_line` and deletes the marker. An error
// that escapes the operation or the result file deletes the marker and propagates.
template <typename TOperation>
void RunMarkerRequest(const TServiceContext& context, const char* marker, TOperation operation,
                      const std::string& result_line) {
  const std::string marker_path = HomeFolder() + marker;
  if (!FileExists(marker_path)) return;
  std::shared_ptr<const TSettingsValues> settings = context.settings.Values();
  // Connects with the retries; a final connection error goes to the error report, and
  // the operation tries once more by itself.
  std::unique_ptr<TDM> dm = context.open_data_module(*settings);
  try {
    if (operation(*dm, DatabaseConnectionString(*settings))) {
      SaveResultFile(result_line);
      ::unlink(marker_path.c_str());
    }
  } catch (...) {
    ::unlink(marker_path.c_str());
    throw;
  }
}

}  // namespace

TKevrinControllerService::TKevrinControllerService(const TServiceContext& context)
    : TService("KevrinControllerService", "Kevrin ControllerService", "TKevrinControllerService",
               kCreate | kStart | kStop),
      context_(context),
      sweep_timer_(
          context.loop, [this] { SweepTimerTick(); }, kSweepIntervalMs, false) {}

TKevrinControllerService::~TKevrinControllerService() = default;

void TKevrinControllerService::ServiceCreate() {
  RunMarkerRequest(
      context_, InstallMarker,
      [](TDM& dm, const std::string& connection) { return InstallReplication(dm, connection); },
      "Replication installed! OK");
  // The uninstall's error text goes to the error report (the event log).
  RunMarkerRequest(
      context_, UninstallMarker,
      [this](TDM& dm, const std::string& connection) {
        std::string error;
        const bool done = UninstallReplication(dm, connection, &error);
        if (!done) context_.report_error(error);
        return done;
      },
      "Replication uninstalled! OK");
}

void TKevrinControllerService::ServiceStart() {
  context_.settings.ReloadSettings();
  ServiceLog().Open();
  context_.archive_numbers.Open();
  // Old files go whatever else the start finds: the sweep needs no database.
  SweepOldFiles();
  try {
    CheckDatabaseAtStart(context_, ClassName());
    ScanArchiveFolder();
  } catch (...) {
    // A failed start leaves the controller stopped: no log, no list.
    ServiceStop();
    throw;
  }
  sweep_timer_.SetEnabled(true);
}

void TKevrinControllerService::ServiceStop() {
  sweep_timer_.SetEnabled(false);
  // Waits for a holder of the list to finish with it.
  context_.archive_numbers.Close();
  ServiceLog().Close();
}

void TKevrinControllerService::SweepOldFiles() {
  const std::shared_ptr<const TSettingsValues> values = context_.settings.Values();
  const std::string line =
      kevrin::SweepOldFiles(*values, ServiceLog(), std::time(nullptr)).LogLine();
  if (!line.empty()) WriteLog(ClassName(), line);
}

void TKevrinControllerService::SweepTimerTick() {
  sweep_timer_.SetEnabled(false);
  TTickReenable reenable(*this, sweep_timer_);
  if (!StopRequested()) SweepOldFiles();
}

void TKevrinControllerService::ScanArchiveFolder() {
  const std::shared_ptr<const TSettingsValues> values = context_.settings.Values();
  context_.archive_numbers.ScanArchiveFolder(values->RarFilesDir, values->RarFileMask);
}

}  // namespace kevrin
