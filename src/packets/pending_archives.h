#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/archive_numbers.h"
#include "runtime/settings.h"

namespace kevrin {

// The packet sender's work on the archives of one tick, apart from the service that
// drives it. Every line goes to the debug log with `sender` as the class name, except the
// lines about entries that are not regular files, which are always written.

// The waiting archive of `number`: RarFilesDir followed directly by RarFileMask formatted
// with `number` (TArchiveFolder).
std::string ArchiveFileName(const TSettingsValues& settings, int32_t number);

// How the archives travel to the central server: by FTP, or over the data channel when
// UseSecondaryDataProtocol is set.
enum class TArchiveTransport { kFtp, kDataChannel };
TArchiveTransport ArchiveTransport(const TSettingsValues& settings);

// Uploads the archive open at `file` under `name` (its file name alone) by the transport
// ArchiveTransport chooses. Done when the server holds it; otherwise the error says why.
TResult UploadArchive(const TSettingsValues& settings, int file, const std::string& name);

// Uploads the archive of every entry of `pending`, in the order given (the list gives
// ascending numbers, the order the central server is to receive them), and renames each
// uploaded one to its sent name (RenameToFreeName, so an older sent copy is kept), adding
// its entry to `sent`; the archive folder is then flushed to the disk, so the rename
// survives a power loss (a failed flush is logged and the round goes on).
// Each archive is opened once, only when it is a regular file in its own place (no
// symbolic link followed, no FIFO waited for), and the upload reads from that descriptor.
// An archive found only under its sent name (a regular file there) is renamed back and
// sent again. An entry whose archive exists under neither name, or whose entry is not a
// regular file (logged), goes to `skipped` (when given): there is nothing to send for it.
// The first failed upload is logged and ends the round, so that no later number reaches
// the server before it; the entries not tried stay unsent. Any other error ends the loop
// and is logged as "Грешка: ...". Before each archive `stop_requested` (when given) is
// asked: true ends the loop, the rest stays unsent. Failed with the text of the failure
// that ended the round ("Packet <entry>: " and the upload's error, or the other error's
// text); otherwise done, a stop included.
TResult UploadPendingArchives(const TSettingsValues& settings, std::string_view sender,
                              const std::vector<std::string>& pending,
                              std::vector<std::string>& sent,
                              const std::function<bool()>& stop_requested = {},
                              std::vector<std::string>* skipped = nullptr);

// Brings the list (`numbers`, held locked by the caller) up to date after a round: an
// entry of `pending` that was sent leaves it (a scan during the round may have found the
// archive before its rename), one that was skipped is not put back (the scan finds it
// again if it turns up as a regular file), and every other one waits again, once. An
// error ends the step and is logged as "Грешка: ...".
void RequeueUnsentArchives(std::string_view sender, const std::vector<std::string>& pending,
                           const std::vector<std::string>& sent,
                           const std::vector<std::string>& skipped, TArchiveNumbersLock& numbers);

// Test seam: `observer` is told each step of an archive's upload ("open <N>", "uploaded
// <N>" before its rename, "renamed <N>" before the folder's flush, "flushed <N>") when it
// is reached; an empty function stops it.
void SetUploadStepObserver(std::function<void(const std::string& step)> observer);

}  // namespace kevrin
