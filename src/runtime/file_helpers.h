#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_helpers.h"
#include "base/unique_fd.h"

namespace kevrin {

// Creates `folder` with every missing parent (`mode` less the umask). A path of two
// characters or less (after dropping a trailing "/"), or one whose parent cannot be
// created, creates nothing. Returns whether the folder exists afterwards; never throws.
bool ForceDirectories(const std::string& folder, unsigned mode = 0777);

// Names (without path) of the entries of `folder` (ending in "/") matching `mask`
// (* and ?, compared without regard to letter case), never "." or "..".
// A folder entry (a symbolic link to a folder included) is taken when `include_folders`
// is set, any other entry when `include_files` is set. Names come in the order the file
// system returns them. A missing or empty folder gives an empty list. Letter case is
// folded for ASCII and Cyrillic letters.
std::vector<std::string> ListFolder(const std::string& folder, std::string_view mask,
                                    bool include_folders, bool include_files);

// Whether anything exists at `path` (links followed).
bool PathExists(const std::string& path);
// Whether an entry that is not a folder exists at `path` (links followed).
bool FileExists(const std::string& path);

// Renames `from` to `to` unless a file or folder named `to` exists; never replaces one.
// Returns whether the rename was done.
bool RenameFileNoReplace(const std::string& from, const std::string& to);

// `target` without its last extension + "(N)" + that extension: the N-th name
// RenameToFreeName tries when `target` is taken. The last extension is taken from the
// file name only ("xml5.rar.sent" -> "xml5.rar(1).sent", "a.d/data" -> "a.d/data(1)").
std::string NumberedName(std::string_view target, uint64_t n);

// Renames `source` to `target`, or to NumberedName(target, N) for the first N from 1
// whose name is free. An existing file is never replaced, not even one created meanwhile
// by another process. The outcome is not reported.
void RenameToFreeName(const std::string& source, const std::string& target);

// Replaces the content of `path` with `text`, creating the file with `mode` (less the
// umask) when missing. A symbolic link in the file's place is not followed (ELOOP): the
// home folder's files are written where they are, never where a planted link points.
// Returns 0, or the errno of the failure.
int ReplaceFileContentNoFollow(const std::string& path, std::string_view text, unsigned mode);

// Removes the name `path` if it still names the file open as `fd`: a name another process
// has taken over meanwhile, or one already gone, is left as it stands. Returns 0, or the
// errno of a removal that failed.
int RemoveIfStillOpenFile(const std::string& path, int fd);

// Whether `path` itself is a regular file (a symbolic link in its place is not followed, so
// a link to a regular file is not one).
bool IsRegularFile(const std::string& path);

// Opens `path` with `flags` (O_RDONLY, O_WRONLY, O_RDWR, possibly O_APPEND) for a file in a
// folder another user may write to: a symbolic link in its place is not followed, a FIFO or
// device is not waited for, and only a regular file is kept. Never creates the file.
// Returns the descriptor (blocking, close-on-exec), or an invalid one with `why` saying
// what is at `path` instead ("a symbolic link", "not a regular file", or the system's
// error text).
TUniqueFd OpenRegularFile(const std::string& path, int flags, std::string& why);

// Makes `bytes` the whole content of `path`: they go to a new file created beside it under
// a free temporary name (exclusively), flushed, given `mode` and renamed over `path`, so a
// reader sees the old content or the new one, never a part. Whatever stood at `path` (a
// symbolic link included) is replaced, never opened or written through. The folder's new
// name is not flushed. Raises kevrin::Exception naming the path and the reason.
void ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode);

// Makes `bytes` the whole content of `path`, a file in a folder another user may write:
// they go to a new file created beside it under a free temporary name (exclusively, so
// never through a link), flushed, given `mode` and renamed over `path`. Whatever stood at
// `path` is never opened or written through, so a planted link or hard link leads nowhere.
// Something other than a regular file at `path` (a symbolic link, a FIFO, a folder) is
// left as it is and refused. Raises kevrin::Exception naming the path and the reason.
void ReplaceRegularFile(const std::string& path, std::string_view bytes, unsigned mode);

// Flushes the regular file at `path` (a symbolic link is not followed), or the folder
// `folder` (its entries: names created, renamed or removed in it; "" is the current
// folder), to the disk. Raises
// kevrin::Exception naming the path and the reason when it cannot.
void SyncFile(const std::string& path);
void SyncFolder(const std::string& folder);

// Tests: `observer` is told the path of every SyncFile and SyncFolder call once its flush
// has succeeded; an empty function stops it. Not for use while syncs run on other threads.
void SetSyncObserver(std::function<void(const std::string& path)> observer);

}  // namespace kevrin
