#include "runtime/controller_service.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <string>

#include "runtime/file_helpers.h"
#include "runtime/log.h"
#include "runtime/service_start.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

std::atomic<TKevrinControllerService*> g_controller{nullptr};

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
  // The marker-file requests (install.repl, uninstall.repl) run here once the database
  // layer provides the replication installer.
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
