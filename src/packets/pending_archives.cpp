#include "packets/pending_archives.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/errors.h"
#include "packets/data_channel_upload.h"
#include "packets/ftp_upload.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"

namespace kevrin {
namespace {

int32_t EntryNumber(const std::string& entry) {
  int32_t number = 0;
  const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), number);
  if (entry.empty() || ec != std::errc() || end != entry.data() + entry.size()) {
    throw Exception("'" + entry + "' is not a valid integer value");
  }
  return number;
}

}  // namespace

std::string ArchiveFileName(const TSettingsValues& settings, int32_t number) {
  return settings.RarFilesDir + FormatArchiveMask(settings.RarFileMask, number);
}

bool UploadArchive(const TSettingsValues& settings, const std::string& file_name,
                   std::string& error) {
  if (settings.UseSecondaryDataProtocol) {
    return UploadOverDataChannel(settings, file_name, error);
  }
  return UploadByFtp(settings, file_name, error);
}

void UploadPendingArchives(const TSettingsValues& settings, std::string_view sender,
                           const std::vector<std::string>& pending, std::vector<std::string>& sent,
                           const std::function<bool()>& stop_requested, std::string* last_error) {
  try {
    for (const std::string& entry : pending) {
      if (stop_requested && stop_requested()) return;
      const std::string file = ArchiveFileName(settings, EntryNumber(entry));
      WriteDebugLog(sender, "Packet " + entry + " -> file: " + file);
      const std::string sent_name = file + settings.AlreadySentExt;
      if (!FileExists(file)) {
        if (!FileExists(sent_name)) continue;
        // Sent before: it goes again under its own name.
        std::rename(sent_name.c_str(), file.c_str());
      }
      std::string error;
      WriteDebugLog(sender, "Trying to upload a file " + file + ".");
      if (UploadArchive(settings, file, error)) {
        RenameToFreeName(file, sent_name);
        sent.push_back(entry);
      } else {
        WriteDebugLog(sender, "Грешка при изпращане: " + error);
        if (last_error != nullptr) *last_error = "Packet " + entry + ": " + error;
      }
    }
  } catch (const std::exception& e) {
    WriteDebugLog(sender, std::string("Грешка: ") + e.what());
    if (last_error != nullptr) *last_error = e.what();
  }
}

void RequeueUnsentArchives(std::string_view sender, const std::vector<std::string>& pending,
                           const std::vector<std::string>& sent,
                           std::vector<int32_t>& archive_numbers) {
  try {
    for (const std::string& entry : pending) {
      if (std::find(sent.begin(), sent.end(), entry) == sent.end()) {
        archive_numbers.push_back(EntryNumber(entry));
      }
    }
  } catch (const std::exception& e) {
    WriteDebugLog(sender, std::string("Грешка: ") + e.what());
  }
}

}  // namespace kevrin
