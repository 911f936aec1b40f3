#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/archive_folder.h"

namespace kevrin {

// The generator names packet N's archive "xml<N>.rar" in RarFilesDir, whatever
// RarFileMask says (the mask is the packet sender's).
inline constexpr const char* kPacketArchiveMask = "xml%d.rar";

// The archive folder `rar_files_dir` (RarFilesDir) with the generator's names: waiting,
// in progress (".tmp") and set aside (".prev", ".tmp.prev"). The sent names are the
// sender's: this folder parses none.
TArchiveFolder PacketArchiveFolder(const std::string& rar_files_dir);

// The number N of a name "xml" + N + `suffix` in the home folder (the work folders),
// written exactly so (lower case, N in decimal without leading zeros, at most 18 digits),
// or nothing: "XML7", "xml07" and "xml7.done.x" are not this service's names.
std::optional<int64_t> PacketNumberOfName(std::string_view name, std::string_view suffix);

// Whether `path` itself is a regular file owned by this process's user (a symbolic link in
// its place is not followed).
bool IsOwnRegularFile(const std::string& path);

// Whether `path` itself is a folder (a symbolic link to a folder is not one).
bool IsRealFolder(const std::string& path);

// Whether the work folder `folder` (ending in "/") holds a file of the packet (*.xml).
bool HoldsPacketFiles(const std::string& folder);

// Clears the place `path` of something that is not this service's file: a symbolic link, a
// FIFO, a device or a socket is removed (never followed), a folder or another user's file
// is renamed aside to `aside` (the set-aside name of `path`, see TArchiveFolder), or its
// first free copy form. Logs what it did; returns false when the place is still taken.
bool ClearForeignEntry(const std::string& path, const std::string& aside,
                       const std::function<void(const std::string&)>& log);

// What a killed or failed run left in the archive folder and the home folder is put right,
// with L = `last_packet`, the number of the last committed packet:
// - a "xml<N>.rar.tmp" or "xml<N>.rar" that is not a regular file of the service is
//   cleared away (ClearForeignEntry);
// - a "xml<N>.rar.tmp" with N > L is not a packet: removed;
// - a "xml<N>.rar.tmp" with N <= L whose work folder holds no packet file is the whole,
//   flushed archive of a committed packet: it takes its final name (never replacing: when
//   that name is taken, the ".tmp" goes aside to a ".tmp.prev" name). One whose work folder
//   still holds the files is a leftover packing in progress, left to the leftover step;
// - the work folder "xml<L+1>" is the remnant of a run that rolled back (every entry of it
//   is still in the change log): removed with its files;
// - a folder "xml<N>.done" (a leftover folder whose archive is whole) is removed.
// `step` is called before each committed ".tmp" is named (fault tests); logs each act.
void RecoverArchiveFolders(const std::string& home_folder, const std::string& rar_files_dir,
                           int64_t last_packet, const std::function<void(const std::string&)>& log,
                           const std::function<void(std::string_view point)>& step = {});

}  // namespace kevrin
