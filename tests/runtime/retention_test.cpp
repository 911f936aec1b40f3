// The sweep of old files (SweepOldFiles) and the archive folder's disk figures
// (archive_disk): what goes, what always stays, and the free-space floor's arithmetic.

#include "runtime/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/string_helpers.h"
#include "runtime/archive_disk.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::WriteFile;

constexpr time_t kNow = 1800000000;
constexpr time_t kDay = 24 * 60 * 60;

enum class TKind { kFile, kLink, kFolder };

// Sets the modification time of `path` itself (a link is not followed).
void SetAge(const std::string& path, time_t age) {
  const timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class SweepTest : public ::testing::Test {
 protected:
  SweepTest() {
    settings_.RarFilesDir = home_.Path() + "Archives/";
    std::filesystem::create_directory(settings_.RarFilesDir);
    // Different limits for the three kinds, so a file judged by another kind's limit shows.
    settings_.SentArchivesKeepDays = 30;
    settings_.SetAsideFilesKeepDays = 10;
    settings_.LogFilesKeepDays = 90;
  }

  // Makes `path` as `kind`, `age` seconds old, with `size` bytes (a file).
  void Make(const std::string& path, TKind kind, time_t age, size_t size = 1) {
    switch (kind) {
      case TKind::kFile:
        WriteFile(path, std::string(size, 'a'));
        break;
      case TKind::kLink:
        // A link to an old archive outside the folder: neither it nor its target goes.
        WriteFile(home_.Path() + "target-of-" + ExtractFileName(path), "target");
        SetAge(home_.Path() + "target-of-" + ExtractFileName(path), 400 * kDay);
        ASSERT_EQ(
            ::symlink((home_.Path() + "target-of-" + ExtractFileName(path)).c_str(), path.c_str()),
            0);
        break;
      case TKind::kFolder:
        std::filesystem::create_directory(path);
        break;
    }
    SetAge(path, age);
  }

  testkit::TTempFolder home_;
  TSettingsValues settings_;
  TServiceLog log_{home_.Path(), "kevrin-service"};
};

TEST_F(SweepTest, OneSweepRemovesExactlyTheOldFilesOfKnownNames) {
  const std::string archives = settings_.RarFilesDir;
  const std::string home = home_.Path();
  const struct {
    std::string path;
    TKind kind;
    time_t age;
    size_t size;
    bool removed;
  } cases[] = {
      // Sent archives: 30 days.
      {archives + "xml1.rar.sent", TKind::kFile, 31 * kDay, 100, true},
      {archives + "xml2.rar.sent", TKind::kFile, 29 * kDay, 1, false},
      {archives + "xml3.rar(1).sent", TKind::kFile, 31 * kDay, 200, true},
      {archives + "xml4.rar.sent", TKind::kFile, 30 * kDay + 60, 400, true},
      {archives + "xml5.rar.sent", TKind::kFile, 30 * kDay - 60, 1, false},
      {archives + "xml6.rar.sent", TKind::kFile, 20 * kDay, 1, false},
      // On the limit, for each kind: a file exactly 30 days old is not older than 30 days
      // and stays; one second more and it goes.
      {archives + "xml22.rar.sent", TKind::kFile, 30 * kDay - 1, 1, false},
      {archives + "xml23.rar.sent", TKind::kFile, 30 * kDay, 1, false},
      {archives + "xml24.rar.sent", TKind::kFile, 30 * kDay + 1, 10, true},
      // Set-aside files: 10 days.
      {archives + "xml7.rar.prev", TKind::kFile, 11 * kDay, 1000, true},
      {archives + "xml8.rar.prev", TKind::kFile, 9 * kDay, 1, false},
      {archives + "xml9.rar.tmp.prev", TKind::kFile, 11 * kDay, 2000, true},
      {archives + "xml10.rar.tmp(2).prev", TKind::kFile, 20 * kDay, 4000, true},
      {archives + "xml11.rar(1).prev", TKind::kFile, 10 * kDay - 60, 1, false},
      {archives + "xml25.rar.prev", TKind::kFile, 10 * kDay - 1, 1, false},
      {archives + "xml26.rar.tmp.prev", TKind::kFile, 10 * kDay, 1, false},
      {archives + "xml27.rar.prev", TKind::kFile, 10 * kDay + 1, 20, true},
      // Waiting and in-progress archives, whatever their age.
      {archives + "xml12.rar", TKind::kFile, 400 * kDay, 1, false},
      {archives + "xml13.rar.tmp", TKind::kFile, 400 * kDay, 1, false},
      // Names the archive folder does not build.
      {archives + "notes.txt", TKind::kFile, 400 * kDay, 1, false},
      {archives + "xml14.rar.sent.bak", TKind::kFile, 400 * kDay, 1, false},
      {archives + "XML15.RAR.SENT", TKind::kFile, 400 * kDay, 1, false},
      {archives + "xml016.rar.sent", TKind::kFile, 400 * kDay, 1, false},
      {archives + "xml17.rar(0).sent", TKind::kFile, 400 * kDay, 1, false},
      // Known names that are no regular files.
      {archives + "xml18.rar.sent", TKind::kLink, 400 * kDay, 0, false},
      {archives + "xml19.rar.prev", TKind::kLink, 400 * kDay, 0, false},
      {archives + "xml20.rar.sent", TKind::kFolder, 400 * kDay, 0, false},
      // Daily logs: 90 days, by the log's own name form, in its folder.
      {home + "kevrin-service_260101.log", TKind::kFile, 91 * kDay, 8000, true},
      {home + "kevrin-service_260301.log", TKind::kFile, 89 * kDay, 1, false},
      {home + "kevrin-service_260201.log", TKind::kFile, 90 * kDay - 1, 1, false},
      {home + "kevrin-service_260202.log", TKind::kFile, 90 * kDay, 1, false},
      {home + "kevrin-service_260203.log", TKind::kFile, 90 * kDay + 1, 40, true},
      {home + "kevrin-service_2601.log", TKind::kFile, 400 * kDay, 1, false},
      {home + "kevrin-service_26010a.log", TKind::kFile, 400 * kDay, 1, false},
      {home + "kevrin-service_260102.log.gz", TKind::kFile, 400 * kDay, 1, false},
      {home + "other_260101.log", TKind::kFile, 400 * kDay, 1, false},
      {home + "kevrin-service_250101.log", TKind::kLink, 400 * kDay, 0, false},
      {home + "kevrin-service_250102.log", TKind::kFolder, 400 * kDay, 0, false},
      // An archive name outside the archive folder is not the folder's.
      {home + "xml21.rar.sent", TKind::kFile, 400 * kDay, 1, false},
  };
  for (const auto& file : cases) Make(file.path, file.kind, file.age, file.size);

  const TSweepResult result = SweepOldFiles(settings_, log_, kNow);
  for (const auto& file : cases) {
    EXPECT_EQ(Present(file.path), !file.removed) << file.path;
  }
  for (const std::string& target : ListFolder(home, "target-of-*", false, true)) {
    EXPECT_TRUE(Present(home + target)) << "a link's target stays: " << target;
  }
  EXPECT_EQ(ListFolder(home, "target-of-*", false, true).size(), 3u);
  EXPECT_EQ(result.sent_archives, 4u);
  EXPECT_EQ(result.set_aside_files, 4u);
  EXPECT_EQ(result.log_files, 2u);
  EXPECT_EQ(result.bytes, 100u + 200 + 400 + 10 + 1000 + 2000 + 4000 + 20 + 8000 + 40);
  EXPECT_TRUE(result.failures.empty());
  EXPECT_EQ(result.LogLine(),
            "Removed 10 old files (15.4 KiB): 4 sent archives, 4 set-aside files, 2 daily logs");

  // Nothing old is left: the next sweep removes nothing and has nothing to say.
  const TSweepResult again = SweepOldFiles(settings_, log_, kNow);
  EXPECT_EQ(again.Removed(), 0u);
  EXPECT_EQ(again.LogLine(), "");
}

// A limit of 0 or less keeps that kind for ever; the other kinds are still swept.
TEST_F(SweepTest, ALimitOfZeroOrLessKeepsThatKindForEver) {
  const struct {
    int32_t sent, set_aside, logs;
    uint64_t removed_sent, removed_set_aside, removed_logs;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {-1, 10, 90, 0, 1, 1},
      {30, 0, 90, 1, 0, 1},
      {30, 10, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + "/" + std::to_string(c.set_aside) + "/" +
                 std::to_string(c.logs));
    Make(settings_.RarFilesDir + "xml1.rar.sent", TKind::kFile, 1000 * kDay);
    Make(settings_.RarFilesDir + "xml1.rar.prev", TKind::kFile, 1000 * kDay);
    Make(home_.Path() + "kevrin-service_200101.log", TKind::kFile, 1000 * kDay);
    settings_.SentArchivesKeepDays = c.sent;
    settings_.SetAsideFilesKeepDays = c.set_aside;
    settings_.LogFilesKeepDays = c.logs;
    const TSweepResult result = SweepOldFiles(settings_, log_, kNow);
    EXPECT_EQ(result.sent_archives, c.removed_sent);
    EXPECT_EQ(result.set_aside_files, c.removed_set_aside);
    EXPECT_EQ(result.log_files, c.removed_logs);
  }
}

// A sent archive whose folder is another mask's: the mask and the sent extension of the
// settings decide what the folder's names are.
TEST_F(SweepTest, TheNamesAreThoseOfTheSettingsMaskAndSentExtension) {
  settings_.RarFileMask = "pack%d.zip";
  settings_.AlreadySentExt = ".done";
  Make(settings_.RarFilesDir + "pack1.zip.done", TKind::kFile, 400 * kDay);
  Make(settings_.RarFilesDir + "xml1.rar.sent", TKind::kFile, 400 * kDay);
  Make(settings_.RarFilesDir + "pack2.zip.sent", TKind::kFile, 400 * kDay);
  const TSweepResult result = SweepOldFiles(settings_, log_, kNow);
  EXPECT_EQ(result.sent_archives, 1u);
  EXPECT_FALSE(Present(settings_.RarFilesDir + "pack1.zip.done"));
  EXPECT_TRUE(Present(settings_.RarFilesDir + "xml1.rar.sent"));
  EXPECT_TRUE(Present(settings_.RarFilesDir + "pack2.zip.sent"));
}

TEST(SweepLogLine, NamesWhatCouldNotBeRemoved) {
  TSweepResult result;
  result.sent_archives = 2;
  result.bytes = 3 * 1024 * 1024;
  result.failures = {"/a/xml1.rar.sent: Permission denied",
                     "/a/xml2.rar.sent: Read-only file system"};
  EXPECT_EQ(result.LogLine(),
            "Removed 2 old files (3.0 MiB): 2 sent archives, 0 set-aside files, 0 daily logs; "
            "could not remove 2: /a/xml1.rar.sent: Permission denied, /a/xml2.rar.sent: "
            "Read-only file system");
}

TEST(ServiceLogName, IsTheFormLogFileNameBuilds) {
  const TServiceLog log("/x/", "kevrin-service");
  const std::string built = ExtractFileName(log.LogFileName(std::chrono::system_clock::now()));
  EXPECT_TRUE(log.IsLogFileName(built)) << built;
  EXPECT_EQ(log.Folder(), "/x/");
  for (const char* name : {"kevrin-service_260101.log", "kevrin-service_991231.log"}) {
    EXPECT_TRUE(log.IsLogFileName(name)) << name;
  }
  for (const char* name :
       {"kevrin-service_2601011.log", "kevrin-service_26010.log", "kevrin-service_26o101.log",
        "kevrin-service-260101.log", "Kevrin-service_260101.log", "kevrin-service_260101.LOG",
        "kevrin-service_260101.log.1", "kevrin_260101.log", ""}) {
    EXPECT_FALSE(log.IsLogFileName(name)) << name;
  }
}

TEST(FreeSpaceFloor, IsTheLargerOfTheMiBAndThePercent) {
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr uint64_t kGiB = 1024 * kMiB;
  const struct {
    int32_t mb, percent;
    uint64_t total, floor;
  } cases[] = {
      {1024, 5, 10 * kGiB, kGiB},        // 5 % is 512 MiB: the MiB win
      {1024, 5, 100 * kGiB, 5 * kGiB},   // 5 % is 5 GiB: the percent wins
      {1024, 5, 20 * kGiB, kGiB},        // equal
      {1024, 5, 0, kGiB},                // size unknown
      {0, 0, 100 * kGiB, 0},             // no floor
      {-5, 0, 100 * kGiB, 0},            // negative counts as 0
      {1, 0, 4 * kMiB, kMiB},            // a small disk
      {0, 25, 4 * kMiB, kMiB},           //
      {0, 150, 4 * kMiB, 4 * kMiB},      // above 100 counts as 100
      {0, 1, 199, 1},                    // the percent of the remainder is not lost
      {0, 100, UINT64_MAX, UINT64_MAX},  // no overflow
      {2147483647, 0, 0, 2147483647 * kMiB},
  };
  for (const auto& c : cases) {
    TSettingsValues settings;
    settings.ArchiveDiskMinFreeMB = c.mb;
    settings.ArchiveDiskMinFreePercent = c.percent;
    EXPECT_EQ(FreeSpaceFloor(settings, c.total), c.floor)
        << c.mb << " MiB, " << c.percent << " %, total " << c.total;
  }
  // The defaults: 1 GiB or 5 %.
  const TSettingsValues defaults;
  EXPECT_EQ(defaults.ArchiveDiskMinFreeMB, 1024);
  EXPECT_EQ(defaults.ArchiveDiskMinFreePercent, 5);
  EXPECT_EQ(defaults.SentArchivesKeepDays, 30);
  EXPECT_EQ(defaults.SetAsideFilesKeepDays, 30);
  EXPECT_EQ(defaults.LogFilesKeepDays, 90);
}

TEST_F(SweepTest, TheDiskFiguresCountTheFolderOwnFilesAndReadItsFileSystem) {
  Make(settings_.RarFilesDir + "xml1.rar", TKind::kFile, 0, 1000);
  Make(settings_.RarFilesDir + "xml2.rar.sent", TKind::kFile, 0, 2000);
  Make(settings_.RarFilesDir + "xml2.rar(1).prev", TKind::kFile, 0, 30);
  Make(settings_.RarFilesDir + "xml3.rar.tmp", TKind::kFile, 0, 4);
  Make(settings_.RarFilesDir + "notes.txt", TKind::kFile, 0, 50000);
  Make(settings_.RarFilesDir + "xml4.rar.sent", TKind::kLink, 0);
  const TArchiveDiskFigures figures = ArchiveDiskFigures(settings_);
  EXPECT_EQ(figures.folder.files, 4u);
  EXPECT_EQ(figures.folder.bytes, 3034u);
  ASSERT_TRUE(figures.space.has_value());
  EXPECT_GT(figures.space->total_bytes, 0u);
  EXPECT_LE(figures.space->free_bytes, figures.space->total_bytes);
  EXPECT_EQ(figures.floor_bytes, FreeSpaceFloor(settings_, figures.space->total_bytes));
  EXPECT_EQ(figures.BelowFloor(), figures.space->free_bytes < figures.floor_bytes);

  // A folder that is not there: no figures of its file system, and so never below the floor.
  settings_.RarFilesDir = home_.Path() + "missing/";
  const TArchiveDiskFigures missing = ArchiveDiskFigures(settings_);
  EXPECT_FALSE(missing.space.has_value());
  EXPECT_FALSE(missing.BelowFloor());
  EXPECT_EQ(missing.folder.files, 0u);
}

TEST(ByteSizeText, GivesTheLargestUnitReached) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1.0 MiB"},
      {15667, "15.3 KiB"},
      {1024ull * 1024 * 1024, "1.0 GiB"},
      {5ull * 1024 * 1024 * 1024 * 1024, "5.0 TiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteSizeText(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace kevrin
