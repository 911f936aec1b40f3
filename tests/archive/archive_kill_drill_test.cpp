// Drill: an archive run killed with SIGKILL at each point of the run in turn (before, while
// and after it packs an older leftover folder, between the exports of the tables, before
// and while the archiver packs, around the flush, the change-log delete and the commit,
// after the commit before the archive is named, after it is named, and while the next run
// names a committed archive), once or twice in a row, then a clean run over the same
// database and folders.
//
// After each kill every change-log entry is still in REPL_ITEMS, in an archive waiting to be
// sent, in the whole archive of a committed packet that the next run names, or in a work
// folder of a committed packet that the next run packs; no archive of an uncommitted number
// is published. After the clean run every entry is in exactly one archive, under the number
// of its packet; the counter names the last archive; every archive seen after a kill is
// still there with the same bytes (no number is published twice with different contents).
//
// Only the run's process is killed: the archiver it started dies with it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "archive/archive_generator.h"
#include "archive/archive_recovery.h"
#include "archive_files.h"
#include "change_log.h"
#include "database/replication_installer.h"
#include "platform/process.h"
#include "runtime/file_helpers.h"
#include "support/other_process.h"
#include "support/test_database.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::ArchiveMember;
using testkit::ArchiveMembers;
using testkit::Ended;
using testkit::Exists;
using testkit::ReadFile;
using testkit::WriteFile;

const std::string kChild = KEVRIN_ARCHIVE_RUN_CHILD;
constexpr int kRowsPerFile = 2;

// One kill: the point of the run and how the child program treats it ("hold": killed at the
// point; "pack": killed while the next archiver waits to pack; "half": killed while the next
// archiver has packed its first file only).
struct TKill {
  const char* point;
  const char* mode;
};

struct TCase {
  const char* name;
  std::vector<TKill> kills;
};

const std::vector<TCase>& Cases();

class ArchiveKillDrill : public ::testing::Test {
 protected:
  void Drill(const TCase& c);

  void SetUp() override { testkit::InstallStandInArchiver(home_.Path()); }

  // Clears the work folders, the archives and the archiver's knobs.
  void ClearFolders() {
    std::filesystem::remove_all(archives_);
    ForceDirectories(archives_);
    for (const std::string& folder : ListFolder(home_.Path(), "xml*", true, false)) {
      std::filesystem::remove_all(home_.Path() + folder);
    }
    for (const char* name :
         {"rar.delay", "rar.midway", "rar.midway.reached", "rar.pid", "rar.exit"}) {
      std::filesystem::remove(home_.Path() + name);
    }
  }

  // A fresh database and folders with three packets: 1 sent as archive xml1.rar; 2
  // committed while its archive never came to be (as an older version left it when its
  // archiver failed), so its entries wait in the work folder xml2 while the change log is
  // cleared of them and the counter names 2; 3 waiting in the change log.
  void Prepare(bool server) {
    ClearFolders();
    db_ = std::make_unique<testkit::TTestDatabase>();
    through_server_ = server;
    {
      auto dm = Open();
      ASSERT_TRUE(InstallReplication(*dm, dm->ConnectionString()));
    }
    ASSERT_EQ(Run().back(), "Процесът приключи!");
    MakeChanges(600);
    packet2_ = LogIds();
    ASSERT_EQ(Run().back(), "Процесът приключи!");
    ForceDirectories(home_.Path() + "xml2/");
    testkit::RunTar({"-xf", archives_ + "xml2.rar", "-C", home_.Path() + "xml2"});
    std::filesystem::remove(archives_ + "xml2.rar");
    ASSERT_EQ(Counter(), 2);
    ASSERT_TRUE(LogIds().empty());
    ASSERT_EQ(IdsInLeftovers(), packet2_);
    MakeChanges(700);
    packet3_ = LogIds();
    ASSERT_EQ(packet3_.size(), 6u);
    first_archive_ = ReadFile(archives_ + "xml1.rar");
  }

  // Keeps the prepared state of the embedded database to put it back before a case.
  void Save() {
    std::filesystem::copy_file(db_->Path(), saved_.Path() + "db");
    std::filesystem::copy(home_.Path() + "xml2", saved_.Path() + "xml2");
  }

  void Restore() {
    ClearFolders();
    std::filesystem::copy_file(saved_.Path() + "db", db_->Path(),
                               std::filesystem::copy_options::overwrite_existing);
    WriteFile(archives_ + "xml1.rar", first_archive_);
    std::filesystem::copy(saved_.Path() + "xml2", home_.Path() + "xml2");
  }

  std::unique_ptr<TDM> Open() const {
    auto dm = std::make_unique<TDM>(through_server_ ? db_->ServerSettings() : db_->Settings());
    if (!dm->Connected()) throw std::runtime_error(dm->ConnectionError().value_or("?"));
    return dm;
  }
  std::set<long long> LogIds() {
    auto dm = Open();
    return testkit::ChangeLogIds(*dm);
  }
  long long Counter() {
    auto dm = Open();
    return dm->QueryValues("SELECT CURRENT_RECORD_ID FROM REPL_DATA")[0].AsInt64();
  }
  void MakeChanges(int base) {
    auto dm = Open();
    testkit::MakeChanges(*dm, base);
  }

  // A clean run in this process; returns its log lines.
  std::vector<std::string> Run() {
    std::vector<std::string> lines;
    TArchiveRunHost host;
    host.home_folder = home_.Path();
    host.rar_files_dir = archives_;
    host.open_data_module = [this] { return Open(); };
    host.log = [&](const std::string& line) { lines.push_back(line); };
    host.terminate_requested = [] { return false; };
    TArchiveGenerator run(host);
    run.RowsPerFile = kRowsPerFile;
    run.Execute();
    return lines;
  }

  // Runs the child program until it reaches the kill's point and kills its process group.
  // Returns false (with the reason recorded) when it never got there.
  bool RunAndKill(const TKill& kill) {
    testkit::TTempFolder scratch;
    const std::string out = scratch.Path() + "out.txt";
    TChildProcess::TSpawnOptions options;
    options.output_file = out;
    TChildProcess child(kChild,
                        {db_->Folder(), home_.Path(), archives_, std::to_string(kRowsPerFile),
                         kill.point, kill.mode, through_server_ ? "server" : "embedded"},
                        options);
    const std::string marker = "at " + std::string(kill.point) + "\n";
    bool ended = false;
    bool reached = testkit::WaitFor(
        [&] {
          if (ReadFile(out).find(marker) != std::string::npos) return true;
          ended = child.Wait(std::chrono::milliseconds(0)).has_value();
          return ended;
        },
        std::chrono::seconds(60));
    reached = reached && !ended;
    const std::string mode = kill.mode;
    if (reached && mode != "hold") {
      // Killed only once the archiver runs (or holds half an archive).
      const std::string sign = home_.Path() + (mode == "pack" ? "rar.pid" : "rar.midway.reached");
      reached = testkit::WaitFor([&] { return Exists(sign); }, std::chrono::seconds(60));
    }
    pid_t archiver = 0;
    if (reached && mode != "hold")
      archiver = static_cast<pid_t>(std::stol(ReadFile(home_.Path() + "rar.pid")));
    ::kill(child.Pid(), SIGKILL);
    const std::optional<int> code = child.Wait(std::chrono::seconds(30));
    if (archiver > 0) {
      EXPECT_TRUE(testkit::WaitFor([&] { return Ended(archiver); }, std::chrono::seconds(30)))
          << "the archiver outlived the killed run";
    }
    EXPECT_TRUE(reached) << "the run did not reach " << kill.point << " (" << kill.mode << "):\n"
                         << ReadFile(out);
    EXPECT_EQ(code, 128 + SIGKILL) << ReadFile(out);
    for (const char* name : {"rar.delay", "rar.midway", "rar.midway.reached", "rar.pid"}) {
      std::filesystem::remove(home_.Path() + name);
    }
    return reached;
  }

  // The change-log IDs in each archive waiting to be sent (xml<N>.rar), by archive name;
  // an archive that holds a file twice fails the test.
  std::map<std::string, std::multiset<long long>> IdsByArchive() {
    std::map<std::string, std::multiset<long long>> ids;
    for (const std::string& name : ListFolder(archives_, "*.rar", false, true)) {
      const std::vector<std::string> members = ArchiveMembers(archives_ + name);
      EXPECT_EQ(std::adjacent_find(members.begin(), members.end()), members.end())
          << name << " holds a file twice";
      ids[name] = testkit::ChangeLogIdsInArchive(archives_ + name);
    }
    return ids;
  }
  // The change-log IDs in the work folders of committed packets that the next run packs,
  // and in the whole archives of committed packets still under their ".tmp" name (their
  // work folder holds no file) that it names.
  std::set<long long> IdsInLeftovers() {
    std::set<long long> ids;
    const long long last = Counter();
    for (const std::string& folder : ListFolder(home_.Path(), "xml*", true, false)) {
      const std::optional<int64_t> number = PacketNumberOfName(folder, "");
      if (!number || *number > last) continue;
      for (long long id : testkit::ChangeLogIdsInFolder(home_.Path() + folder + "/"))
        ids.insert(id);
    }
    for (const std::string& name : ListFolder(archives_, "xml*.rar.tmp", false, true)) {
      const std::optional<int64_t> number = PacketNumberOfName(name, ".rar.tmp");
      if (!number || *number > last) continue;
      const std::string folder = home_.Path() + "xml" + std::to_string(*number) + "/";
      if (!ListFolder(folder, "*.xml", false, true).empty()) continue;
      for (long long id : testkit::ChangeLogIdsInArchive(archives_ + name)) ids.insert(id);
    }
    return ids;
  }

  // Right after a kill: nothing lost, nothing of an uncommitted packet published; the
  // archives seen are noted.
  void ExpectNothingLost(std::map<std::string, std::string>& seen) {
    const long long counter = Counter();
    EXPECT_TRUE(counter == 2 || counter == 3) << counter;
    if (counter == 2) {
      EXPECT_FALSE(Exists(archives_ + "xml3.rar")) << "packet 3 published before its commit";
    }
    std::set<long long> found = LogIds();
    for (const auto& [name, ids] : IdsByArchive()) found.insert(ids.begin(), ids.end());
    for (long long id : IdsInLeftovers()) found.insert(id);
    for (const std::set<long long>* packet : {&packet2_, &packet3_}) {
      for (long long id : *packet) EXPECT_EQ(found.count(id), 1u) << "entry " << id << " is lost";
    }
    NoteArchives(seen);
  }

  // Notes the bytes of each archive waiting to be sent; a name seen before with other bytes
  // is a number published twice.
  void NoteArchives(std::map<std::string, std::string>& seen) {
    for (const std::string& name : ListFolder(archives_, "*.rar", false, true)) {
      const std::string bytes = ReadFile(archives_ + name);
      const auto [at, added] = seen.emplace(name, bytes);
      EXPECT_TRUE(added || at->second == bytes) << name << " was published with other bytes";
    }
  }

  // After the clean run: every entry in exactly one archive, that of its packet.
  void ExpectEachEntryOnceUnderItsNumber(const std::vector<std::string>& lines,
                                         const std::map<std::string, std::string>& seen) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Процесът приключи!");
    EXPECT_EQ(Counter(), 3);
    EXPECT_TRUE(LogIds().empty());
    const std::map<std::string, std::multiset<long long>> by_archive = IdsByArchive();
    std::vector<std::string> names;
    for (const auto& [name, ids] : by_archive) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"xml1.rar", "xml2.rar", "xml3.rar"}));
    EXPECT_EQ(ReadFile(archives_ + "xml1.rar"), first_archive_);
    std::multiset<long long> packed;
    for (const auto& [name, ids] : by_archive) packed.insert(ids.begin(), ids.end());
    for (const std::set<long long>* packet : {&packet2_, &packet3_}) {
      for (long long id : *packet) {
        EXPECT_EQ(packed.count(id), 1u)
            << "entry " << id << (packed.count(id) == 0 ? " is lost" : " is in two archives");
      }
    }
    const std::multiset<long long> expected2(packet2_.begin(), packet2_.end());
    const std::multiset<long long> expected3(packet3_.begin(), packet3_.end());
    if (by_archive.count("xml2.rar") != 0) {
      EXPECT_EQ(by_archive.at("xml2.rar"), expected2);
    }
    if (by_archive.count("xml3.rar") != 0) {
      EXPECT_EQ(by_archive.at("xml3.rar"), expected3);
    }
    EXPECT_TRUE(ListFolder(home_.Path(), "xml*", true, false).empty()) << "a work folder is left";
    EXPECT_TRUE(ListFolder(archives_, "*.tmp", false, true).empty()) << "a half archive is left";
    ExpectSeenArchivesKept(seen);
  }

  void ExpectSeenArchivesKept(const std::map<std::string, std::string>& seen) {
    // Every archive seen after a kill is still there under its name with its bytes: a
    // published archive is never replaced or moved aside.
    for (const auto& [name, bytes] : seen) {
      ASSERT_TRUE(Exists(archives_ + name)) << name << " as seen after a kill is gone";
      EXPECT_EQ(ReadFile(archives_ + name), bytes) << name << " was published twice";
    }
    EXPECT_TRUE(ListFolder(archives_, "*.prev", true, true).empty()) << "an archive was set aside";
  }

  std::unique_ptr<testkit::TTestDatabase> db_;
  bool through_server_ = false;
  testkit::TTempFolder home_;
  testkit::TTempFolder saved_;
  std::string archives_ = home_.Path() + "Archives/";
  std::set<long long> packet2_;
  std::set<long long> packet3_;
  std::string first_archive_;
};

// The cases: where the run is killed, and for a case of two kills, where the run after the
// first kill is killed again.
const std::vector<TCase>& Cases() {
  static const std::vector<TCase> kCases = {
      {"before packing the leftover", {{"leftover 2", "hold"}}},
      {"while the leftover is packed", {{"leftover 2", "pack"}}},
      {"half way through packing the leftover", {{"leftover 2", "half"}}},
      {"after packing the leftover, before it is flushed", {{"leftover packed 2", "hold"}}},
      {"after the leftover folder is moved, before its archive is named",
       {{"leftover moved 2", "hold"}}},
      {"after the leftover's archive is named, before its folder is removed",
       {{"leftover done 2", "hold"}}},
      {"exporting a table", {{"export PATIENT", "hold"}}},
      {"exporting another table", {{"export CASH_OPERATION", "hold"}}},
      {"exporting the change log", {{"export REPL_ITEMS", "hold"}}},
      {"after the export", {{"archiver", "hold"}}},
      {"while packing", {{"archiver", "pack"}}},
      {"half way through packing", {{"archiver", "half"}}},
      {"after packing, before the flush", {{"sync", "hold"}}},
      {"after the flush, before the delete", {{"delete", "hold"}}},
      {"after the delete", {{"counter", "hold"}}},
      {"before the commit", {{"commit", "hold"}}},
      {"after the commit, before the archive is named", {{"rename", "hold"}}},
      {"after the archive is named", {{"folder", "hold"}}},
      // Killed again in the run after a kill.
      {"after the commit, then while the next run names the archive",
       {{"rename", "hold"}, {"recover xml3.rar.tmp", "hold"}}},
      {"after the leftover folder is moved, then while the next run names its archive",
       {{"leftover moved 2", "hold"}, {"recover xml2.rar.tmp", "hold"}}},
      {"exporting, then after the commit", {{"export REPL_ITEMS", "hold"}, {"rename", "hold"}}},
      {"exporting, then before the commit", {{"export REPL_ITEMS", "hold"}, {"commit", "hold"}}},
      {"half way through packing, then again", {{"archiver", "half"}, {"archiver", "half"}}},
      {"half way through packing the leftover, then after the commit",
       {{"leftover 2", "half"}, {"rename", "hold"}}},
      {"after the archive is named, then exporting",
       {{"folder", "hold"}, {"export REPL_ITEMS", "hold"}}},
  };
  return kCases;
}

// Kills the run as the case says, then checks after each kill and after a clean run.
void ArchiveKillDrill::Drill(const TCase& c) {
  std::map<std::string, std::string> seen;  // archive bytes -> name
  for (const TKill& kill : c.kills) {
    SCOPED_TRACE(std::string("killed at ") + kill.point + " (" + kill.mode + ")");
    if (!RunAndKill(kill)) return;
    ExpectNothingLost(seen);
  }
  ExpectEachEntryOnceUnderItsNumber(Run(), seen);
}

TEST_F(ArchiveKillDrill, KilledAtAnyPointThenRestartedEveryEntryIsInExactlyOneArchive) {
  ASSERT_NO_FATAL_FAILURE(Prepare(/*server=*/false));
  Save();
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Restore();
    Drill(c);
  }
}

// The same through the database server, as the service reaches it by default: the server
// rolls back the killed run's transaction and its locks once the connection is gone.
TEST_F(ArchiveKillDrill, ThroughTheDatabaseServerAKilledRunLosesNoEntryEither) {
  if (!testkit::ServerPassword()) GTEST_SKIP() << "KEVRIN_TEST_FB_PASSWORD is not set";
  const std::set<std::string> chosen = {
      "exporting the change log",
      "while packing",
      "after the delete",
      "before the commit",
      "after the commit, before the archive is named",
      "exporting, then before the commit",
      "after the commit, then while the next run names the archive"};
  for (const TCase& c : Cases()) {
    if (chosen.count(c.name) == 0) continue;
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Prepare(/*server=*/true));
    Drill(c);
  }
}

// The first packet (every row of every table) killed at a point of its run: the clean run
// after it has archive 1 whole, once; the first packet deletes none of the change log.
TEST_F(ArchiveKillDrill, TheFirstPacketKilledAtAnyPointIsBuiltWholeOnceAfterARestart) {
  const std::vector<TKill> kills = {{"export PATIENT", "hold"}, {"export REPL_TABLES", "hold"},
                                    {"archiver", "half"},       {"sync", "hold"},
                                    {"commit", "hold"},         {"rename", "hold"},
                                    {"folder", "hold"}};
  db_ = std::make_unique<testkit::TTestDatabase>();
  {
    auto dm = Open();
    ASSERT_TRUE(InstallReplication(*dm, dm->ConnectionString()));
  }
  MakeChanges(100);
  const std::set<long long> logged = LogIds();
  // The files of the whole first packet: every page of every replicated table and of
  // REPL_TABLES.
  std::vector<std::string> expected;
  {
    auto dm = Open();
    std::vector<std::string> tables;
    for (auto q = dm->OpenQuery("SELECT TABLE_NAME FROM REPL_TABLES"); !q->Eof(); q->Next()) {
      tables.push_back(q->Field(0).AsString());
    }
    tables.push_back("REPL_TABLES");
    for (const std::string& table : tables) {
      const long long rows = dm->QueryValues("SELECT COUNT(*) FROM \"" + table + "\"")[0].AsInt64();
      for (long long page = 1; (page - 1) * kRowsPerFile < rows; ++page) {
        expected.push_back(table + "[" + std::to_string(page) + "].xml");
      }
    }
  }
  std::sort(expected.begin(), expected.end());
  std::filesystem::copy_file(db_->Path(), saved_.Path() + "db");

  for (const TKill& kill : kills) {
    SCOPED_TRACE(std::string("killed at ") + kill.point + " (" + kill.mode + ")");
    ClearFolders();
    std::filesystem::copy_file(saved_.Path() + "db", db_->Path(),
                               std::filesystem::copy_options::overwrite_existing);
    if (!RunAndKill(kill)) continue;
    const bool committed =
        std::string_view(kill.point) == "rename" || std::string_view(kill.point) == "folder";
    EXPECT_EQ(Counter(), committed ? 1 : 0);
    EXPECT_EQ(Exists(archives_ + "xml1.rar"), std::string_view(kill.point) == "folder");
    if (std::string_view(kill.point) == "rename") {
      EXPECT_TRUE(Exists(archives_ + "xml1.rar.tmp"));
    }
    EXPECT_EQ(LogIds(), logged);
    std::map<std::string, std::string> seen;
    NoteArchives(seen);

    const std::vector<std::string> lines = Run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Процесът приключи!");
    // After a kill past the commit, the clean run names archive 1 and builds packet 2 from
    // the change log (the first packet deletes none of it).
    EXPECT_EQ(Counter(), committed ? 2 : 1);
    EXPECT_EQ(LogIds(), committed ? std::set<long long>{} : logged);
    std::vector<std::string> names = ListFolder(archives_, "*.rar", false, true);
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected_names =
        committed ? std::vector<std::string>{"xml1.rar", "xml2.rar"}
                  : std::vector<std::string>{"xml1.rar"};
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(ArchiveMembers(archives_ + "xml1.rar"), expected);
    EXPECT_TRUE(ListFolder(home_.Path(), "xml*", true, false).empty()) << "a work folder is left";
    EXPECT_TRUE(ListFolder(archives_, "*.tmp", false, true).empty()) << "a half archive is left";
    ExpectSeenArchivesKept(seen);
  }
}

}  // namespace
}  // namespace kevrin
