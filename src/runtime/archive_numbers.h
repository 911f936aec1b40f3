#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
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
  // The waiting numbers in ascending order, each once.
  const std::vector<int32_t>& operator*() const { return *numbers_; }
  const std::vector<int32_t>* operator->() const { return numbers_; }

  // Adds `number` in its place unless it waits already.
  void Add(int32_t number);
  // Takes `number` out of the list; nothing when it does not wait.
  void Remove(int32_t number);
  // Every waiting number, ascending; the list is empty afterwards.
  std::vector<int32_t> TakeAll();

  // Releases the list; the object then converts to false.
  void Unlock();

 private:
  std::unique_lock<std::mutex> lock_;
  std::vector<int32_t>* numbers_ = nullptr;
};

// The numbers of the archives waiting to be sent, each once and in ascending order (the
// order in which the central server is to receive them). The controller owns it in
// spirit: its start opens the list (empty) and its stop closes it; the folder scan adds
// to it and the packet sender takes from it. Thread-safe.
class TArchiveNumbers {
 public:
  // Starts an empty list; an open list is emptied.
  void Open();
  // Drops the list, after waiting for a holder to finish with it.
  void Close();
  bool IsOpen() const;

  // Adds the number N of every waiting archive of the archive folder `folder` + `mask`
  // (RarFilesDir and RarFileMask, see TArchiveFolder) that is not in the list yet: an
  // entry named exactly the mask formatted with a number 0 <= N <= 2147483647 (no letter
  // case folded, no leading zeros) that is itself a regular file. Any other entry so named
  // (a symbolic link, a FIFO, a folder) is skipped and logged, once for each such entry. A
  // mask that cannot be formatted finds nothing. Does nothing while the list is closed.
  void ScanArchiveFolder(const std::string& folder, std::string_view mask);

  // The list under its lock, or an empty result while the list is closed.
  TArchiveNumbersLock LockArchiveNumbers();
  void UnlockArchiveNumbers(TArchiveNumbersLock& lock) { lock.Unlock(); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<int32_t>> ArchiveNumbers;
  // The entries skipped and logged so far (name and inode), so each is logged once.
  std::set<std::string> reported_;
};

}  // namespace kevrin
