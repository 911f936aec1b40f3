// The archive file names of the packet sender.

#include "packets/pending_archives.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace kevrin {
namespace {

TEST(ArchiveFileName, IsTheFolderFollowedByTheMaskWithTheNumber) {
  TSettingsValues settings;
  settings.RarFilesDir = "/var/lib/kevrin/Archives/";
  EXPECT_EQ(ArchiveFileName(settings, 5), "/var/lib/kevrin/Archives/xml5.rar");
  settings.RarFilesDir = "/srv/out";  // a prefix, used unchanged
  settings.RarFileMask = "pack%d.rar";
  EXPECT_EQ(ArchiveFileName(settings, 12), "/srv/outpack12.rar");
}

}  // namespace
}  // namespace kevrin
