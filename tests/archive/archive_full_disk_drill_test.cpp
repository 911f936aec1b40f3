// Drill: the archive run with its work folders and archives on a disk that is full. The
// run fails with its reason logged, keeps every change-log entry, leaves no torn packet
// behind, and once there is room again the next run packs every entry exactly once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "archive/archive_generator.h"
#include "archive/archive_recovery.h"
#include "archive_files.h"
#include "change_log.h"
#include "database/replication_installer.h"
#include "runtime/file_helpers.h"
#include "support/small_disk.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using testkit::ArchiveMember;
using testkit::ArchiveMembers;

using testkit::TSmallDisk;

class ArchiveFullDiskDrill : public ::testing::Test {
 protected:
  std::unique_ptr<TDM> Open() const {
    auto dm = std::make_unique<TDM>(db_.Settings());
    if (!dm->Connected()) throw std::runtime_error(dm->ConnectionError().value_or("?"));
    return dm;
  }
  std::set<long long> LogIds() {
    auto dm = Open();
    return testkit::ChangeLogIds(*dm);
  }
  std::vector<std::string> Run(const std::string& home) {
    std::vector<std::string> lines;
    TArchiveRunHost host;
    host.home_folder = home;
    host.rar_files_dir = home + "Archives/";
    host.open_data_module = [this] { return Open(); };
    host.log = [&](const std::string& line) { lines.push_back(line); };
    host.terminate_requested = [] { return false; };
    TArchiveGenerator run(host);
    run.RowsPerFile = 50;
    run.Execute();
    return lines;
  }
  // Change-log IDs in the work folders of committed packets, which the next run packs (the
  // folder of a packet that was not committed is discarded: its entries are in the log).
  std::multiset<long long> IdsInLeftovers(const std::string& home) {
    std::multiset<long long> ids;
    long long counter = 0;
    {
      auto dm = Open();
      counter = dm->QueryValues("SELECT CURRENT_RECORD_ID FROM REPL_DATA")[0].AsInt64();
    }
    for (const std::string& folder : ListFolder(home, "xml*", true, false)) {
      const std::optional<int64_t> number = PacketNumberOfName(folder, "");
      if (!number || *number > counter) continue;
      ids.merge(testkit::ChangeLogIdsInFolder(home + folder + "/"));
    }
    return ids;
  }

  testkit::TTestDatabase db_;
};

TEST_F(ArchiveFullDiskDrill, AFullDiskLosesNoEntrySendsNoTornArchiveAndTheNextRunPacksEachOnce) {
  TSmallDisk disk("4m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Error();
  const std::string home = disk.Path();
  testkit::InstallStandInArchiver(home);
  ForceDirectories(home + "Archives/");
  {
    auto dm = Open();
    ASSERT_TRUE(InstallReplication(*dm, dm->ConnectionString()));
  }
  Run(home);  // packet 1: the whole tables
  std::filesystem::remove_all(home + "Archives/");
  ForceDirectories(home + "Archives/");
  {
    auto dm = Open();
    for (int i = 0; i < 400; ++i) {
      dm->ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (" + std::to_string(5000 + i) +
                  ", 'Пациент с дълго име за да се напълни диска " + std::to_string(i) + "')");
    }
    dm->Commit();
  }
  const std::set<long long> logged = LogIds();
  ASSERT_EQ(logged.size(), 400u);

  // Full with a few kilobytes left: the export starts and runs out of room.
  for (size_t leave : {size_t{0}, size_t{8192}, size_t{65536}, size_t{200000}, size_t{400000}}) {
    SCOPED_TRACE("room left: " + std::to_string(leave));
    ASSERT_TRUE(disk.Fill(leave));
    const std::vector<std::string> lines = Run(home);
    // Out of room for the export: the run ends with the reason and keeps the change log.
    // Out of room for the archive only: the archiver's failure is logged and nothing is
    // committed, so the change log keeps the entries too. Either way each entry is in
    // exactly one place, and no archive of the packet is published.
    const bool export_failed = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("Грешка : ", 0) == 0 &&
             line.find("No space left on device") != std::string::npos;
    });
    const bool archiver_failed = std::any_of(
        lines.begin(), lines.end(),
        [](const std::string& line) { return line.rfind("Архиваторът завърши с код ", 0) == 0; });
    EXPECT_TRUE(export_failed || archiver_failed || LogIds().empty());
    if (export_failed || archiver_failed) {
      EXPECT_EQ(LogIds(), logged) << "the change log is kept";
      EXPECT_FALSE(testkit::Exists(home + "Archives/xml2.rar"));
    }
    std::multiset<long long> found = testkit::ChangeLogIdsInArchives(home + "Archives/");
    for (long long id : LogIds()) found.insert(id);
    for (long long id : IdsInLeftovers(home)) found.insert(id);
    for (long long id : logged) EXPECT_EQ(found.count(id), 1u) << "entry " << id;
    disk.Free();
  }
  // Once there is room, the next run packs every entry once.
  Run(home);
  EXPECT_TRUE(LogIds().empty());
  const std::multiset<long long> packed = testkit::ChangeLogIdsInArchives(home + "Archives/");
  EXPECT_EQ(std::set<long long>(packed.begin(), packed.end()), logged);
  EXPECT_EQ(packed.size(), logged.size()) << "no entry packed twice";
  EXPECT_TRUE(IdsInLeftovers(home).empty());
  EXPECT_TRUE(ListFolder(home + "Archives/", "*.tmp", false, true).empty());
}

}  // namespace
}  // namespace kevrin
