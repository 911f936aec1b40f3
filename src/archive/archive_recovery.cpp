/*
 * Repairs the archive and home folders from what their names say, measured against the last
 * committed packet number. RecoverArchiveFolders makes three passes: it sorts out the archive
 * entries and collects the committed ".tmp" files, gives those their final names, then removes
 * stale work folders. PacketNumberOfName decides which home folder names count, and the lstat
 * checks keep symbolic links from being taken for files or folders. A failed rename, removal or
 * folder flush does not stop the passes, so what could not be put right stays in place.
 */
#include "archive/archive_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "runtime/file_helpers.h"

namespace kevrin {
namespace {

void Say(const std::function<void(const std::string&)>& log, const std::string& line) {
  if (log) log(line);
}

// Flushes a folder's new names; a failure is logged (the names are made all the same).
void SyncFolderLogged(const std::string& folder,
                      const std::function<void(const std::string&)>& log) {
  // The error stops here so that one failed flush does not keep the remaining archives from being
  // named.
  try {
    SyncFolder(folder);
  } catch (const std::exception& e) {
    Say(log, e.what());
  }
}

}  // namespace

std::optional<int64_t> PacketNumberOfName(std::string_view name, std::string_view suffix) {
  if (!name.starts_with("xml") || !name.ends_with(suffix)) return std::nullopt;
  // The length cannot wrap below zero for the suffixes used here: ".done" shares no character with
  // "xml", so a name that passes both tests has at least 3 + 5 characters.
  const std::string_view digits = name.substr(3, name.size() - 3 - suffix.size());
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the loop below needs no
  // overflow check. Refusing a leading zero also refuses "xml0", so a returned number is at least
  // 1.
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return std::nullopt;
  int64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

bool IsOwnRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool IsRealFolder(const std::string& path) {
  std::string name = path;
  // With a trailing slash lstat would follow a symbolic link to its folder and report the target.
  // The root "/" keeps its slash.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HoldsPacketFiles(const std::string& folder) {
  return !ListFolder(folder, "*.xml", false, true).empty();
}

TArchiveFolder PacketArchiveFolder(const std::string& rar_files_dir) {
  return TArchiveFolder(rar_files_dir, kPacketArchiveMask, "");
}

bool ClearForeignEntry(const std::string& path, const std::string& aside,
                       const std::function<void(const std::string&)>& log) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  // The service's own file is left untouched and unlogged, and the place counts as taken. Testing
  // it first means that a regular file reaching the next condition belongs to another user.
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return false;
  if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
    RenameToFreeName(path, aside);
    // Success is judged by looking at the place again: it counts as cleared once nothing is found
    // under the old path.
    const bool moved = ::lstat(path.c_str(), &st) != 0;
    Say(log, moved ? path + " не е файл на услугата и е преместен настрана (.prev)"
                   : path + " не е файл на услугата и не може да бъде преместен настрана");
    return moved;
  }
  // unlink removes the entry itself, so the target of a symbolic link is not touched.
  const bool removed = ::unlink(path.c_str()) == 0;
  Say(log, removed ? path + " не е обикновен файл и е премахнат"
                   : path + " не е обикновен файл и не може да бъде премахнат");
  return removed;
}

void RecoverArchiveFolders(const std::string& home_folder, const std::string& rar_files_dir,
                           int64_t last_packet, const std::function<void(const std::string&)>& log,
                           const std::function<void(std::string_view point)>& step) {
  const TArchiveFolder archives = PacketArchiveFolder(rar_files_dir);
  std::vector<std::pair<int64_t, std::string>> committed;  // number, ".tmp" name
  for (const TArchiveFolderEntry& entry : archives.ListEntries()) {
    // Packet numbers start at 1; the copies and the other states are not the run's.
    const TArchiveName& archive = entry.archive;
    const bool in_progress = archive.state == TArchiveState::kInProgress;
    if ((!in_progress && archive.state != TArchiveState::kWaiting) || archive.copy != 0 ||
        archive.number < 1) {
      continue;
    }
    const std::string path = archives.Listed() + entry.name;
    // This check comes before the state is looked at, so it covers finished archives as well as
    // ".tmp" files. A foreign entry is not considered further even when it could not be moved.
    if (!IsOwnRegularFile(path)) {
      ClearForeignEntry(
          path,
          archives.Path(archive.number, in_progress ? TArchiveState::kInProgressSetAside
                                                    : TArchiveState::kSetAside),
          log);
      continue;
    }
    if (!in_progress) continue;
    // With last_packet 7, "xml8.rar.tmp" is deleted here, while "xml7.rar.tmp" goes on the list
    // for the next loop.
    if (archive.number > last_packet) {
      // Never committed: its entries are still in the change log.
      if (::unlink(path.c_str()) == 0) Say(log, "Премахнат е архивът на неприключен пакет " + path);
      continue;
    }
    committed.emplace_back(archive.number, entry.name);
  }

  for (const auto& [number, name] : committed) {
    const std::string work = home_folder + "xml" + std::to_string(number) + "/";
    // The leftover step packs that folder again.
    if (IsRealFolder(work) && HoldsPacketFiles(work)) continue;
    // An error thrown by the step leaves the function before the rename, so the ".tmp" keeps its
    // name.
    if (step) step("recover " + name);
    const std::string tmp = archives.Path(number, TArchiveState::kInProgress);
    const std::string final_name = archives.Path(number, TArchiveState::kWaiting);
    // The rename can fail because the final name is taken or for another reason. The lstat in the
    // next branch tells them apart: if the name exists the ".tmp" goes aside, otherwise it stays
    // where it is.
    if (RenameFileNoReplace(tmp, final_name)) {
      Say(log, "Архивът " + tmp + " получи името " + final_name);
    } else if (struct stat st{}; ::lstat(final_name.c_str(), &st) == 0) {
      // A packet is published once: the archive under the final name stays as it is.
      RenameToFreeName(tmp, archives.Path(number, TArchiveState::kInProgressSetAside));
      Say(log,
          "Архивът " + final_name + " вече съществува; " + tmp + " е преместен настрана (.prev)");
    } else {
      Say(log, "Архивът " + tmp + " не може да бъде преименуван на " + final_name);
    }
    SyncFolderLogged(rar_files_dir, log);
  }

  for (const std::string& name : ListFolder(home_folder, "xml*", true, false)) {
    const std::string path = home_folder + name;
    if (!IsRealFolder(path)) continue;
    const std::optional<int64_t> number = PacketNumberOfName(name, "");
    // With last_packet 7, "xml8" is the remnant, while "xml7" and "xml9" match neither test and
    // stay. A ".done" folder goes whatever its number.
    const bool remnant = number && *number == last_packet + 1;
    if (!remnant && !PacketNumberOfName(name, ".done")) continue;
    std::error_code error;
    // The error_code form reports a failed removal instead of throwing, so the loop goes on to the
    // next folder. The result is logged for the remnant but not for a ".done" folder.
    std::filesystem::remove_all(path, error);
    if (remnant) {
      Say(log, error ? "Работната папка " + path + " не може да бъде премахната: " + error.message()
                     : "Премахната е работната папка на неприключен пакет " + path);
    }
  }
}

}  // namespace kevrin
