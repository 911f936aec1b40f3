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

TEST(FormatArchiveMask, PutsTheNumberInPlaceOfPercentD) {
  const struct {
    const char* mask;
    int32_t number;
    const char* expected;
  } cases[] = {
      {"xml%d.rar", 5, "xml5.rar"},   {"%d", 0, "0"},
      {"xml%d.rar", -3, "xml-3.rar"}, {"a%%b%d", 7, "a%b7"},
      {"fixed.rar", 9, "fixed.rar"},  {"xml%D.rar", 2, "xml2.rar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatArchiveMask(c.mask, c.number), c.expected) << c.mask;
  }
}

TEST(FormatArchiveMask, RefusesAnythingButOneNumber) {
  for (const char* mask : {"xml%s.rar", "xml%d%d.rar", "xml%", "%n", "%5d", "%x"}) {
    SCOPED_TRACE(mask);
    try {
      FormatArchiveMask(mask, 1);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Format '" + std::string(mask) + "' invalid or incompatible with argument");
    }
  }
}

}  // namespace
}  // namespace kevrin
