// Drill: an archive run killed with SIGKILL at each point of the run in turn (before, while
// and after it packs an older leftover folder, between the exports of the tables, before
// and while the archiver packs, between packing and the change-log delete, around the
// renames, before the commit), once or twice in a row, then a clean run over the same
// database and folders.
//
// After each kill every change-log entry is still in REPL_ITEMS, in an archive waiting to be
// sent, or in a work folder the next run packs (or in the archive of that folder the next
// run names), and the packet counter has not moved. After the clean run every entry is in
// exactly one archive, under the number of its packet; the counter names the last archive;
// no archive seen after a kill is lost or overwritten (one that gives way to a newer one of
// its number keeps its bytes under a ".prev" name).
//
// The run is killed together with its process group: the archiver dies with it, as the
// service manager ends what is left of a service that was killed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "archive/archive_generator.h"
#include "archive_files.h"
#include "change_log.h"
#include "database/replication_installer.h"
#include "platform/process.h"
#include "runtime/file_helpers.h"
#include "support/test_database.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::ArchiveMember;
using testkit::ArchiveMembers;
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

  void SetUp() override { testkit::InstallStandInArchiver(home.Path()); }

  // Clears the work folders, the archives and the archiver's knobs.
  void ClearFolders() {
    std::filesystem::remove_all(archives);
    ForceDirectories(archives);
    for (const std::string& folder : ListFolder(home.Path(), "xml*", true, false)) {
      std::filesystem::remove_all(home.Path() + folder);
    }
    for (const char* name :
         {"rar.delay", "rar.midway", "rar.midway.reached", "rar.pid", "rar.exit"}) {
      std::filesystem::remove(home.Path() + name);
    }
  }

  // A fresh database and folders with three packets: 1 sent as archive xml1.rar; 2 whose
  // archiver failed, so its entries wait in the work folder xml2 while the change log is
  // already cleared of them and the counter names 2; 3 waiting in the change log.
  void Prepare(bool server) {
    ClearFolders();
    db = std::make_unique<testkit::TTestDatabase>();
    through_server = server;
    {
      auto dm = Open();
      ASSERT_TRUE(InstallReplication(*dm, dm->ConnectionString()));
    }
    ASSERT_EQ(Run().back(), "Процесът приключи!");
    MakeChanges(600);
    packet2 = LogIds();
    WriteFile(home.Path() + "rar.exit", "3");
    Run();
    std::filesystem::remove(home.Path() + "rar.exit");
    ASSERT_EQ(Counter(), 2);
    ASSERT_TRUE(LogIds().empty());
    ASSERT_EQ(IdsInLeftovers(), packet2);
    MakeChanges(700);
    packet3 = LogIds();
    ASSERT_EQ(packet3.size(), 6u);
    first_archive = ReadFile(archives + "xml1.rar");
  }

  // Keeps the prepared state of the embedded database to put it back before a case.
  void Save() {
    std::filesystem::copy_file(db->Path(), saved.Path() + "db");
    std::filesystem::copy(home.Path() + "xml2", saved.Path() + "xml2");
  }

  void Restore() {
    ClearFolders();
    std::filesystem::copy_file(saved.Path() + "db", db->Path(),
                               std::filesystem::copy_options::overwrite_existing);
    WriteFile(archives + "xml1.rar", first_archive);
    std::filesystem::copy(saved.Path() + "xml2", home.Path() + "xml2");
  }

  std::unique_ptr<TDM> Open() const {
    auto dm = std::make_unique<TDM>(through_server ? db->ServerSettings() : db->Settings());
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
    host.home_folder = home.Path();
    host.rar_files_dir = archives;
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
                        {db->Folder(), home.Path(), archives, std::to_string(kRowsPerFile),
                         kill.point, kill.mode, through_server ? "server" : "embedded"},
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
      const std::string sign = home.Path() + (mode == "pack" ? "rar.pid" : "rar.midway.reached");
      reached = testkit::WaitFor([&] { return Exists(sign); }, std::chrono::seconds(60));
    }
    ::kill(-child.Pid(), SIGKILL);
    const std::optional<int> code = child.Wait(std::chrono::seconds(30));
    EXPECT_TRUE(reached) << "the run did not reach " << kill.point << " (" << kill.mode << "):\n"
                         << ReadFile(out);
    EXPECT_EQ(code, 128 + SIGKILL) << ReadFile(out);
    for (const char* name : {"rar.delay", "rar.midway", "rar.midway.reached", "rar.pid"}) {
      std::filesystem::remove(home.Path() + name);
    }
    return reached;
  }

  // The change-log IDs in each archive waiting to be sent (xml<N>.rar), by archive name;
  // an archive that holds a file twice fails the test.
  std::map<std::string, std::multiset<long long>> IdsByArchive() {
    std::map<std::string, std::multiset<long long>> ids;
    for (const std::string& name : ListFolder(archives, "*.rar", false, true)) {
      const std::vector<std::string> members = ArchiveMembers(archives + name);
      EXPECT_EQ(std::adjacent_find(members.begin(), members.end()), members.end())
          << name << " holds a file twice";
      ids[name] = testkit::ChangeLogIdsInArchive(archives + name);
    }
    return ids;
  }
  // The change-log IDs in the work folders that the next run packs, and in the archives
  // that it names (an archive ".tmp" whose work folder the archiver has emptied).
  std::set<long long> IdsInLeftovers() {
    std::set<long long> ids;
    const long long limit = Counter() + 1;
    for (const std::string& folder : ListFolder(home.Path(), "xml*", true, false)) {
      if (std::stoll(folder.substr(3)) > limit) continue;
      const std::string path = home.Path() + folder + "/";
      for (long long id : testkit::ChangeLogIdsInFolder(path)) ids.insert(id);
      const std::string packed = archives + folder + ".rar.tmp";
      if (ListFolder(path, "*.xml", false, true).empty() && Exists(packed)) {
        for (long long id : testkit::ChangeLogIdsInArchive(packed)) ids.insert(id);
      }
    }
    return ids;
  }

  // Right after a kill: nothing committed, nothing lost; the archives seen are noted.
  void ExpectNothingLost(std::map<std::string, std::string>& seen) {
    EXPECT_EQ(Counter(), 2) << "the counter moved without a finished run";
    std::set<long long> found = LogIds();
    for (const auto& [name, ids] : IdsByArchive()) found.insert(ids.begin(), ids.end());
    for (long long id : IdsInLeftovers()) found.insert(id);
    for (const std::set<long long>* packet : {&packet2, &packet3}) {
      for (long long id : *packet) EXPECT_EQ(found.count(id), 1u) << "entry " << id << " is lost";
    }
    NoteArchives(seen);
  }

  // Notes the bytes of each archive waiting to be sent.
  void NoteArchives(std::map<std::string, std::string>& seen) {
    for (const std::string& name : ListFolder(archives, "*.rar", false, true)) {
      seen.emplace(ReadFile(archives + name), name);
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
    EXPECT_EQ(ReadFile(archives + "xml1.rar"), first_archive);
    std::multiset<long long> packed;
    for (const auto& [name, ids] : by_archive) packed.insert(ids.begin(), ids.end());
    for (const std::set<long long>* packet : {&packet2, &packet3}) {
      for (long long id : *packet) {
        EXPECT_EQ(packed.count(id), 1u)
            << "entry " << id << (packed.count(id) == 0 ? " is lost" : " is in two archives");
      }
    }
    const std::multiset<long long> expected2(packet2.begin(), packet2.end());
    const std::multiset<long long> expected3(packet3.begin(), packet3.end());
    if (by_archive.count("xml2.rar") != 0) {
      EXPECT_EQ(by_archive.at("xml2.rar"), expected2);
    }
    if (by_archive.count("xml3.rar") != 0) {
      EXPECT_EQ(by_archive.at("xml3.rar"), expected3);
    }
    EXPECT_TRUE(ListFolder(home.Path(), "xml*", true, false).empty()) << "a work folder is left";
    EXPECT_TRUE(ListFolder(archives, "*.tmp", false, true).empty()) << "a half archive is left";
    ExpectSeenArchivesKept(seen);
  }

  void ExpectSeenArchivesKept(const std::map<std::string, std::string>& seen) {
    // No archive seen after a kill is gone: it is there under its name, or under a
    // ".prev" name of it when a newer archive of its number took its place.
    std::map<std::string, std::string> now;  // bytes -> name
    for (const std::string& name : ListFolder(archives, "*", false, true)) {
      now.emplace(ReadFile(archives + name), name);
    }
    for (const auto& [bytes, name] : seen) {
      const auto found = now.find(bytes);
      ASSERT_NE(found, now.end()) << name << " as seen after a kill is gone";
      EXPECT_TRUE(found->second == name ||
                  (found->second.rfind(name, 0) == 0 && found->second.ends_with(".prev")))
          << name << " is now " << found->second;
    }
  }

  std::unique_ptr<testkit::TTestDatabase> db;
  bool through_server = false;
  testkit::TTempFolder home;
  testkit::TTempFolder saved;
  std::string archives = home.Path() + "Archives/";
  std::set<long long> packet2;
  std::set<long long> packet3;
  std::string first_archive;
};

// The cases: where the run is killed, and for a case of two kills, where the run after the
// first kill is killed again.
const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"before packing the leftover", {{"leftover 2", "hold"}}},
      {"while the leftover is packed", {{"leftover 2", "pack"}}},
      {"half way through packing the leftover", {{"leftover 2", "half"}}},
      {"after packing the leftover, before its rename", {{"leftover packed 2", "hold"}}},
      {"exporting a table", {{"export PATIENT", "hold"}}},
      {"exporting another table", {{"export CASH_OPERATION", "hold"}}},
      {"exporting the change log", {{"export REPL_ITEMS", "hold"}}},
      {"after the export", {{"archiver", "hold"}}},
      {"while packing", {{"archiver", "pack"}}},
      {"half way through packing", {{"archiver", "half"}}},
      {"after packing, before the delete", {{"delete", "hold"}}},
      {"after the delete", {{"counter", "hold"}}},
      {"before the renames", {{"prev", "hold"}}},
      {"between the renames", {{"tmp", "hold"}}},
      {"after the renames", {{"folder", "hold"}}},
      {"before the commit", {{"commit", "hold"}}},
      // Killed again in the run after a kill: the leftover of the packet being built is
      // packed, then gives way to the new archive.
      {"exporting, then between the renames", {{"export REPL_ITEMS", "hold"}, {"tmp", "hold"}}},
      {"exporting, then before the commit", {{"export REPL_ITEMS", "hold"}, {"commit", "hold"}}},
      {"half way through packing, then again", {{"archiver", "half"}, {"archiver", "half"}}},
      {"after the renames, then half way through packing",
       {{"folder", "hold"}, {"archiver", "half"}}},
  };
  return cases;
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
  const std::set<std::string> chosen = {"exporting the change log", "while packing",
                                        "after the delete", "before the commit",
                                        "exporting, then before the commit"};
  for (const TCase& c : Cases()) {
    if (chosen.count(c.name) == 0) continue;
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Prepare(/*server=*/true));
    Drill(c);
  }
}

// The first packet (every row of every table) killed at a point of its run: the clean run
// after it builds archive 1 whole, once, and keeps the change log (the first packet deletes
// none of it).
TEST_F(ArchiveKillDrill, TheFirstPacketKilledAtAnyPointIsBuiltWholeOnceAfterARestart) {
  const std::vector<TKill> kills = {{"export PATIENT", "hold"},
                                    {"export REPL_TABLES", "hold"},
                                    {"archiver", "half"},
                                    {"tmp", "hold"},
                                    {"commit", "hold"}};
  db = std::make_unique<testkit::TTestDatabase>();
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
  std::filesystem::copy_file(db->Path(), saved.Path() + "db");

  for (const TKill& kill : kills) {
    SCOPED_TRACE(std::string("killed at ") + kill.point + " (" + kill.mode + ")");
    ClearFolders();
    std::filesystem::copy_file(saved.Path() + "db", db->Path(),
                               std::filesystem::copy_options::overwrite_existing);
    if (!RunAndKill(kill)) continue;
    EXPECT_EQ(Counter(), 0) << "the counter moved without a finished run";
    EXPECT_EQ(LogIds(), logged);
    std::map<std::string, std::string> seen;
    NoteArchives(seen);

    const std::vector<std::string> lines = Run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Процесът приключи!");
    EXPECT_EQ(Counter(), 1);
    EXPECT_EQ(LogIds(), logged);
    EXPECT_EQ(ListFolder(archives, "*.rar", false, true), std::vector<std::string>{"xml1.rar"});
    EXPECT_EQ(ArchiveMembers(archives + "xml1.rar"), expected);
    EXPECT_TRUE(ListFolder(home.Path(), "xml*", true, false).empty()) << "a work folder is left";
    EXPECT_TRUE(ListFolder(archives, "*.tmp", false, true).empty()) << "a half archive is left";
    ExpectSeenArchivesKept(seen);
  }
}

}  // namespace
}  // namespace kevrin
