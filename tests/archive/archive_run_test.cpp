// One archive run against a real pharmacy database with the stand-in archiver.

#include "archive/archive_generator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "archive_files.h"
#include "change_log.h"
#include "database/db_session.h"
#include "database/fb_api.h"
#include "database/replication_installer.h"
#include "runtime/file_helpers.h"
#include "support/other_process.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using testkit::ArchiveMember;
using testkit::ArchiveMembers;
using testkit::AsAnotherUser;
using testkit::Exists;
using testkit::ReadFile;
using testkit::WriteFile;

const std::string kExported = "Експортът на таблица ";

// A thrown fault of the test.
struct EInjected : Exception {
  EInjected() : Exception("injected fault") {}
};

class ArchiveRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::InstallStandInArchiver(home_.Path());
    ForceDirectories(archives_);
    auto dm = Open();
    ASSERT_TRUE(InstallReplication(*dm, dm->ConnectionString()));
  }

  std::unique_ptr<TDM> Open() const {
    auto dm = std::make_unique<TDM>(db_.Settings());
    if (!dm->Connected()) throw std::runtime_error(dm->ConnectionError().value_or("?"));
    return dm;
  }
  void Exec(const std::string& sql) {
    auto dm = Open();
    dm->ExecSQL(sql);
    dm->Commit();
  }
  long long Value(const std::string& sql) {
    auto dm = Open();
    return dm->QueryValues(sql)[0].AsInt64();
  }
  std::set<long long> LogIds() {
    auto dm = Open();
    return testkit::ChangeLogIds(*dm);
  }
  long long Counter() { return Value("SELECT CURRENT_RECORD_ID FROM REPL_DATA"); }

  // One run; returns its log lines. `hooks` go to the run's data module.
  std::vector<std::string> Run(std::function<void(std::string_view)> fault = {},
                               std::function<bool()> terminate = {}, TDMHooks hooks = {}) {
    std::vector<std::string> lines;
    TArchiveRunHost host;
    host.home_folder = home_.Path();
    host.rar_files_dir = archives_;
    host.open_data_module = [this, hooks] {
      auto dm = std::make_unique<TDM>(db_.Settings(), hooks);
      if (!dm->Connected()) throw std::runtime_error(dm->ConnectionError().value_or("?"));
      return dm;
    };
    host.log = [&](const std::string& line) { lines.push_back(line); };
    host.terminate_requested = terminate ? terminate : [] { return false; };
    host.fault_point = std::move(fault);
    TArchiveGenerator run(host);
    run.RowsPerFile = rows_per_file_;
    run.Execute();
    return lines;
  }

  void MakeChanges(int base) {
    auto dm = Open();
    testkit::MakeChanges(*dm, base);
  }

  // The change-log IDs in the archives that wait to be sent (xml<N>.rar).
  std::set<long long> IdsInArchives() {
    const std::multiset<long long> ids = testkit::ChangeLogIdsInArchives(archives_);
    return {ids.begin(), ids.end()};
  }
  // The change-log IDs in work folders that the next run packs.
  std::set<long long> IdsInLeftovers() {
    std::set<long long> ids;
    const long long limit = Counter() + 1;
    for (const std::string& folder : ListFolder(home_.Path(), "xml*", true, false)) {
      if (std::stoll(folder.substr(3)) > limit) continue;
      for (long long id : testkit::ChangeLogIdsInFolder(home_.Path() + folder + "/"))
        ids.insert(id);
    }
    return ids;
  }

  testkit::TTestDatabase db_;
  testkit::TTempFolder home_;
  std::string archives_ = home_.Path() + "Archives/";
  int32_t rows_per_file_ = 100;
};

// The change log's groups: one per table with entries, with its lowest and highest entry;
// the server reads them off the index on (TABLE_ID, KEY_VALUE) and sorts nothing, so a long
// change log does not fill the engine's memory with a sort.
TEST_F(ArchiveRunTest, ChangeLogGroupsComeFromTheIndexWithoutASort) {
  MakeChanges(100);
  MakeChanges(200);
  auto dm = Open();
  std::map<std::string, std::pair<long long, long long>> groups;
  for (auto q = dm->OpenQuery(kChangeGroupsSql); !q->Eof(); q->Next()) {
    const long long table_id = q->FieldByName("TABLE_ID").AsInt64();
    const std::string name = q->FieldByName("TABLE_NAME").AsString();
    EXPECT_EQ(dm->QueryValues("SELECT TABLE_NAME FROM REPL_TABLES WHERE ID = " +
                              std::to_string(table_id))[0]
                  .AsString(),
              name);
    groups[name.substr(0, name.find_last_not_of(' ') + 1)] = {q->FieldByName("MIN_ID").AsInt64(),
                                                              q->FieldByName("MAX_ID").AsInt64()};
  }
  std::map<std::string, std::pair<long long, long long>> expected;
  for (const char* table : {"PATIENT", "CASH_OPERATION"}) {
    const std::vector<TValue> range = dm->QueryValues(
        std::string("SELECT MIN(RI.ID), MAX(RI.ID) FROM REPL_ITEMS RI, REPL_TABLES RT "
                    "WHERE RT.ID = RI.TABLE_ID AND RT.TABLE_NAME = '") +
        table + "'");
    expected[table] = {range[0].AsInt64(), range[1].AsInt64()};
  }
  EXPECT_EQ(groups, expected);

  detail::TDbSession& session = dm->Session();
  fb::TStatement st(session.db);
  st.Prepare(session.main, kChangeGroupsSql);
  const std::string plan = st.Plan();
  EXPECT_NE(plan.find("ORDER REPL_ITEMS_IDX1"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SORT"), std::string::npos) << plan;
}

TEST_F(ArchiveRunTest, FirstPacketHoldsEveryReplicatedTableAndDeletesNothing) {
  MakeChanges(100);
  const std::set<long long> logged = LogIds();
  ASSERT_EQ(logged.size(), 6u);
  rows_per_file_ = 2;

  const std::vector<std::string> lines = Run();

  // Every replicated table in name order, then REPL_TABLES itself, each with its count.
  std::vector<std::string> tables;
  {
    auto dm = Open();
    for (auto q = dm->OpenQuery("SELECT TABLE_NAME FROM REPL_TABLES ORDER BY TABLE_NAME");
         !q->Eof(); q->Next()) {
      tables.push_back(q->Field(0).AsString());
    }
  }
  tables.push_back("REPL_TABLES");
  ASSERT_GE(lines.size(), 4u + 2 * tables.size());
  EXPECT_EQ(lines[0].rfind("Начало на процеса - ", 0), 0u) << lines[0];
  std::vector<std::string> expected_files;
  for (size_t i = 0; i < tables.size(); ++i) {
    const long long rows = Value("SELECT COUNT(*) FROM \"" + tables[i] + "\"");
    EXPECT_EQ(lines[1 + 2 * i], "Експортиране на таблица " + tables[i]);
    EXPECT_EQ(lines[2 + 2 * i],
              kExported + tables[i] + " приключи. " + std::to_string(rows) + " записа.");
    for (long long page = 1; (page - 1) * rows_per_file_ < rows; ++page) {
      expected_files.push_back(tables[i] + "[" + std::to_string(page) + "].xml");
    }
  }
  const size_t after = 1 + 2 * tables.size();
  EXPECT_EQ(lines[after].rfind("Приключено за ", 0), 0u) << lines[after];
  EXPECT_EQ(lines[after].back(), '.');
  EXPECT_EQ(lines[after + 1], "Генериране на архив...");
  EXPECT_EQ(lines[after + 2], "Процесът приключи!");
  EXPECT_EQ(lines.size(), after + 3);

  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(ArchiveMembers(archives_ + "xml1.rar"), expected_files);
  EXPECT_EQ(testkit::RowCount(ArchiveMember(archives_ + "xml1.rar", "PATIENT[1].xml")), 2u);
  EXPECT_EQ(Counter(), 1);
  EXPECT_EQ(LogIds(), logged);
  EXPECT_FALSE(Exists(home_.Path() + "xml1"));
  EXPECT_FALSE(Exists(archives_ + "xml1.rar.tmp"));
}

TEST_F(ArchiveRunTest, LaterPacketCarriesTheChangedRowsAndTheLogAndClearsIt) {
  Run();
  MakeChanges(200);
  const std::set<long long> logged = LogIds();
  const std::vector<std::string> lines = Run();

  EXPECT_EQ(Counter(), 2);
  EXPECT_TRUE(LogIds().empty());
  EXPECT_EQ(
      ArchiveMembers(archives_ + "xml2.rar"),
      (std::vector<std::string>{"CASH_OPERATION[1].xml", "PATIENT[1].xml", "REPL_ITEMS[1].xml"}));
  // The deleted patient travels only as its log entry.
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar", "PATIENT[1].xml")),
            (std::set<long long>{200, 201}));
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar", "REPL_ITEMS[1].xml")), logged);
  EXPECT_NE(std::find(lines.begin(), lines.end(), kExported + "PATIENT приключи. 2 записа."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), kExported + "REPL_ITEMS приключи. 6 записа."),
            lines.end());
  EXPECT_EQ(lines.back(), "Процесът приключи!");
  EXPECT_FALSE(Exists(home_.Path() + "xml2"));
}

TEST_F(ArchiveRunTest, AnEmptyChangeLogMakesNoArchiveAndKeepsTheCounter) {
  Run();
  ASSERT_EQ(Counter(), 1);
  const std::vector<std::string> lines = Run();
  EXPECT_EQ(Counter(), 1);
  EXPECT_TRUE(LogIds().empty());
  EXPECT_FALSE(Exists(archives_ + "xml2.rar"));
  EXPECT_FALSE(Exists(archives_ + "xml2.rar.tmp"));
  EXPECT_FALSE(Exists(home_.Path() + "xml2"));
  EXPECT_NE(std::find(lines.begin(), lines.end(), kExported + "REPL_ITEMS приключи. 0 записа."),
            lines.end());
  // Nothing to pack is not an archiver failure.
  for (const std::string& line : lines) EXPECT_EQ(line.find("Архиваторът"), std::string::npos);
  EXPECT_EQ(lines.back(), "Процесът приключи!");
}

TEST_F(ArchiveRunTest, WithoutTheReplicationObjectsTheRunTouchesNothing) {
  {
    auto dm = Open();
    std::string error;
    ASSERT_TRUE(UninstallReplication(*dm, dm->ConnectionString(), &error)) << error;
  }
  std::filesystem::create_directories(home_.Path() + "xml1");
  WriteFile(home_.Path() + "xml1/A[1].xml", "<x/>");
  EXPECT_EQ(Run(), std::vector<std::string>{"Не са инсталирани репликационните обекти на БД!"});
  EXPECT_TRUE(Exists(home_.Path() + "xml1/A[1].xml"));
  EXPECT_TRUE(ListFolder(archives_, "*", true, true).empty());
}

// Folders of committed packets (number <= counter) are leftovers to pack; the folder of the
// packet about to be built is the remnant of a run that rolled back and is discarded; a
// folder of a higher number, or one not named exactly "xml" + number, is left alone.
TEST_F(ArchiveRunTest, LeftoverFoldersOfCommittedPacketsArePackedAndTheNextOnesIsDiscarded) {
  Exec("UPDATE REPL_DATA SET CURRENT_RECORD_ID = 9");
  for (const char* folder : {"xml8", "xml15", "xmlabc", "xml10", "XML6", "xml05"}) {
    std::filesystem::create_directories(home_.Path() + folder);
    WriteFile(home_.Path() + folder + "/T[1].xml", std::string("<") + folder + "/>");
  }
  const std::vector<std::string> lines = Run();

  EXPECT_EQ(ArchiveMembers(archives_ + "xml8.rar"), std::vector<std::string>{"T[1].xml"});
  EXPECT_EQ(ArchiveMember(archives_ + "xml8.rar", "T[1].xml"), "<xml8/>");
  EXPECT_FALSE(Exists(home_.Path() + "xml8"));
  EXPECT_FALSE(Exists(home_.Path() + "xml8.done"));
  // Packet 10 was never committed: every entry of that folder is still in the change log.
  EXPECT_FALSE(Exists(home_.Path() + "xml10"));
  EXPECT_FALSE(Exists(archives_ + "xml10.rar"));
  for (const char* kept : {"xml15", "xmlabc", "XML6", "xml05"}) {
    EXPECT_TRUE(Exists(home_.Path() + kept + "/T[1].xml")) << kept;
  }
  EXPECT_EQ(ListFolder(archives_, "*", true, true), std::vector<std::string>{"xml8.rar"});
  ASSERT_GE(lines.size(), 3u);
  std::set<std::string> packed;
  for (const std::string& line : lines) {
    if (line.rfind("Генериране на архив ", 0) == 0) packed.insert(line);
  }
  EXPECT_EQ(packed, (std::set<std::string>{"Генериране на архив 8"}));
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "Премахната е работната папка на неприключен пакет " + home_.Path() + "xml10"),
      lines.end());
  EXPECT_EQ(Counter(), 9);
}

// A committed archive is never replaced or moved aside by a packing of a folder of the same
// number (files an older version's archiver left behind while its run committed): the
// folder is kept aside for a person, the archive stays the packet.
TEST_F(ArchiveRunTest, ALeftoverFolderNeverReplacesTheCommittedArchiveOfItsNumber) {
  Exec("UPDATE REPL_DATA SET CURRENT_RECORD_ID = 9");
  WriteFile(archives_ + "xml7.rar", "committed");
  std::filesystem::create_directories(home_.Path() + "xml7");
  WriteFile(home_.Path() + "xml7/T[2].xml", "<rest/>");
  const std::vector<std::string> lines = Run();
  EXPECT_EQ(ReadFile(archives_ + "xml7.rar"), "committed");
  EXPECT_EQ(ListFolder(archives_, "*", true, true), std::vector<std::string>{"xml7.rar"});
  EXPECT_FALSE(Exists(home_.Path() + "xml7"));
  EXPECT_EQ(ReadFile(home_.Path() + "xml7.kept/T[2].xml"), "<rest/>");
  Run();  // once only
  EXPECT_EQ(ReadFile(archives_ + "xml7.rar"), "committed");
  EXPECT_EQ(ReadFile(home_.Path() + "xml7.kept/T[2].xml"), "<rest/>");
}

TEST_F(ArchiveRunTest, AnExistingArchiveOfTheNumberIsKeptUnderAPrevName) {
  Run();
  WriteFile(archives_ + "xml2.rar", "first");
  MakeChanges(300);
  Run();
  EXPECT_EQ(ReadFile(archives_ + "xml2.rar.prev"), "first");
  EXPECT_EQ(ArchiveMembers(archives_ + "xml2.rar").size(), 3u);

  // The same number again (the counter put back): the next free ".prev" name.
  Exec("UPDATE REPL_DATA SET CURRENT_RECORD_ID = 1");
  MakeChanges(400);
  Run();
  EXPECT_EQ(ReadFile(archives_ + "xml2.rar.prev"), "first");
  ASSERT_TRUE(Exists(archives_ + "xml2.rar(1).prev"));
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar(1).prev", "PATIENT[1].xml")),
            (std::set<long long>{300, 301}));
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar", "PATIENT[1].xml")),
            (std::set<long long>{400, 401}));
}

// Another connection's change that commits while the run works, with a log ID inside the
// run's range, is neither exported nor deleted: the next packet carries it.
TEST_F(ArchiveRunTest, AChangeCommittedDuringTheRunSurvivesForTheNextPacket) {
  Run();
  auto other = Open();
  Exec("INSERT INTO PATIENT (ID, NAME) VALUES (500, 'A')");
  other->ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (501, 'B')");  // not committed yet
  Exec("INSERT INTO PATIENT (ID, NAME) VALUES (502, 'C')");
  const std::set<long long> before = LogIds();
  ASSERT_EQ(before.size(), 2u);
  long long late_id = 0;
  Run([&](std::string_view point) {
    if (point == "export REPL_ITEMS") {
      other->Commit();
      late_id = Value("SELECT ID FROM REPL_ITEMS WHERE KEY_VALUE = 501");
    }
  });
  ASSERT_GT(late_id, *before.begin());
  ASSERT_LT(late_id, *before.rbegin());
  EXPECT_EQ(Counter(), 2);
  EXPECT_EQ(LogIds(), std::set<long long>{late_id});
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar", "REPL_ITEMS[1].xml")), before);
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar", "PATIENT[1].xml")),
            (std::set<long long>{500, 502}));

  Run();
  EXPECT_TRUE(LogIds().empty());
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml3.rar", "REPL_ITEMS[1].xml")),
            std::set<long long>{late_id});
}

// A failure at every point of the run in turn: afterwards every change-log entry is still in
// REPL_ITEMS, in an archive waiting to be sent, or in a work folder the next run packs; and
// after that next run, in REPL_ITEMS or an archive.
TEST_F(ArchiveRunTest, AFailureAtAnyPointLosesNoChangeLogEntry) {
  Run();
  MakeChanges(600);
  rows_per_file_ = 2;
  // The prepared state, restored before every attempt.
  const std::string saved = home_.Path() + "saved.gdb";
  std::filesystem::copy_file(db_.Path(), saved);
  const std::set<long long> logged = LogIds();
  ASSERT_EQ(logged.size(), 6u);

  std::vector<std::string> points;
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("failing at point " + std::to_string(fail_at));
    std::filesystem::copy_file(saved, db_.Path(),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(archives_);
    ForceDirectories(archives_);
    for (const std::string& folder : ListFolder(home_.Path(), "xml*", true, false)) {
      std::filesystem::remove_all(home_.Path() + folder);
    }
    int seen = 0;
    bool failed = false;
    const std::vector<std::string> lines = Run([&](std::string_view point) {
      if (++seen == fail_at) {
        failed = true;
        points.emplace_back(point);
        throw EInjected();
      }
    });
    if (!failed) break;
    EXPECT_EQ(lines.back(), "Грешка : Exception :: injected fault");

    std::set<long long> found = LogIds();
    for (long long id : IdsInArchives()) found.insert(id);
    for (long long id : IdsInLeftovers()) found.insert(id);
    // A failure after the commit leaves the committed archive under its ".tmp" name: the
    // next run names it.
    for (long long id : testkit::ChangeLogIdsInArchives(archives_, ".rar.tmp")) found.insert(id);
    for (long long id : logged) EXPECT_EQ(found.count(id), 1u) << "entry " << id << " is lost";
    if (Counter() == 1) {
      EXPECT_FALSE(Exists(archives_ + "xml2.rar")) << "published before its commit";
    }

    // The next run without faults.
    Run();
    found = LogIds();
    for (long long id : IdsInArchives()) found.insert(id);
    for (long long id : logged) EXPECT_EQ(found.count(id), 1u) << "entry " << id << " is lost";
    EXPECT_TRUE(IdsInLeftovers().empty());
    EXPECT_TRUE(ListFolder(archives_, "*.tmp", false, true).empty());
  }
  // The points of a run, in order (the changed tables in the order the server groups them).
  ASSERT_EQ(points.size(), 10u);
  EXPECT_EQ(std::set<std::string>(points.begin(), points.begin() + 2),
            (std::set<std::string>{"export CASH_OPERATION", "export PATIENT"}));
  EXPECT_EQ(std::vector<std::string>(points.begin() + 2, points.end()),
            (std::vector<std::string>{"export REPL_ITEMS", "archiver", "sync", "delete", "counter",
                                      "commit", "rename", "folder"}));
}

// A run that died while packing leaves a half archive ".tmp", never published: the next
// packing of that number starts a new one instead of adding to it, and the half archive of
// the packet about to be built goes with its rolled-back work folder.
TEST_F(ArchiveRunTest, AHalfArchiveLeftByADeadRunIsNotAddedTo) {
  Run();
  MakeChanges(650);
  const std::set<long long> logged = LogIds();
  // A leftover folder of an older packet and the packet about to be built, each with the
  // half archive of a packing that died after its first file.
  Exec("UPDATE REPL_DATA SET CURRENT_RECORD_ID = 2");
  std::filesystem::create_directories(home_.Path() + "xml2");
  WriteFile(home_.Path() + "xml2/T[1].xml", "<new/>");
  for (const char* number : {"2", "3"}) {
    const std::string half = home_.Path() + "half" + number + "/";
    std::filesystem::create_directories(half);
    WriteFile(half + "T[1].xml", "<old/>");
    testkit::RunTar({"-cf", archives_ + "xml" + number + ".rar.tmp", "-C", half, "T[1].xml"});
  }
  Run();
  EXPECT_EQ(ArchiveMembers(archives_ + "xml2.rar"), std::vector<std::string>{"T[1].xml"});
  EXPECT_EQ(ArchiveMember(archives_ + "xml2.rar", "T[1].xml"), "<new/>");
  EXPECT_EQ(
      ArchiveMembers(archives_ + "xml3.rar"),
      (std::vector<std::string>{"CASH_OPERATION[1].xml", "PATIENT[1].xml", "REPL_ITEMS[1].xml"}));
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml3.rar", "REPL_ITEMS[1].xml")), logged);
  std::vector<std::string> names = ListFolder(archives_, "*", true, true);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"xml1.rar", "xml2.rar", "xml3.rar"}));
}

// A run that died after the archiver had packed a leftover folder (and emptied it) but
// before the archive got its name: that archive is the packet, and it is named as such.
TEST_F(ArchiveRunTest, AWholeArchiveOfAnEmptiedLeftoverFolderGetsItsName) {
  Run();
  Exec("UPDATE REPL_DATA SET CURRENT_RECORD_ID = 2");
  std::filesystem::create_directories(home_.Path() + "xml2");
  WriteFile(archives_ + "xml2.rar.tmp", "the whole packet 2");
  Run();
  EXPECT_EQ(ReadFile(archives_ + "xml2.rar"), "the whole packet 2");
  EXPECT_FALSE(Exists(archives_ + "xml2.rar.tmp"));
  EXPECT_FALSE(Exists(home_.Path() + "xml2"));
  EXPECT_EQ(Counter(), 2);
}

// An archiver that cannot start, fails, or ends with its warning (exit code 1) leaving files
// unpacked: the packet is not whole, so nothing is committed or published and the change log
// keeps every entry; the next run builds the packet whole.
TEST_F(ArchiveRunTest, AnArchiverThatCannotStartOrFailsCommitsNothingAndTheNextRunBuildsThePacket) {
  Run();
  struct TCase {
    const char* name;
    std::function<void()> break_it;
    std::string expected_start;
  };
  const std::string rar = home_.Path() + "rar";
  const std::vector<TCase> cases = {
      {"missing", [&] { std::filesystem::remove(rar); },
       "Архиваторът не може да бъде стартиран: \"" + rar + "\" a -df -m5 -ep \""},
      {"failing", [&] { WriteFile(home_.Path() + "rar.exit", "3"); },
       "Архиваторът завърши с код 3: \"" + rar + "\" a -df -m5 -ep \""},
      {"warning, files left", [&] { WriteFile(home_.Path() + "rar.warn", "REPL_ITEMS"); },
       "Архиваторът завърши с код 1: \"" + rar + "\" a -df -m5 -ep \""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeChanges(700 + 10 * static_cast<int>(Counter()));
    const std::set<long long> logged = LogIds();
    const long long before = Counter();
    const std::string number = std::to_string(before + 1);
    c.break_it();
    const std::vector<std::string> lines = Run();
    auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(c.expected_start, 0) == 0;
    });
    ASSERT_NE(line, lines.end());
    EXPECT_NE(line->find("\"" + archives_ + "xml" + number + ".rar.tmp\" \"" + home_.Path() +
                         "xml" + number + "/*.xml\""),
              std::string::npos)
        << *line;
    EXPECT_EQ(lines.back(), "Грешка : Exception :: Архивът " + archives_ + "xml" + number +
                                ".rar.tmp не е създаден цял; пакет " + number +
                                " ще бъде създаден отново");
    EXPECT_EQ(Counter(), before);
    EXPECT_EQ(LogIds(), logged);
    EXPECT_FALSE(Exists(archives_ + "xml" + number + ".rar"));
    EXPECT_FALSE(Exists(archives_ + "xml" + number + ".rar.tmp"));

    testkit::InstallStandInArchiver(home_.Path());
    std::filesystem::remove(home_.Path() + "rar.exit");
    std::filesystem::remove(home_.Path() + "rar.warn");
    EXPECT_EQ(Run().back(), "Процесът приключи!");
    EXPECT_FALSE(Exists(home_.Path() + "xml" + number));
    EXPECT_EQ(Counter(), before + 1);
    EXPECT_TRUE(LogIds().empty());
    EXPECT_EQ(
        testkit::RowIds(ArchiveMember(archives_ + "xml" + number + ".rar", "REPL_ITEMS[1].xml")),
        logged);
  }
}

TEST_F(ArchiveRunTest, ATerminateRequestKillsTheArchiverAndKeepsTheWork) {
  Run();
  MakeChanges(800);
  const std::set<long long> logged = LogIds();
  WriteFile(home_.Path() + "rar.delay", "60");
  std::atomic<bool> packing{false};
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> lines = Run(
      [&](std::string_view point) {
        if (point == "archiver") packing = true;
      },
      [&] { return packing.load(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Архиваторът е спрян при спиране на услугата: ", 0), 0u)
      << lines.back();
  EXPECT_EQ(Counter(), 1);
  EXPECT_EQ(LogIds(), logged);
  EXPECT_FALSE(Exists(archives_ + "xml2.rar.tmp"));
  EXPECT_EQ(IdsInLeftovers(), logged);

  std::filesystem::remove(home_.Path() + "rar.delay");
  Run();
  EXPECT_TRUE(LogIds().empty());
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar", "REPL_ITEMS[1].xml")), logged);
  // The killed run's folder was discarded, not packed under the number.
  std::vector<std::string> names = ListFolder(archives_, "*", true, true);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"xml1.rar", "xml2.rar"}));
}

// The archive of a leftover folder that cannot take its name keeps its ".tmp" name (whole
// and flushed, its folder gone) and the next run names it; what stood in the way is not the
// service's file and is moved aside.
TEST_F(ArchiveRunTest, ALeftoverWhoseRenameFailsKeepsItsTmpAndTheNextRunNamesIt) {
  Exec("UPDATE REPL_DATA SET CURRENT_RECORD_ID = 9");
  std::filesystem::create_directories(home_.Path() + "xml8");
  WriteFile(home_.Path() + "xml8/T[1].xml", "<xml8/>");
  const std::vector<std::string> lines = Run([&](std::string_view point) {
    if (point == "leftover moved 8") ForceDirectories(archives_ + "xml8.rar/");
  });
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Архивът " + archives_ + "xml8.rar.tmp не може да бъде преименуван на " +
                          archives_ + "xml8.rar"),
            lines.end());
  ASSERT_TRUE(IsRegularFile(archives_ + "xml8.rar.tmp"));
  EXPECT_EQ(ArchiveMember(archives_ + "xml8.rar.tmp", "T[1].xml"), "<xml8/>");
  EXPECT_FALSE(Exists(home_.Path() + "xml8"));
  EXPECT_FALSE(Exists(home_.Path() + "xml8.done"));

  Run();
  ASSERT_TRUE(IsRegularFile(archives_ + "xml8.rar"));
  EXPECT_EQ(ArchiveMember(archives_ + "xml8.rar", "T[1].xml"), "<xml8/>");
  EXPECT_FALSE(Exists(archives_ + "xml8.rar.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(archives_ + "xml8.rar.prev"));
}

// The run's own packet whose archive cannot take its name after the commit: the commit has
// cleared the change-log range, so the archive under its ".tmp" name is the only copy of
// those entries. It stays there whole, the failure is logged, and the next run names it,
// what stood in the way moved aside.
TEST_F(ArchiveRunTest, APacketWhoseRenameFailsAfterItsCommitKeepsItsTmpAndTheNextRunNamesIt) {
  Run();
  MakeChanges(990);
  const std::set<long long> logged = LogIds();
  const std::string tmp = archives_ + "xml2.rar.tmp";
  const std::vector<std::string> lines = Run([&](std::string_view point) {
    if (point == "rename") ForceDirectories(archives_ + "xml2.rar/");
  });
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "Архивът " + tmp + " не може да бъде преименуван на " + archives_ + "xml2.rar"),
      lines.end());
  EXPECT_EQ(Counter(), 2);
  EXPECT_TRUE(LogIds().empty());
  ASSERT_TRUE(IsRegularFile(tmp));
  EXPECT_EQ(testkit::RowIds(ArchiveMember(tmp, "REPL_ITEMS[1].xml")), logged);
  EXPECT_TRUE(std::filesystem::is_directory(archives_ + "xml2.rar"));

  Run();
  ASSERT_TRUE(IsRegularFile(archives_ + "xml2.rar"));
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar", "REPL_ITEMS[1].xml")), logged);
  EXPECT_FALSE(Exists(tmp));
  EXPECT_TRUE(std::filesystem::is_directory(archives_ + "xml2.rar.prev"));
  EXPECT_EQ(Counter(), 2);
}

// Power loss cannot be staged here; the order of the flushes can. The archive and its folder
// reach the disk before the commit that clears the change-log range, and the folder again
// once the archive has its final name.
TEST_F(ArchiveRunTest, TheArchiveAndItsFolderAreFlushedBeforeTheCommitThatClearsTheLog) {
  Run();
  MakeChanges(900);
  std::vector<std::string> events;
  SetSyncObserver([&](const std::string& path) {
    events.push_back("sync " + path + (Exists(archives_ + "xml2.rar") ? " (named)" : ""));
  });
  TDMHooks hooks;
  hooks.before_exec_sql = [&](std::string_view sql) {
    if (sql.starts_with("DELETE") || sql.starts_with("UPDATE")) {
      events.push_back(std::string(sql.substr(0, sql.find(' '))));
    }
  };
  hooks.on_transaction_step = [&](std::string_view step) {
    if (step == "COMMIT") events.push_back("COMMIT");
  };
  const std::vector<std::string> lines = Run({}, {}, hooks);
  SetSyncObserver({});
  ASSERT_EQ(lines.back(), "Процесът приключи!");
  // The first commit ends the transaction that read the counter, before the snapshot.
  const std::vector<std::string> expected = {
      "COMMIT", "sync " + archives_ + "xml2.rar.tmp", "sync " + archives_, "DELETE", "UPDATE",
      "COMMIT", "sync " + archives_ + " (named)"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar", "PATIENT[1].xml")),
            (std::set<long long>{900, 901}));
}

// A replicated table gains a column the export refuses, after other tables' files of the
// packet are written: every run fails part-way through the packet, and none publishes it.
// Once the column is dropped, one run builds the packet whole.
TEST_F(ArchiveRunTest, APacketThatFailsPartWayIsNeverPublishedUntilOneRunBuildsItWhole) {
  Run();
  MakeChanges(950);
  const std::set<long long> logged = LogIds();
  // The order the tables are exported in: the last one gets the refused column.
  std::vector<std::string> exported;
  Run([&](std::string_view point) {
    if (point.starts_with("export ") && point != "export REPL_ITEMS") {
      exported.emplace_back(point.substr(7));
    }
    if (point == "archiver") throw EInjected();
  });
  ASSERT_EQ(exported.size(), 2u);
  Exec("ALTER TABLE " + exported.back() + " ADD ODD_VALUES INTEGER[3]");

  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::vector<std::string> lines = Run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Грешка : ", 0), 0u) << lines.back();
    // Part-way: the first table's files were written.
    EXPECT_FALSE(
        ListFolder(home_.Path() + "xml2/", exported.front() + "[*.xml", false, true).empty());
    EXPECT_FALSE(Exists(archives_ + "xml2.rar"));
    EXPECT_FALSE(Exists(archives_ + "xml2.rar.tmp"));
    EXPECT_EQ(Counter(), 1);
    EXPECT_EQ(LogIds(), logged);
  }

  Exec("ALTER TABLE " + exported.back() + " DROP ODD_VALUES");
  EXPECT_EQ(Run().back(), "Процесът приключи!");
  EXPECT_EQ(Counter(), 2);
  EXPECT_TRUE(LogIds().empty());
  EXPECT_EQ(
      ArchiveMembers(archives_ + "xml2.rar"),
      (std::vector<std::string>{"CASH_OPERATION[1].xml", "PATIENT[1].xml", "REPL_ITEMS[1].xml"}));
  EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar", "REPL_ITEMS[1].xml")), logged);
  std::vector<std::string> names = ListFolder(archives_, "*", true, true);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"xml1.rar", "xml2.rar"}));
  EXPECT_TRUE(ListFolder(home_.Path(), "xml*", true, false).empty());
}

// Another user, in an archive folder anybody may write to, puts a link or a FIFO where the
// run makes or names an archive. The run never writes where a link points, never waits on a
// FIFO and never publishes anything but its own regular file; each such entry is cleared
// away with one log line.
TEST_F(ArchiveRunTest, ALinkOrFifoAtAnArchiveNameIsClearedAwayAndNeverFollowed) {
  Run();
  // The other user reaches the archive folder, and may write there.
  ASSERT_EQ(::chmod(home_.Path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(archives_.c_str(), 0777), 0);
  // Where the links point: a folder only root may write to.
  const std::string guarded = home_.Path() + "guarded/";
  ForceDirectories(guarded);
  ASSERT_EQ(::chmod(guarded.c_str(), 0755), 0);
  const std::string first = ReadFile(archives_ + "xml1.rar");
  struct TCase {
    const char* name;
    const char* entry;  // in the archive folder
    bool fifo;          // else a link to guarded + "target"
  };
  const std::vector<TCase> cases = {
      {"dangling link at the archive being built", "xml2.rar.tmp", false},
      {"FIFO at the archive being built", "xml2.rar.tmp", true},
      {"dangling link at the archive's name", "xml2.rar", false},
      {"FIFO at the archive's name", "xml2.rar", true},
      {"dangling link at a committed archive being built", "xml1.rar.tmp", false},
      {"FIFO at a committed archive being built", "xml1.rar.tmp", true},
  };
  const std::string saved = home_.Path() + "saved.gdb";
  MakeChanges(980);
  const std::set<long long> logged = LogIds();
  std::filesystem::copy_file(db_.Path(), saved);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(saved, db_.Path(),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(archives_ + "xml2.rar");
    std::filesystem::remove(guarded + "target");
    const std::string entry = archives_ + c.entry;
    ASSERT_TRUE(AsAnotherUser([&] {
      return c.fifo ? ::mkfifo(entry.c_str(), 0666) == 0
                    : ::symlink((guarded + "target").c_str(), entry.c_str()) == 0;
    }));
    const std::vector<std::string> lines = Run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Процесът приключи!");
    EXPECT_FALSE(Exists(guarded + "target")) << "the run wrote where a link points";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(entry + " ", 0) == 0; }),
              1)
        << "one line for the cleared entry";
    std::vector<std::string> names = ListFolder(archives_, "*", true, true);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"xml1.rar", "xml2.rar"}));
    for (const std::string& name : names) {
      EXPECT_TRUE(IsRegularFile(archives_ + name)) << name;
    }
    EXPECT_EQ(ReadFile(archives_ + "xml1.rar"), first);
    EXPECT_EQ(testkit::RowIds(ArchiveMember(archives_ + "xml2.rar", "REPL_ITEMS[1].xml")), logged);
    EXPECT_EQ(Counter(), 2);
  }
}

}  // namespace
}  // namespace kevrin
