#include "runtime/archive_numbers.h"

#include <algorithm>
#include <limits>

#include "runtime/archive_folder.h"
#include "runtime/log.h"

namespace kevrin {
namespace {

constexpr const char* kListSender = "TArchiveNumbers";

// Adds `number` to the ascending `numbers` unless it is there.
void AddOnce(std::vector<int32_t>& numbers, int32_t number) {
  const auto at = std::lower_bound(numbers.begin(), numbers.end(), number);
  if (at == numbers.end() || *at != number) numbers.insert(at, number);
}

}  // namespace

void TArchiveNumbersLock::Add(int32_t number) {
  AddOnce(*numbers_, number);
}

void TArchiveNumbersLock::Remove(int32_t number) {
  const auto at = std::lower_bound(numbers_->begin(), numbers_->end(), number);
  if (at != numbers_->end() && *at == number) numbers_->erase(at);
}

std::vector<int32_t> TArchiveNumbersLock::TakeAll() {
  std::vector<int32_t> taken;
  taken.swap(*numbers_);
  return taken;
}

void TArchiveNumbersLock::Unlock() {
  numbers_ = nullptr;
  if (lock_.owns_lock()) lock_.unlock();
}

void TArchiveNumbers::Open() {
  std::lock_guard lock(mutex_);
  ArchiveNumbers.emplace();
}

void TArchiveNumbers::Close() {
  std::lock_guard lock(mutex_);
  ArchiveNumbers.reset();
}

bool TArchiveNumbers::IsOpen() const {
  std::lock_guard lock(mutex_);
  return ArchiveNumbers.has_value();
}

void TArchiveNumbers::ScanArchiveFolder(const std::string& folder, std::string_view mask) {
  // Only the waiting names matter here: the sent extension is not needed.
  const TArchiveFolder archives(folder, std::string(mask), "");
  std::vector<std::string> skipped;
  {
    std::lock_guard lock(mutex_);
    if (!ArchiveNumbers) return;
    for (const TArchiveFolderEntry& entry : archives.ListEntries()) {
      const TArchiveName& archive = entry.archive;
      if (archive.state != TArchiveState::kWaiting ||
          archive.number > std::numeric_limits<int32_t>::max()) {
        continue;
      }
      if (entry.IsRegularFile()) {
        AddOnce(*ArchiveNumbers, static_cast<int32_t>(archive.number));
        continue;
      }
      const std::string key = entry.name + "/" + std::to_string(entry.inode);
      if (reported_.insert(key).second) {
        skipped.push_back(SkippedEntryLine(archives.Listed() + entry.name, EntryKind(entry.mode)));
      }
    }
  }
  // Logged with the list unlocked: the log has a lock of its own.
  for (const std::string& line : skipped) WriteLog(kListSender, line);
}

TArchiveNumbersLock TArchiveNumbers::LockArchiveNumbers() {
  std::unique_lock lock(mutex_);
  if (!ArchiveNumbers) return {};
  return TArchiveNumbersLock(std::move(lock), &*ArchiveNumbers);
}

}  // namespace kevrin
