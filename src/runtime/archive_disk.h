#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/archive_folder.h"

namespace kevrin {

struct TSettingsValues;

// The archive folder's share of the disk and the room left on its file system: the one
// place the status figures, the archive run's free-space floor and any exporter of
// figures read them from.

// The space of the file system holding `path`: what an unprivileged writer may still use
// (free) and its whole size, in bytes.
struct TDiskSpace {
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};

// The space of the file system of `path`, or nothing when it cannot be read (a missing
// folder).
std::optional<TDiskSpace> DiskSpaceOf(const std::string& path);

// The free space the archive folder's file system must keep, in bytes, for a file system
// of `total_bytes`: ArchiveDiskMinFreeMB MiB or ArchiveDiskMinFreePercent of it, whichever
// is larger (a negative setting counts as 0, a percent above 100 as 100).
uint64_t FreeSpaceFloor(const TSettingsValues& settings, uint64_t total_bytes);

// The archive folder's files under its own names (List: regular files, every state) and
// their bytes.
struct TArchiveFolderTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
TArchiveFolderTotals ArchiveFolderTotals(const TArchiveFolder& folder);

// All of the above for the archive folder of `settings`, read now.
struct TArchiveDiskFigures {
  TArchiveFolderTotals folder;
  std::optional<TDiskSpace> space;  // nothing when the file system cannot be read
  uint64_t floor_bytes = 0;         // of that file system; 0 when its size is unknown

  // Whether the free space is known and under the floor.
  bool BelowFloor() const;
};
TArchiveDiskFigures ArchiveDiskFigures(const TSettingsValues& settings);

}  // namespace kevrin
