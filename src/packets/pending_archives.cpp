/*
 * Carries out one round over a list of archive numbers and then settles which of them wait again.
 * Each entry is resolved to a file, opened once, uploaded from that descriptor and renamed to its
 * sent name, in the order given. The round reports through two lists, sent and skipped; an entry
 * in neither is unsent. RequeueUnsentArchives reads the same lists afterwards, so it must get the
 * ones the round filled.
 */
#include "packets/pending_archives.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/errors.h"
#include "base/string_helpers.h"
#include "packets/data_channel_upload.h"
#include "packets/ftp_upload.h"
#include "runtime/archive_folder.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"

namespace kevrin {
namespace {

// The whole entry must be one decimal int32_t. "12a" fails because parsing stops before the end,
// "2147483648" because it is out of range, and an empty entry is refused as well.
int32_t EntryNumber(const std::string& entry) {
  int32_t number = 0;
  const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), number);
  if (entry.empty() || ec != std::errc() || end != entry.data() + entry.size()) {
    throw Exception("'" + entry + "' is not a valid integer value");
  }
  return number;
}

std::function<void(const std::string&)>& StepObserver() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

void Step(const std::string& what, const std::string& entry) {
  if (StepObserver()) StepObserver()(what + " " + entry);
}

bool Contains(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Only ENOENT counts as missing. Any other lstat error leaves the entry to the open that follows,
// which gives the reason. A dangling symbolic link counts as present, since lstat does not follow
// it.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the entry at `path` is still the file open at `fd`.
bool StillTheOpenFile(const std::string& path, int fd) {
  struct stat open_file {};
  struct stat entry {};
  // Device and inode together identify a file. The open descriptor keeps its inode from being
  // reused, so a match cannot come from a new file that got the old number.
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &entry) == 0 &&
         open_file.st_dev == entry.st_dev && open_file.st_ino == entry.st_ino;
}

// Flushes the folder's names to the disk; a failure is logged and the round goes on.
void FlushFolder(std::string_view sender, const std::string& file) {
  // The exception stops here because the rename is already done: a failed flush must not end the
  // round for the archives that follow.
  try {
    SyncFolder(ExtractFilePath(file));
  } catch (const std::exception& e) {
    WriteLog(sender, std::string("Грешка: ") + e.what());
  }
}

void LogSkipped(std::string_view sender, const std::string& path, const std::string& why) {
  WriteLog(sender, SkippedEntryLine(path, why));
}

}  // namespace

std::string ArchiveFileName(const TSettingsValues& settings, int32_t number) {
  return ArchiveFolderOf(settings).Path(number, TArchiveState::kWaiting);
}

TArchiveTransport ArchiveTransport(const TSettingsValues& settings) {
  return settings.UseSecondaryDataProtocol ? TArchiveTransport::kDataChannel
                                           : TArchiveTransport::kFtp;
}

TResult UploadArchive(const TSettingsValues& settings, int file, const std::string& name) {
  switch (ArchiveTransport(settings)) {
    case TArchiveTransport::kDataChannel:
      return UploadOverDataChannel(settings, file, name);
    // FTP leaves the switch for the return below it, so every path returns a value.
    case TArchiveTransport::kFtp:
      break;
  }
  return UploadByFtp(settings, file, name);
}

void SetUploadStepObserver(std::function<void(const std::string& step)> observer) {
  StepObserver() = std::move(observer);
}

// With "7", "8" and "9" pending and the upload of 8 failing, `sent` holds "7", the result is
// "Packet 8: " with the error, and 9 is not tried. RequeueUnsentArchives then removes 7 from the
// list and adds 8 and 9.
TResult UploadPendingArchives(const TSettingsValues& settings, std::string_view sender,
                              const std::vector<std::string>& pending,
                              std::vector<std::string>& sent,
                              const std::function<bool()>& stop_requested,
                              std::vector<std::string>* skipped) {
  const auto skip = [&](const std::string& entry) {
    if (skipped != nullptr) skipped->push_back(entry);
  };
  const TArchiveFolder archives = ArchiveFolderOf(settings);
  try {
    for (const std::string& entry : pending) {
      if (stop_requested && stop_requested()) return TResult::Done();
      const int32_t number = EntryNumber(entry);
      const std::string file = archives.Path(number, TArchiveState::kWaiting);
      WriteDebugLog(sender, "Packet " + entry + " -> file: " + file);
      // Taken already (an older sent copy), the sent name's copy form takes the archive.
      const std::string sent_name = archives.Path(number, TArchiveState::kSent);
      if (Missing(file)) {
        if (Missing(sent_name)) {
          skip(entry);
          continue;
        }
        if (!IsRegularFile(sent_name)) {
          std::string why;
          // Called only for the reason it puts in `why`; the result is dropped.
          OpenRegularFile(sent_name, O_RDONLY, why);
          LogSkipped(sender, sent_name, why);
          skip(entry);
          continue;
        }
        // Sent before: it goes again under its own name.
        RenameFileNoReplace(sent_name, file);
        FlushFolder(sender, file);
      }
      std::string why;
      const TUniqueFd archive = OpenRegularFile(file, O_RDONLY, why);
      // Throwing ends the round and leaves the entry out of `skipped`, so it waits again. Skipping
      // it would let later numbers overtake it.
      if (!archive.Valid() && IsRegularFile(file)) {
        // An archive that cannot be read now (no rights, no descriptors): a failure.
        throw Exception("Cannot open file \"" + file + "\". " + why);
      }
      if (!archive.Valid()) {
        // A file that vanished since the check above is skipped without a line in the log;
        // anything else in its place is reported.
        if (!Missing(file)) LogSkipped(sender, file, why);
        skip(entry);
        continue;
      }
      Step("open", entry);
      WriteDebugLog(sender, "Trying to upload a file " + file + ".");
      const TResult upload = UploadArchive(settings, archive.Get(), ExtractFileName(file));
      if (!upload.ok) {
        WriteDebugLog(sender, "Грешка при изпращане: " + upload.error);
        return TResult::Failed("Packet " + entry + ": " + upload.error);
      }
      Step("uploaded", entry);
      // Recorded before the rename, because the server already holds the archive: if a later step
      // throws, the entry still counts as sent and is not put back.
      sent.push_back(entry);
      // An entry put in the archive's place meanwhile is not this archive: it keeps its name.
      if (!StillTheOpenFile(file, archive.Get())) {
        WriteLog(sender, "Пропуснат: " + file + " е подменен по време на изпращането.");
        continue;
      }
      // A sent archive is kept for SentArchivesKeepDays from its sending, not from its making:
      // its file time says when it went (an archive that waited a month is not swept at once).
      ::futimens(archive.Get(), nullptr);
      RenameToFreeName(file, sent_name);
      Step("renamed", entry);
      FlushFolder(sender, file);
      Step("flushed", entry);
    }
  } catch (const std::exception& e) {
    WriteDebugLog(sender, std::string("Грешка: ") + e.what());
    return TResult::Failed(e.what());
  }
  return TResult::Done();
}

void RequeueUnsentArchives(std::string_view sender, const std::vector<std::string>& pending,
                           const std::vector<std::string>& sent,
                           const std::vector<std::string>& skipped, TArchiveNumbersLock& numbers) {
  try {
    for (const std::string& entry : pending) {
      // The sent list is asked first. An entry in neither list covers the failed upload as well as
      // those never reached after a failure or a stop.
      if (Contains(sent, entry)) {
        numbers.Remove(EntryNumber(entry));
      } else if (!Contains(skipped, entry)) {
        numbers.Add(EntryNumber(entry));
      }
    }
  } catch (const std::exception& e) {
    WriteDebugLog(sender, std::string("Грешка: ") + e.what());
  }
}

}  // namespace kevrin
