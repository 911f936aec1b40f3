#include "runtime/archive_numbers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/errors.h"
#include "base/string_helpers.h"
#include "runtime/log.h"

namespace kevrin {
namespace {

constexpr const char* kListSender = "TArchiveNumbers";

struct TDirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// What an entry that is no regular file is, for the log line.
std::string EntryKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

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
  // The folder is a prefix of the archive's path: the entries are those of the folder
  // the whole path names, and their names follow the rest of it.
  const std::string pattern = folder + std::string(mask);
  const std::string listed = ExtractFilePath(pattern);
  const std::string name_mask = ExtractFileName(pattern);

  std::vector<std::string> skipped;
  {
    std::lock_guard lock(mutex_);
    if (!ArchiveNumbers) return;
    const std::unique_ptr<DIR, TDirCloser> dir(::opendir(listed.empty() ? "." : listed.c_str()));
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      const int32_t number = ArchiveNumberFromName(entry->d_name, name_mask);
      if (number < 0) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        AddOnce(*ArchiveNumbers, number);
        continue;
      }
      const std::string key = std::string(entry->d_name) + "/" + std::to_string(st.st_ino);
      if (reported_.insert(key).second) {
        skipped.push_back(SkippedEntryLine(listed + entry->d_name, EntryKind(st.st_mode)));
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

std::string SkippedEntryLine(std::string_view path, std::string_view kind) {
  return "Пропуснат: " + std::string(path) + " не е обикновен файл (" + std::string(kind) + ").";
}

int32_t ArchiveNumberFromName(std::string_view name, std::string_view mask) {
  // The mask formatted with 0 and with 1 differs in the number's one digit: what comes
  // before and after it is the same for every number.
  std::string with_zero;
  std::string with_one;
  try {
    with_zero = FormatArchiveMask(mask, 0);
    with_one = FormatArchiveMask(mask, 1);
  } catch (const Exception&) {
    return -1;
  }
  if (with_zero == with_one) return -1;
  const size_t at = static_cast<size_t>(
      std::mismatch(with_zero.begin(), with_zero.end(), with_one.begin()).first -
      with_zero.begin());
  const std::string_view prefix = std::string_view(with_zero).substr(0, at);
  const std::string_view suffix = std::string_view(with_zero).substr(at + 1);
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return -1;
  }
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Only the form FormatArchiveMask writes: decimal digits, no sign, no leading zero.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (digits.size() > 1 && digits.front() == '0')) {
    return -1;
  }
  int32_t number = -1;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return -1;
  return number;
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
