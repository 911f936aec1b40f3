#include "runtime/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "base/text_encoding.h"
#include "base/unique_fd.h"

namespace kevrin {
namespace {

std::u32string FoldedCodePoints(std::string_view text) {
  std::u32string result;
  size_t pos = 0;
  while (pos < text.size()) result.push_back(UpperCaseLetter(DecodeUtf8(text, pos)));
  return result;
}

// Matches `name` against `mask` where "*" stands for any run of characters and "?" for
// exactly one. Iterative with one backtrack point, so no input makes it slow.
bool MatchesMask(const std::u32string& name, const std::u32string& mask) {
  size_t n = 0, m = 0;
  size_t star = std::u32string::npos, star_name = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == U'?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == U'*') {
      star = m++;
      star_name = n;
    } else if (star != std::u32string::npos) {
      m = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == U'*') ++m;
  return m == mask.size();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// rename() that never replaces an existing `to`. Returns 0 or the errno value.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse a replace atomically: check, then rename.
  if (Exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Creates `path` (no trailing "/") after its parents. A path of two characters or less
// counts as present, so "/a/b" creates "/a" and "/a/b". Returns whether `path` is there.
bool CreateFolderLevels(const std::string& path, unsigned mode) {
  if (path.size() < 3) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && !CreateFolderLevels(path.substr(0, slash), mode)) {
    return false;
  }
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

// Writes all of `bytes` to `fd`; returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::function<void(const std::string&)>& SyncObserver() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

void SyncDescriptor(const std::string& path, int flags) {
  TUniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid() || ::fsync(fd.Get()) != 0) {
    throw Exception("Cannot flush " + path + " to the disk: " + std::strerror(errno));
  }
  if (SyncObserver()) SyncObserver()(path);
}

}  // namespace

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TUniqueFd OpenRegularFile(const std::string& path, int flags, std::string& why) {
  flags &= O_ACCMODE | O_APPEND;
  TUniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return {};
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    why = std::strerror(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return {};
  }
  // Reads and writes of a regular file wait as usual.
  ::fcntl(fd.Get(), F_SETFL, flags & O_APPEND);
  return fd;
}

void ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const auto fail = [&path](int error) {
    throw Exception("Cannot write the file \"" + path + "\": " + std::strerror(error));
  };
  std::string temporary = ExtractFilePath(path) + "." + ExtractFileName(path) + ".XXXXXX";
  TUniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.Valid()) fail(errno);
  int error = WriteAll(fd.Get(), bytes);
  if (error == 0 && ::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0) error = errno;
  if (error == 0 && ::fsync(fd.Get()) != 0) error = errno;
  if (error == 0 && fd.Close() != 0 && errno != EINTR) error = errno;
  // rename() replaces whatever name is at `path` now without following it.
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    fail(error);
  }
}

void ReplaceRegularFile(const std::string& path, std::string_view bytes, unsigned mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw Exception("Cannot write the file \"" + path + "\": " +
                    (S_ISLNK(st.st_mode) ? "a symbolic link is in its place; it is left as it is"
                                         : "something other than a regular file is in its "
                                           "place; it is left as it is"));
  }
  ReplaceFile(path, bytes, mode);
}

void SyncFile(const std::string& path) {
  SyncDescriptor(path, O_RDONLY);
}

void SyncFolder(const std::string& folder) {
  SyncDescriptor(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
}

void SetSyncObserver(std::function<void(const std::string& path)> observer) {
  SyncObserver() = std::move(observer);
}

bool RenameFileNoReplace(const std::string& from, const std::string& to) {
  return RenameNoReplace(from, to) == 0;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& folder, unsigned mode) {
  std::string path = folder;
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.size() < 3) return false;
  CreateFolderLevels(path, mode);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ListFolder(const std::string& folder, std::string_view mask,
                                    bool include_folders, bool include_files) {
  std::vector<std::string> names;
  const TUniqueDir dir(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir.Valid()) return names;
  const std::u32string folded_mask = FoldedCodePoints(mask);
  while (const dirent* entry = ::readdir(dir.Get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st {};
      is_folder = ::fstatat(::dirfd(dir.Get()), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_folder ? !include_folders : !include_files) continue;
    if (!MatchesMask(FoldedCodePoints(name), folded_mask)) continue;
    names.emplace_back(name);
  }
  return names;
}

std::string NumberedName(std::string_view target, uint64_t n) {
  const auto slash = target.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  auto dot = target.rfind('.');
  if (dot == std::string_view::npos || dot < name_start) dot = target.size();
  return std::string(target.substr(0, dot)) + "(" + std::to_string(n) + ")" +
         std::string(target.substr(dot));
}

void RenameToFreeName(const std::string& source, const std::string& target) {
  int error = RenameNoReplace(source, target);
  for (uint64_t n = 1; error == EEXIST; ++n)
    error = RenameNoReplace(source, NumberedName(target, n));
}

int ReplaceFileContentNoFollow(const std::string& path, std::string_view text, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int error = WriteAll(fd, text);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

int RemoveIfStillOpenFile(const std::string& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd, &open_file) != 0 || ::lstat(path.c_str(), &named) != 0) return 0;
  if (open_file.st_dev != named.st_dev || open_file.st_ino != named.st_ino) return 0;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace kevrin
