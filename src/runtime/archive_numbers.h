#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kevrin {

// Access to the list of archive numbers, held under the list's lock for as long as this
// object lives (or until Unlock). Converts to false when the list is closed (the
// controller is not running): there is no list then, and no lock is held. The lock is not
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

// The numbers of the archives waiting to be sent. The controller owns it in spirit: its
// start opens the list (empty) and its stop closes it; the archive generator adds to it
// and the packet sender takes from it. Thread-safe.
class TArchiveNumbers {
 public:
  // Starts an empty list; an open list is emptied.
  void Open();
  // Drops the list, after waiting for a holder to finish with it.
  void Close();
  bool IsOpen() const;

  // Appends the number N of every file xml<N>.rar (any three-character prefix) in
  // `folder` (ending in "/"), in listing order. Does nothing while the list is closed.
  void ScanArchiveFolder(const std::string& folder);

  // The list under its lock, or an empty result while the list is closed.
  TArchiveNumbersLock LockArchiveNumbers();
  void UnlockArchiveNumbers(TArchiveNumbersLock& lock) { lock.Unlock(); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<int32_t>> ArchiveNumbers;
};

// `mask` with its "%d" replaced by `number` in decimal ("%%" stands for "%"). The mask
// comes from the settings file, so it is not used as a printf format: a mask with any
// other "%" directive, or with more than one "%d", raises kevrin::Exception.
std::string FormatArchiveMask(std::string_view mask, int32_t number);

// The number in an archive file name: characters 4 to length - 4 as a decimal integer,
// or -1 when they are not one.
int32_t ArchiveNumberFromName(std::string_view name);

}  // namespace kevrin
