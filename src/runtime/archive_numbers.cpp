#include "runtime/archive_numbers.h"

#include <charconv>

#include "base/errors.h"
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

std::string FormatArchiveMask(std::string_view mask, int32_t number) {
  std::string out;
  bool number_used = false;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != '%') {
      out += mask[i];
      continue;
    }
    const char next = i + 1 < mask.size() ? mask[i + 1] : '\0';
    if (next == '%') {
      out += '%';
    } else if ((next == 'd' || next == 'D') && !number_used) {
      out += std::to_string(number);
      number_used = true;
    } else {
      throw Exception("Format '" + std::string(mask) + "' invalid or incompatible with argument");
    }
    ++i;
  }
  return out;
}

}  // namespace kevrin
