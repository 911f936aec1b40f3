#include "controller/controller_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "database/data_module.h"
#include "database/replication_installer.h"
#include "base/errors.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/service_start.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

std::atomic<TKevrinControllerService*> g_controller{nullptr};

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Replaces the result file with one line ended by CR LF.
void SaveResultFile(const std::string& line) {
  const std::string path = HomeFilePath(".txt");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << line << "\r\n";
  if (out) out.close();
  if (!out) {
    throw Exception("Cannot write the result file " + path + ": " + std::strerror(errno));
  }
}

// One marker request: when `marker` exists in the home folder, runs `operation` on a
// new data module; on success writes `result_line` and deletes the marker. An error
// that escapes the operation or the result file deletes the marker and propagates.
template <typename TOperation>
void RunMarkerRequest(const char* marker, TOperation operation, const std::string& result_line) {
  const std::string marker_path = HomeFolder() + marker;
  if (!IsFile(marker_path)) return;
  if (Settings() == nullptr) throw Exception("The settings object has not been created");
  std::shared_ptr<const TSettingsValues> settings = Settings()->Values();
  // Connects with the retries; a final connection error goes to the data module's error
  // report, and the operation tries once more by itself.
  TDM dm(*settings);
  try {
    if (operation(dm, DatabaseConnectionString(*settings))) {
      SaveResultFile(result_line);
      ::unlink(marker_path.c_str());
    }
  } catch (...) {
    ::unlink(marker_path.c_str());
    throw;
  }
}

}  // namespace

void TArchiveNumbersLock::Unlock() {
  numbers_ = nullptr;
  if (lock_.owns_lock()) lock_.unlock();
}

TKevrinControllerService* ControllerService() {
  return g_controller.load();
}

int32_t ArchiveNumberFromName(std::string_view name) {
  if (name.size() <= 7) return -1;
  std::string_view digits = name.substr(3, name.size() - 7);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t number = -1;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return -1;
  return number;
}

TKevrinControllerService::TKevrinControllerService()
    : TService("KevrinControllerService", "Kevrin ControllerService", "TKevrinControllerService",
               kCreate | kStart | kStop) {
  g_controller.store(this);
}

TKevrinControllerService::~TKevrinControllerService() {
  TKevrinControllerService* self = this;
  g_controller.compare_exchange_strong(self, nullptr);
}

void TKevrinControllerService::ServiceCreate() {
  RunMarkerRequest(
      InstallMarker,
      [](TDM& dm, const std::string& connection) { return InstallReplication(dm, connection); },
      "Replication installed! OK");
  // The uninstall's error text goes to the data module's error report (the event log).
  RunMarkerRequest(
      UninstallMarker,
      [](TDM& dm, const std::string& connection) { return UninstallReplication(dm, connection); },
      "Replication uninstalled! OK");
}

void TKevrinControllerService::ServiceStart() {
  Settings()->ReloadSettings();
  ServiceLog().Open();
  {
    std::lock_guard lock(archive_numbers_mutex_);
    ArchiveNumbers.emplace();
  }
  try {
    RunDatabaseStartCheck(ClassName());
    ScanArchiveFolder();
  } catch (...) {
    // A failed start leaves the controller stopped: no log, no list.
    ServiceStop();
    throw;
  }
}

void TKevrinControllerService::ServiceStop() {
  {
    // Waits for a holder of the list to finish with it.
    std::lock_guard lock(archive_numbers_mutex_);
    ArchiveNumbers.reset();
  }
  ServiceLog().Close();
}

void TKevrinControllerService::ScanArchiveFolder() {
  std::lock_guard lock(archive_numbers_mutex_);
  if (!ArchiveNumbers) return;
  TOptions* settings = Settings();
  if (settings == nullptr) return;
  std::string folder = IncludeTrailingPathDelimiter(settings->Values()->RarFilesDir);
  for (const std::string& name : ListFolder(folder, "*.rar", false, true)) {
    int32_t number = ArchiveNumberFromName(name);
    if (number >= 0) ArchiveNumbers->push_back(number);
  }
}

TArchiveNumbersLock TKevrinControllerService::LockArchiveNumbers() {
  std::unique_lock lock(archive_numbers_mutex_);
  if (!ArchiveNumbers) return {};
  return TArchiveNumbersLock(std::move(lock), &*ArchiveNumbers);
}

}  // namespace kevrin
