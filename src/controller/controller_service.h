#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/service.h"

namespace kevrin {

// Access to the controller's list of archive numbers, held under the list's lock for as
// long as this object lives (or until UnlockArchiveNumbers). Converts to false when the
// controller is not running: there is no list then, and no lock is held. The lock is not
// re-entrant: do not pump messages while holding it.
class TArchiveNumbersLock {
 public:
  TArchiveNumbersLock() = default;
  TArchiveNumbersLock(std::unique_lock<std::mutex> lock, std::vector<int32_t>* numbers)
      : lock_(std::move(lock)), numbers_(numbers) {}

  explicit operator bool() const { return numbers_ != nullptr; }
  std::vector<int32_t>& operator*() const { return *numbers_; }
  std::vector<int32_t>* operator->() const { return numbers_; }

  // Releases the list; the object then converts to false.
  void Unlock();

 private:
  std::unique_lock<std::mutex> lock_;
  std::vector<int32_t>* numbers_ = nullptr;
};

// The first service: runs the marker-file requests when it is created, owns the log (open
// from its start to its stop) and the list of archive numbers waiting to be sent.
class TKevrinControllerService : public TService {
 public:
  // Marker files in the home folder: requests to install or remove the replication
  // objects. The result file is HomeFilePath(".txt").
  static constexpr const char* InstallMarker = "install.repl";
  static constexpr const char* UninstallMarker = "uninstall.repl";

  TKevrinControllerService();
  ~TKevrinControllerService() override;

  // Runs the marker requests: install.repl first, then uninstall.repl. A request whose
  // operation succeeds writes "Replication installed! OK" (or "... uninstalled! OK") and
  // CR LF to the result file, replacing it, and deletes its marker; one that fails keeps
  // its marker for the next process start. An error that escapes (the result file cannot
  // be written) deletes the marker and propagates, so a pending uninstall waits for the
  // next start.
  void ServiceCreate() override;
  void ServiceStart() override;
  void ServiceStop() override;

  // Appends the number N of every file xml<N>.rar (any three-character prefix) in
  // RarFilesDir, in listing order. Does nothing while the controller is not running.
  void ScanArchiveFolder();

  // The list under its lock, or an empty result while the controller is not running.
  TArchiveNumbersLock LockArchiveNumbers();
  void UnlockArchiveNumbers(TArchiveNumbersLock& lock) { lock.Unlock(); }

 private:
  std::mutex archive_numbers_mutex_;
  std::optional<std::vector<int32_t>> ArchiveNumbers;
};

// The process-wide controller: set while the controller object exists, otherwise null.
TKevrinControllerService* ControllerService();

// The number in an archive file name: characters 4 to length - 4 as a decimal integer,
// or -1 when they are not one.
int32_t ArchiveNumberFromName(std::string_view name);

}  // namespace kevrin
