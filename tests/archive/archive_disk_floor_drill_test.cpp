// Drill: the archive folder on a small disk under its free-space floor. The generator's
// ticks start no run and say why once per stretch (the log and the status's last error),
// the change log keeps every entry, and once there is room again the next tick packs each
// entry exactly once.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "arc_gen_fixture.h"
#include "archive_files.h"
#include "change_log.h"
#include "runtime/archive_disk.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"
#include "support/small_disk.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

constexpr const char* kBelowFloor = " [TKevrinArcGenService] No archive run: ";
constexpr const char* kResumed = " [TKevrinArcGenService] Archive runs resume: ";

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class ArchiveDiskFloorDrill : public testkit::TArcGenServiceTest {
 protected:
  void SetUp() override {
    if (!disk_.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk_.Error();
    // A floor of 1 MiB on a disk of 4 MiB.
    SetUpGenerator("BlockStandardReplType=0\r\nRarFilesDir=" + disk_.Path() +
                   "Archives/\r\nArchiveDiskMinFreeMB=1\r\nArchiveDiskMinFreePercent=0\r\n");
    if (HasFatalFailure()) return;
    service_->ServiceCreate();
    service_->MarkStopRequested(false);
    service_->ServiceStart();
  }

  std::set<long long> LogIds() {
    TDM dm(env_.db.Settings());
    return testkit::ChangeLogIds(dm);
  }
  std::string Archives() const { return disk_.Path() + "Archives/"; }

  testkit::TSmallDisk disk_{"4m"};
};

TEST_F(ArchiveDiskFloorDrill, RunsStopBelowTheFloorWithOneLineAndResumeWhenThereIsRoom) {
  Tick();  // packet 1: the whole tables
  ASSERT_TRUE(RunEnds());
  ASSERT_TRUE(testkit::Exists(Archives() + "xml1.rar"));
  {
    TDM dm(env_.db.Settings());
    testkit::MakeChanges(dm, 7000);
  }
  const std::set<long long> logged = LogIds();
  ASSERT_FALSE(logged.empty());

  // Half a MiB left: below the floor. Ticks start nothing and say so once.
  ASSERT_TRUE(disk_.Fill(512 * 1024));
  for (int tick = 0; tick < 3; ++tick) {
    Tick();
    EXPECT_FALSE(service_->Running()) << "tick " << tick;
  }
  std::string log = env_.Log();
  EXPECT_EQ(Count(log, kBelowFloor), 1u) << log;
  EXPECT_NE(log.find(kBelowFloor + std::string("the file system of the archive folder ") +
                     Archives() + " has "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(", below the floor of 1.0 MiB (ArchiveDiskMinFreeMB=1, "
                     "ArchiveDiskMinFreePercent=0); runs resume by themselves when there is "
                     "room\r\n"),
            std::string::npos)
      << log;
  const TServiceStatus::TSnapshot status = service_->Status().Snapshot();
  ASSERT_TRUE(status.last_error_time.has_value());
  EXPECT_EQ(status.last_error.rfind("No archive run: ", 0), 0u) << status.last_error;
  EXPECT_EQ(Figure("min free bytes"), std::to_string(1024 * 1024));
  EXPECT_LT(std::stoull(Figure("free bytes")), 1024u * 1024);
  EXPECT_EQ(LogIds(), logged) << "the change log keeps every entry";
  EXPECT_FALSE(testkit::Exists(Archives() + "xml2.rar"));
  EXPECT_TRUE(ListFolder(env_.home.Path(), "xml*", true, false).empty()) << "no work folder";

  // Room again: the next tick runs, once it is said, and every entry is packed once.
  disk_.Free();
  Tick();
  ASSERT_TRUE(RunEnds());
  log = env_.Log();
  EXPECT_EQ(Count(log, kResumed), 1u) << log;
  EXPECT_TRUE(LogIds().empty());
  const std::multiset<long long> packed = testkit::ChangeLogIdsInArchives(Archives());
  EXPECT_EQ(std::set<long long>(packed.begin(), packed.end()), logged);
  EXPECT_EQ(packed.size(), logged.size()) << "no entry packed twice";
  EXPECT_GE(std::stoull(Figure("free bytes")), 1024u * 1024);

  // A new stretch below the floor is said again, once.
  ASSERT_TRUE(disk_.Fill(256 * 1024));
  Tick();
  Tick();
  EXPECT_FALSE(service_->Running());
  log = env_.Log();
  EXPECT_EQ(Count(log, kBelowFloor), 2u) << log;
  EXPECT_EQ(Count(log, kResumed), 1u) << log;
  disk_.Free();
}

}  // namespace
}  // namespace kevrin
