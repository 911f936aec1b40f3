#include "runtime/archive_disk.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "runtime/settings.h"

namespace kevrin {

std::optional<TDiskSpace> DiskSpaceOf(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0) return std::nullopt;
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return TDiskSpace{static_cast<uint64_t>(vfs.f_bavail) * unit,
                    static_cast<uint64_t>(vfs.f_blocks) * unit};
}

uint64_t FreeSpaceFloor(const TSettingsValues& settings, uint64_t total_bytes) {
  const uint64_t mib = static_cast<uint64_t>(std::max(settings.ArchiveDiskMinFreeMB, 0));
  const uint64_t percent =
      static_cast<uint64_t>(std::clamp(settings.ArchiveDiskMinFreePercent, 0, 100));
  // total / 100 * percent first: no overflow for any disk; the rest adds what it cut off.
  const uint64_t share = total_bytes / 100 * percent + total_bytes % 100 * percent / 100;
  return std::max(mib * 1024 * 1024, share);
}

TArchiveFolderTotals ArchiveFolderTotals(const TArchiveFolder& folder) {
  TArchiveFolderTotals totals;
  for (const TArchiveFolderEntry& entry : folder.List()) {
    ++totals.files;
    totals.bytes += static_cast<uint64_t>(entry.size);
  }
  return totals;
}

bool TArchiveDiskFigures::BelowFloor() const {
  return space && space->free_bytes < floor_bytes;
}

TArchiveDiskFigures ArchiveDiskFigures(const TSettingsValues& settings) {
  const TArchiveFolder archives = ArchiveFolderOf(settings);
  TArchiveDiskFigures figures;
  figures.folder = ArchiveFolderTotals(archives);
  figures.space = DiskSpaceOf(archives.Listed());
  if (figures.space) figures.floor_bytes = FreeSpaceFloor(settings, figures.space->total_bytes);
  return figures;
}

}  // namespace kevrin
