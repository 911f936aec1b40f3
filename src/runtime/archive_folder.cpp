#include "runtime/archive_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/errors.h"
#include "base/string_helpers.h"
#include "base/unique_fd.h"
#include "runtime/file_helpers.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

constexpr std::string_view kInProgressExt = ".tmp";
constexpr std::string_view kSetAsideExt = ".prev";
// Archive numbers and copy numbers are read up to this many digits.
constexpr size_t kMaxDigits = 18;

constexpr TArchiveState kParseOrder[] = {TArchiveState::kWaiting, TArchiveState::kInProgress,
                                         TArchiveState::kSetAside,
                                         TArchiveState::kInProgressSetAside, TArchiveState::kSent};

// The value of `digits` written as FormatArchiveMask and NumberedName write numbers:
// decimal digits only, no sign, no leading zero, at most kMaxDigits of them.
std::optional<int64_t> CanonicalNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxDigits) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool MayHaveCopies(TArchiveState state) {
  return state == TArchiveState::kSent || IsSetAside(state);
}

}  // namespace

std::string FormatArchiveMask(std::string_view mask, int64_t number) {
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

bool IsSetAside(TArchiveState state) {
  return state == TArchiveState::kSetAside || state == TArchiveState::kInProgressSetAside;
}

bool TArchiveFolderEntry::IsRegularFile() const {
  return S_ISREG(mode);
}

TArchiveFolder::TArchiveFolder(std::string folder, std::string mask, std::string sent_ext)
    : folder_(std::move(folder)), mask_(std::move(mask)), sent_ext_(std::move(sent_ext)) {
  // The folder is a prefix of the archive's path: the entries are those of the folder the
  // whole path names, and their names follow the rest of it.
  const std::string pattern = folder_ + mask_;
  listed_ = ExtractFilePath(pattern);
  name_mask_ = ExtractFileName(pattern);
  // The mask formatted with 0 and with 1 differs in the number's one digit: what comes
  // before and after it is the same for every number.
  std::string with_zero;
  std::string with_one;
  try {
    with_zero = FormatArchiveMask(name_mask_, 0);
    with_one = FormatArchiveMask(name_mask_, 1);
  } catch (const Exception&) {
    return;
  }
  if (with_zero == with_one) return;
  const size_t at = static_cast<size_t>(
      std::mismatch(with_zero.begin(), with_zero.end(), with_one.begin()).first -
      with_zero.begin());
  prefix_ = with_zero.substr(0, at);
  suffix_ = with_zero.substr(at + 1);
  valid_ = true;
}

std::string TArchiveFolder::Suffix(TArchiveState state) const {
  switch (state) {
    case TArchiveState::kWaiting:
      return "";
    case TArchiveState::kInProgress:
      return std::string(kInProgressExt);
    case TArchiveState::kSent:
      return sent_ext_;
    case TArchiveState::kSetAside:
      return std::string(kSetAsideExt);
    case TArchiveState::kInProgressSetAside:
      return std::string(kInProgressExt) + std::string(kSetAsideExt);
  }
  return "";
}

std::string TArchiveFolder::Name(int64_t number, TArchiveState state, uint64_t copy) const {
  const std::string name = FormatArchiveMask(name_mask_, number) + Suffix(state);
  return copy == 0 ? name : NumberedName(name, copy);
}

std::string TArchiveFolder::Path(int64_t number, TArchiveState state, uint64_t copy) const {
  const std::string path = folder_ + FormatArchiveMask(mask_, number) + Suffix(state);
  return copy == 0 ? path : NumberedName(path, copy);
}

std::optional<TArchiveName> TArchiveFolder::ParsePlain(std::string_view name) const {
  if (!valid_ || !name.starts_with(prefix_)) return std::nullopt;
  for (const TArchiveState state : kParseOrder) {
    const std::string suffix = suffix_ + Suffix(state);
    if (name.size() <= prefix_.size() + suffix.size() || !name.ends_with(suffix)) continue;
    const std::optional<int64_t> number =
        CanonicalNumber(name.substr(prefix_.size(), name.size() - prefix_.size() - suffix.size()));
    if (number) return TArchiveName{*number, state, 0};
  }
  return std::nullopt;
}

std::optional<TArchiveName> TArchiveFolder::Parse(std::string_view name) const {
  if (std::optional<TArchiveName> plain = ParsePlain(name)) return plain;
  // A copy form: "(C)" just before the name's last extension (or at its end).
  const size_t dot = name.rfind('.');
  const std::string_view head = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (!head.ends_with(')')) return std::nullopt;
  const size_t open = head.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> copy =
      CanonicalNumber(head.substr(open + 1, head.size() - open - 2));
  if (!copy || *copy == 0) return std::nullopt;
  std::optional<TArchiveName> base =
      ParsePlain(std::string(head.substr(0, open)) + std::string(extension));
  if (!base || !MayHaveCopies(base->state)) return std::nullopt;
  base->copy = static_cast<uint64_t>(*copy);
  // Only the name NumberedName builds, so that the two never disagree.
  if (Name(base->number, base->state, base->copy) != name) return std::nullopt;
  return base;
}

std::vector<TArchiveFolderEntry> TArchiveFolder::ListEntries() const {
  std::vector<TArchiveFolderEntry> entries;
  if (!valid_) return entries;
  const TUniqueDir dir(::opendir(listed_.empty() ? "." : listed_.c_str()));
  if (!dir.Valid()) return entries;
  while (const dirent* entry = ::readdir(dir.Get())) {
    const std::optional<TArchiveName> archive = Parse(entry->d_name);
    if (!archive) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.Get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(TArchiveFolderEntry{entry->d_name, *archive, st.st_mode, st.st_ino,
                                          st.st_mtime, st.st_size});
  }
  return entries;
}

std::vector<TArchiveFolderEntry> TArchiveFolder::List() const {
  std::vector<TArchiveFolderEntry> files = ListEntries();
  std::erase_if(files, [](const TArchiveFolderEntry& entry) { return !entry.IsRegularFile(); });
  return files;
}

TArchiveFolder ArchiveFolderOf(const TSettingsValues& settings) {
  return TArchiveFolder(settings.RarFilesDir, settings.RarFileMask, settings.AlreadySentExt);
}

std::string EntryKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

std::string SkippedEntryLine(std::string_view path, std::string_view kind) {
  return "Пропуснат: " + std::string(path) + " не е обикновен файл (" + std::string(kind) + ").";
}

}  // namespace kevrin
