#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/archive_numbers.h"
#include "runtime/settings.h"

namespace kevrin {

// The packet sender's work on the archives of one tick, apart from the service that
// drives it. Every line goes to the debug log with `sender` as the class name.

// RarFilesDir followed directly by RarFileMask formatted with `number`.
std::string ArchiveFileName(const TSettingsValues& settings, int32_t number);

// Uploads one archive by FTP, or over the data channel when UseSecondaryDataProtocol is
// set. Returns whether the server holds it; otherwise `error` says why.
bool UploadArchive(const TSettingsValues& settings, const std::string& file_name,
                   std::string& error);

// Uploads the archive of every entry of `pending` in order and renames each uploaded one
// to its sent name (RenameToFreeName, so an older sent copy is kept), adding its entry to
// `sent`. An archive found only under its sent name is renamed back and sent again; an
// entry whose archive exists under neither name is skipped. An upload failure is logged
// and the loop goes on; any other error ends the loop and is logged as "Грешка: ...".
// Before each archive `stop_requested` (when given) is asked: true ends the loop, the
// rest stays unsent. The text of the last failure goes to `last_error` (when given).
void UploadPendingArchives(const TSettingsValues& settings, std::string_view sender,
                           const std::vector<std::string>& pending, std::vector<std::string>& sent,
                           const std::function<bool()>& stop_requested = {},
                           std::string* last_error = nullptr);

// Appends to `archive_numbers` (held locked by the caller) every entry of `pending` that
// is not in `sent`, in order. An error ends the step and is logged as "Грешка: ...".
void RequeueUnsentArchives(std::string_view sender, const std::vector<std::string>& pending,
                           const std::vector<std::string>& sent,
                           std::vector<int32_t>& archive_numbers);

}  // namespace kevrin
