#include "runtime/archive_numbers.h"

#include <charconv>

#include "runtime/file_helpers.h"

namespace kevrin {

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

void TArchiveNumbers::ScanArchiveFolder(const std::string& folder) {
  std::lock_guard lock(mutex_);
  if (!ArchiveNumbers) return;
  for (const std::string& name :
       ListFolder(IncludeTrailingPathDelimiter(folder), "*.rar", false, true)) {
    int32_t number = ArchiveNumberFromName(name);
    if (number >= 0) ArchiveNumbers->push_back(number);
  }
}

TArchiveNumbersLock TArchiveNumbers::LockArchiveNumbers() {
  std::unique_lock lock(mutex_);
  if (!ArchiveNumbers) return {};
  return TArchiveNumbersLock(std::move(lock), &*ArchiveNumbers);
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

}  // namespace kevrin
