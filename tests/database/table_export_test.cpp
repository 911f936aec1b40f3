/*
 * Runs the paged table export against a test database and reads the written packet files back with
 * an XML parser. The fixture connects a data module, fills tables through Exec, and gives each
 * test a temporary folder to export into. The tests then compare three results: the row count
 * handed back by reference, the set of file names, and the rows inside the files. Later tests
 * cover the export's transactions, including a delete that must match what was exported, and the
 * log lines it writes.
 */
#include "database/table_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "database/data_module.h"
#include "database/xml_packet_reader.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using testkit::ParsePacketFile;
using testkit::RowValue;
using testkit::TParsedPacket;
using testkit::TTempFolder;
using testkit::TTestDatabase;
using testkit::TXmlAttributes;

// The packet files in `folder`, by name.
std::set<std::string> FilesIn(const std::string& folder) {
  // A set gives a fixed order to compare, since directory iteration promises none.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

class TableExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dm_ = std::make_unique<TDM>(db_.Settings());
    // A failed connection is read from the module's state here. A fatal failure in SetUp makes
    // GoogleTest skip the test body.
    ASSERT_TRUE(dm_->Connected()) << dm_->ConnectionError().value_or("");
  }

  // Commits after each statement, because outside a snapshot the export reads only committed rows,
  // and a new table must be committed before later statements use it.
  void Exec(const std::string& sql) {
    dm_->ExecSQL(sql);
    dm_->CommitRetaining();
  }

  // TEST_SALE with `count` rows, inserted out of key order; values follow from the ID.
  void CreateSales(int count) {
    Exec(
        "CREATE TABLE TEST_SALE (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), NOTE "
        "VARCHAR(20), "
        "TS TIMESTAMP, PRICE NUMERIC(15,2), TB BLOB SUB_TYPE 1, BB BLOB SUB_TYPE 0)");
    // Multiplying by 97 scatters the keys yet gives each ID once, provided the count is not a
    // multiple of the prime 97. With 250 rows the IDs begin 1, 98, 195, 42. A count of 97 would
    // give ID 1 each time and break the primary key. With a count of 0 the loop body, and so the
    // MOD by zero, is not reached.
    Exec(
        "EXECUTE BLOCK AS DECLARE K INTEGER = 0; DECLARE I INTEGER; BEGIN "
        "WHILE (K < " +
        std::to_string(count) +
        ") DO BEGIN "
        "  I = MOD(K * 97, " +
        std::to_string(count) +
        ") + 1; "
        "  INSERT INTO TEST_SALE VALUES (:I, 'Аспирин №' || :I, "
        "    IIF(MOD(:I, 2) = 0, NULL, 'бел. & <' || :I || '>'), "
        "    DATEADD(:I SECOND TO TIMESTAMP '2024-03-01 10:00:00.1234'), :I + 0.25, "
        "    'Ред' || ASCII_CHAR(13) || ASCII_CHAR(10) || :I, IIF(MOD(:I, 3) = 0, NULL, "
        "x'00FF41')); "
        "  K = K + 1; "
        "END END");
  }

  // Builds the attributes that the parser should return for one row of CreateSales, so the
  // formulas here and in the INSERT must change together. A column that is NULL has no attribute
  // at all, which is why NOTE and BB are added only for some IDs.
  static TXmlAttributes ExpectedSale(int id) {
    TXmlAttributes row{{"ID", std::to_string(id)},
                       {"NAME", "Аспирин №" + std::to_string(id)},
                       {"PRICE", std::to_string(id) + ".25"},
                       {"TB", "Ред\r\n" + std::to_string(id)}};
    if (id % 2 != 0) row["NOTE"] = "бел. & <" + std::to_string(id) + ">";
    // AP9B is the Base64 form of the three bytes 00 FF 41.
    if (id % 3 != 0) row["BB"] = "AP9B";
    // The stored time is 10:00:00.1234 plus id seconds. For ID 75 that is 36075 seconds, written
    // as 10:01:15. The packet puts three digits of milliseconds straight after the seconds, so
    // .1234 appears as 123 and its last digit is dropped.
    int s = 10 * 3600 + id;
    char ts[32];
    std::snprintf(ts, sizeof ts, "20240301T%02d:%02d:%02d123", s / 3600, s / 60 % 60, s % 60);
    row["TS"] = ts;
    return row;
  }

  // Makes a log table and the table it refers to. Log IDs run from 10 to 18, then jump to 30. The
  // tests depend on that gap, on the total of ten entries, and on 7 being the TABLE_ID that stands
  // for ITEMS.
  void CreateChangeLog() {
    Exec(
        "CREATE TABLE REPL_ITEMS (ID BIGINT NOT NULL, OP INTEGER, TABLE_ID INTEGER, "
        "KEY_VALUE INTEGER, CONSTRAINT PK_REPL_ITEMS PRIMARY KEY (ID))");
    Exec("CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))");
    for (int i = 1; i <= 5; ++i) {
      Exec("INSERT INTO ITEMS VALUES (" + std::to_string(i) + ", 'Артикул " + std::to_string(i) +
           "')");
    }
    // Row 1 changed five times, row 2 once, row 3 only under another table's ID, row 4
    // inserted and deleted, row 5 outside the range.
    const char* log[] = {"10, 2, 7, 1", "11, 2, 7, 1", "12, 2, 7, 1", "13, 2, 7, 1", "14, 2, 7, 1",
                         "15, 2, 7, 2", "16, 2, 8, 3", "17, 1, 7, 4", "18, 3, 7, 4", "30, 2, 7, 5"};
    for (const char* values : log) {
      Exec(std::string("INSERT INTO REPL_ITEMS VALUES (") + values + ")");
    }
    // The row goes but its log entries 17 and 18 stay, so an export of changed rows has nothing to
    // read for key 4 while an export of the log itself still shows both.
    Exec("DELETE FROM ITEMS WHERE ID = 4");
  }

  // Returns the IDs in file order, so comparisons check the sorting too. A row without an ID makes
  // at() throw and fails the test.
  std::vector<std::string> Ids(const std::string& file) {
    std::vector<std::string> ids;
    for (const TXmlAttributes& row : ParsePacketFile(file).rows) ids.push_back(row.at("ID"));
    return ids;
  }

  // Members are destroyed in reverse order, so the module goes first, while the database it is
  // connected to still exists.
  TTestDatabase db_;
  TTempFolder out_;
  std::unique_ptr<TDM> dm_;
};

TEST_F(TableExportTest, FileNames) {
  // The folder is put in front as given, so it must bring its own trailing slash. Page numbers
  // start at 1 and are not padded.
  EXPECT_EQ(ExportFileName("/x/xml7/", "TEST_SALE", 2), "/x/xml7/TEST_SALE[2].xml");
  EXPECT_EQ(ExportFileName("", "n_test", 10), "n_test[10].xml");
}

TEST_F(TableExportTest, TwoHundredFiftyRowsInPagesOfAHundred) {
  CreateSales(250);
  // Starting from -1 shows that the export sets the count itself, even when the result is 0.
  int64_t count = -1;
  ExportTable(*dm_, "TEST_SALE", out_.Path(), 100, count);
  EXPECT_EQ(count, 250);
  EXPECT_EQ(FilesIn(out_.Path()),
            (std::set<std::string>{"TEST_SALE[1].xml", "TEST_SALE[2].xml", "TEST_SALE[3].xml"}));
  const size_t sizes[] = {100, 100, 50};
  // Runs on across the pages, so a row lost, repeated or misplaced at a page border shifts the
  // comparisons after it.
  int next_id = 1;
  for (int page = 1; page <= 3; ++page) {
    TParsedPacket p = ParsePacketFile(ExportFileName(out_.Path(), "TEST_SALE", page));
    ASSERT_EQ(p.rows.size(), sizes[page - 1]) << page;
    ASSERT_EQ(p.field_order,
              (std::vector<std::string>{"ID", "NAME", "NOTE", "TS", "PRICE", "TB", "BB"}));
    // Key order across the pages, every row once, every value as stored.
    for (const TXmlAttributes& row : p.rows) {
      EXPECT_EQ(row, ExpectedSale(next_id));
      ++next_id;
    }
  }
  EXPECT_EQ(next_id, 251);
}

TEST_F(TableExportTest, PageSizesAtTheEdges) {
  CreateSales(10);
  struct TCase {
    int32_t per_file;
    std::vector<size_t> pages;
  };
  // Ten rows are split at the critical sizes: 10 and 5 divide evenly and must not leave an empty
  // last file, 3 leaves a single row over, and 11 is never filled.
  const TCase cases[] = {
      {10, {10}}, {3, {3, 3, 3, 1}}, {1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, {11, {10}}, {5, {5, 5}}};
  for (const TCase& c : cases) {
    // Each case gets its own folder, as files of an earlier case would spoil the count of files.
    TTempFolder folder;
    int64_t count = -1;
    ExportTable(*dm_, "TEST_SALE", folder.Path(), c.per_file, count);
    EXPECT_EQ(count, 10) << c.per_file;
    EXPECT_EQ(FilesIn(folder.Path()).size(), c.pages.size()) << c.per_file;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      EXPECT_EQ(
          ParsePacketFile(ExportFileName(folder.Path(), "TEST_SALE", int64_t(i) + 1)).rows.size(),
          c.pages[i])
          << c.per_file << " page " << i + 1;
    }
  }
}

// An empty table gives no file at all, not a packet with field descriptions and no rows.
TEST_F(TableExportTest, NoRowsWriteNoFile) {
  CreateSales(0);
  int64_t count = -1;
  ExportTable(*dm_, "TEST_SALE", out_.Path(), 100, count);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(FilesIn(out_.Path()).empty());
}

// Zero rows per file is accepted and exports nothing, whereas a negative number is an error.
TEST_F(TableExportTest, ZeroRowsPerFileWritesNothingAndNegativeRaises) {
  CreateSales(5);
  int64_t count = -1;
  ExportTable(*dm_, "TEST_SALE", out_.Path(), 0, count);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(FilesIn(out_.Path()).empty());
  EXPECT_THROW(ExportTable(*dm_, "TEST_SALE", out_.Path(), -1, count), EDatabaseError);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(FilesIn(out_.Path()).empty());
}

TEST_F(TableExportTest, ExistingFileIsOverwritten) {
  CreateSales(3);
  // The old file is far longer than a packet of three rows. If it were overwritten without being
  // cut, the remaining x characters would follow the closing tag and the parser would reject the
  // file.
  testkit::WriteFile(out_ / "TEST_SALE[1].xml", std::string(100000, 'x'));
  int64_t count = 0;
  ExportTable(*dm_, "TEST_SALE", out_.Path(), 100, count);
  EXPECT_EQ(ParsePacketFile(out_ / "TEST_SALE[1].xml").rows.size(), 3u);
}

TEST_F(TableExportTest, TableWithoutPrimaryKeyIsReadInDatabaseKeyOrder) {
  Exec("CREATE TABLE NOPK (A INTEGER, B VARCHAR(5))");
  // A runs from 7 down to 1, so insertion order and order by value differ. The expected result is
  // insertion order, which here is the order of the record keys, over pages of 3, 3 and 1 rows.
  for (int i = 1; i <= 7; ++i) Exec("INSERT INTO NOPK VALUES (" + std::to_string(8 - i) + ", 'ж')");
  int64_t count = 0;
  ExportTable(*dm_, "NOPK", out_.Path(), 3, count);
  EXPECT_EQ(count, 7);
  std::vector<std::string> all;
  for (int page = 1; page <= 3; ++page) {
    for (const TXmlAttributes& row :
         ParsePacketFile(ExportFileName(out_.Path(), "NOPK", page)).rows) {
      all.push_back(row.at("A"));
      EXPECT_EQ(row.at("B"), "ж");
    }
  }
  EXPECT_EQ(all, (std::vector<std::string>{"7", "6", "5", "4", "3", "2", "1"}));
}

TEST_F(TableExportTest, NamesAreTheCataloguesExactNames) {
  // The unquoted name means the upper-case table and the quoted one the lower-case table. The
  // export must not fold its argument, or both calls would read the same table.
  Exec("INSERT INTO N_TEST VALUES (1, 'upper')");
  Exec("INSERT INTO \"n_test\" VALUES (2, 'lower')");
  int64_t count = 0;
  ExportTable(*dm_, "n_test", out_.Path(), 10, count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ParsePacketFile(out_ / "n_test[1].xml").rows.at(0).at("NAME"), "lower");
  ExportTable(*dm_, "N_TEST", out_.Path(), 10, count);
  EXPECT_EQ(ParsePacketFile(out_ / "N_TEST[1].xml").rows.at(0).at("NAME"), "upper");
}

TEST_F(TableExportTest, BadNamesRaise) {
  int64_t count = -1;
  EXPECT_THROW(ExportTable(*dm_, "NO_SUCH_TABLE", out_.Path(), 10, count), EDatabaseError);
  // The count is reset to 0 even though the call fails.
  EXPECT_EQ(count, 0);
  // These names become part of a file name, where an empty name, a dot name or a slash would point
  // somewhere else. The check accepts the base Exception, not only a database error.
  for (const char* name : {"", ".", "..", "A/B"}) {
    EXPECT_THROW(ExportTable(*dm_, name, out_.Path(), 10, count), Exception) << name;
  }
  CreateSales(3);
  EXPECT_THROW(ExportRange(*dm_, "TEST_SALE", "NO_COLUMN", 1, 2, out_.Path(), 10, count),
               EDatabaseError);
  EXPECT_TRUE(FilesIn(out_.Path()).empty());
}

TEST_F(TableExportTest, ChangedRowsEachOnceAndDeletedRowsOnlyInTheLogExport) {
  CreateChangeLog();
  struct TForm {
    const char* name;
    std::function<void(const std::string&, int64_t&)> run;
  };
  // The same export is run as a join, as an IN query, and through the call that takes no form
  // flag. All three must give the same files. The arguments select table ID 7 and log IDs 10 to
  // 20.
  const TForm forms[] = {
      {"join",
       [&](const std::string& f, int64_t& n) {
         ExportChangedRowsInForm(*dm_, true, "ITEMS", 7, 10, 20, f, 1, n);
       }},
      {"in",
       [&](const std::string& f, int64_t& n) {
         ExportChangedRowsInForm(*dm_, false, "ITEMS", 7, 10, 20, f, 1, n);
       }},
      {"by server", [&](const std::string& f,
                        int64_t& n) { ExportChangedRows(*dm_, "ITEMS", 7, 10, 20, f, 1, n); }},
  };
  for (const TForm& form : forms) {
    TTempFolder folder;
    int64_t count = -1;
    form.run(folder.Path(), count);
    // Only keys 1 and 2 qualify. With one row per file, exporting row 1 once for each of its five
    // changes would show up as extra files.
    EXPECT_EQ(count, 2) << form.name;
    EXPECT_EQ(FilesIn(folder.Path()), (std::set<std::string>{"ITEMS[1].xml", "ITEMS[2].xml"}))
        << form.name;
    EXPECT_EQ(Ids(folder / "ITEMS[1].xml"), std::vector<std::string>{"1"}) << form.name;
    EXPECT_EQ(Ids(folder / "ITEMS[2].xml"), std::vector<std::string>{"2"}) << form.name;
    EXPECT_EQ(ParsePacketFile(folder / "ITEMS[1].xml").rows[0].at("NAME"), "Артикул 1");
  }

  int64_t count = -1;
  // Exporting the log itself keeps each entry, including those of the deleted row and of the other
  // table: IDs 10 to 18 are nine rows, in pages of 4, 4 and 1.
  ExportRange(*dm_, "REPL_ITEMS", "ID", 10, 20, out_.Path(), 4, count);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(Ids(out_ / "REPL_ITEMS[1].xml"), (std::vector<std::string>{"10", "11", "12", "13"}));
  EXPECT_EQ(Ids(out_ / "REPL_ITEMS[2].xml"), (std::vector<std::string>{"14", "15", "16", "17"}));
  TParsedPacket last = ParsePacketFile(out_ / "REPL_ITEMS[3].xml");
  ASSERT_EQ(last.rows.size(), 1u);
  EXPECT_EQ(last.rows[0],
            (TXmlAttributes{{"ID", "18"}, {"OP", "3"}, {"TABLE_ID", "7"}, {"KEY_VALUE", "4"}}));
  // BIGINT is described as i8, and NOT NULL gives the required attribute.
  EXPECT_EQ(last.fields[0],
            (TXmlAttributes{{"attrname", "ID"}, {"fieldtype", "i8"}, {"required", "true"}}));
}

TEST_F(TableExportTest, ChangedRowsOfAnEmptyRangeWriteNoFile) {
  CreateChangeLog();
  for (bool join : {true, false}) {
    int64_t count = -1;
    // 19 to 29 lies exactly between log entries 18 and 30, so neither neighbour may slip in.
    ExportChangedRowsInForm(*dm_, join, "ITEMS", 7, 19, 29, out_.Path(), 100, count);
    EXPECT_EQ(count, 0);
  }
  int64_t count = -1;
  ExportRange(*dm_, "REPL_ITEMS", "ID", 19, 29, out_.Path(), 100, count);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(FilesIn(out_.Path()).empty());
}

TEST_F(TableExportTest, ExportRangeIntoAMissingFolderRaisesAndCountsNothing) {
  CreateChangeLog();
  int64_t count = -1;
  // The export does not create the folder. Its error must carry the full path of the first page it
  // could not write.
  const std::string folder = out_ / "no-such-folder/";
  try {
    ExportRange(*dm_, "REPL_ITEMS", "ID", 10, 20, folder, 4, count);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(folder + "REPL_ITEMS[1].xml"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(count, 0);
}

TEST_F(TableExportTest, AnErrorMidwayKeepsTheWrittenPagesAndRemovesThePartPage) {
  // The computed column divides by zero on the row with ID 150.
  Exec("CREATE TABLE BAD (ID INTEGER NOT NULL PRIMARY KEY, Q COMPUTED BY (10 / (ID - 150)))");
  Exec(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= 250) DO BEGIN "
      "INSERT INTO BAD (ID) VALUES (:I); I = I + 1; END END");
  int64_t count = -1;
  EXPECT_THROW(ExportTable(*dm_, "BAD", out_.Path(), 100, count), EDatabaseError);
  // Page 1 holds IDs 1 to 100 and is complete. The error comes in page 2, whose file is removed,
  // and the rows already read for it are not counted, so the result is 100 and not 149.
  EXPECT_EQ(count, 100);
  EXPECT_EQ(FilesIn(out_.Path()), std::set<std::string>{"BAD[1].xml"});
  EXPECT_EQ(ParsePacketFile(out_ / "BAD[1].xml").rows.size(), 100u);
}

TEST_F(TableExportTest, ExportAndDeleteInOneSnapshotSpareRowsCommittedMeanwhile) {
  CreateChangeLog();
  TDM other(db_.Settings());
  ASSERT_TRUE(other.Connected());
  {
    // Export and delete must share one snapshot. Entry 19 is committed after the snapshot begins,
    // so neither statement sees it, and it remains for a later export. A delete in a newer
    // transaction would see it and remove it although it was never exported.
    TSnapshotTransaction snapshot(*dm_);
    EXPECT_TRUE(dm_->InSnapshot());
    // Another connection logs a change inside the range and commits during the run.
    other.ExecSQL("INSERT INTO REPL_ITEMS VALUES (19, 2, 7, 5)");
    other.Commit();
    other.StartTransaction();

    int64_t count = -1;
    ExportRange(*dm_, "REPL_ITEMS", "ID", 10, 20, out_.Path(), 100, count);
    EXPECT_EQ(count, 9);
    std::vector<std::string> ids = Ids(out_ / "REPL_ITEMS[1].xml");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "19"), 0);
    dm_->ExecSQL("DELETE FROM REPL_ITEMS WHERE ID BETWEEN 10 AND 20");
    // Makes the delete permanent. Without this call the end of the block would undo it.
    snapshot.Commit();
  }
  EXPECT_FALSE(dm_->InSnapshot());
  // When the snapshot ends the module is back in an ordinary transaction, so the query below needs
  // no explicit start.
  EXPECT_TRUE(dm_->InTransaction());
  auto q = dm_->OpenQuery("SELECT ID FROM REPL_ITEMS ORDER BY ID");
  std::vector<int32_t> left;
  for (; !q->Eof(); q->Next()) left.push_back(q->Field(0).AsInteger());
  // 30 lies outside the deleted range, and 19 was invisible to the delete.
  EXPECT_EQ(left, (std::vector<int32_t>{19, 30}));
}

TEST_F(TableExportTest, SnapshotNotCommittedIsRolledBack) {
  CreateChangeLog();
  {
    // Leaving the block without Commit rolls back, so all ten log entries must be there again.
    TSnapshotTransaction snapshot(*dm_);
    dm_->ExecSQL("DELETE FROM REPL_ITEMS");
  }
  EXPECT_FALSE(dm_->InSnapshot());
  EXPECT_EQ(dm_->QueryValues("SELECT COUNT(*) FROM REPL_ITEMS").at(0).AsInteger(), 10);
}

TEST_F(TableExportTest, OutsideASnapshotTheExportReadsCommittedRowsAndLeavesTheModuleAsItWas) {
  CreateSales(5);
  dm_->ExecSQL("INSERT INTO TEST_SALE (ID) VALUES (100)");  // pending in the main transaction
  int64_t count = -1;
  ExportTable(*dm_, "TEST_SALE", out_.Path(), 100, count);
  // The export does not read through the main transaction, so the pending row is missing from the
  // count. It also neither commits nor ends that transaction: the row counts only after
  // CommitRetaining below.
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(dm_->InTransaction());
  EXPECT_FALSE(dm_->InSnapshot());
  dm_->CommitRetaining();
  ExportTable(*dm_, "TEST_SALE", out_.Path(), 100, count);
  EXPECT_EQ(count, 6);
}

// The export's log lines go to a service log in a folder of the test's own.
class TTestLog {
 public:
  TTestLog() {
    // The home folder is set before the log opens, so that the log file is created inside it.
    SetHomeFolder(home_.Path());
    ServiceLog().Open();
  }
  ~TTestLog() {
    // The log closes before the home folder is reset, and home_ is destroyed only after this body,
    // so the file is no longer open when its folder goes.
    ServiceLog().Close();
    SetHomeFolder("");
  }
  // A copy would close the shared log and reset the home folder a second time.
  TTestLog(const TTestLog&) = delete;
  TTestLog& operator=(const TTestLog&) = delete;
  std::string Text() const {
    return testkit::ReadFile(ServiceLog().LogFileName(std::chrono::system_clock::now()));
  }

 private:
  TTempFolder home_;
};

// Columns named as no XML name may be, and values with characters XML 1.0 cannot hold,
// through the real paged export: each file is well-formed for expat and for xmllint, a
// reader finds every value under its column's own name, and one page is golden text.
TEST_F(TableExportTest, ColumnsNamedAnyhowAndControlCharactersGiveParseableFiles) {
  // Must exist before the export runs, or its lines would not reach this log.
  TTestLog log;
  Exec(
      "CREATE TABLE ODD_NAMES (ID INTEGER NOT NULL PRIMARY KEY, \"A B\" VARCHAR(20), "
      "\"PRICE$\" NUMERIC(9,2), \"SAY \"\"HI\"\"\" VARCHAR(20), \"A<B\" INTEGER, "
      "\"R&D\" CHAR(3), \"ЦЕНА\" NUMERIC(15,2), \"1ST\" DATE, \"NS:NAME\" BLOB SUB_TYPE 1, "
      "\"xmlns\" VARCHAR(5))");
  Exec(
      "INSERT INTO ODD_NAMES VALUES (1, 'x y', 1.5, 'a' || ASCII_CHAR(1) || 'b', 7, 'R&D', "
      "12.34, '2024-02-29', 'Ред' || ASCII_CHAR(13) || ASCII_CHAR(10) || '2', 'ns')");
  // All columns but ID are NULL, so the row is expected back with a single attribute.
  Exec("INSERT INTO ODD_NAMES (ID) VALUES (2)");
  Exec(
      "INSERT INTO ODD_NAMES VALUES (3, '<&>\"''', -0.05, ASCII_CHAR(0) || ASCII_CHAR(9) || "
      "ASCII_CHAR(31) || ASCII_CHAR(127), -1, 'Ц' || ASCII_CHAR(2) || 'д', 0, '1999-12-31', "
      "'Б' || ASCII_CHAR(11) || ASCII_CHAR(12), NULL)");
  int64_t count = -1;
  // Two rows per file leave row 3 alone on the second page, which keeps the exact text below
  // short.
  ExportTable(*dm_, "ODD_NAMES", out_.Path(), 2, count);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(FilesIn(out_.Path()), (std::set<std::string>{"ODD_NAMES[1].xml", "ODD_NAMES[2].xml"}));

  std::vector<TXmlAttributes> rows;
  for (const char* name : {"ODD_NAMES[1].xml", "ODD_NAMES[2].xml"}) {
    SCOPED_TRACE(name);
    const std::string file = out_ / name;
    // xmllint is a second parser, independent of the one used by the reader. With --noout it
    // prints only complaints, so an empty error output and exit code 0 mean a well-formed file.
    const testkit::TProgramRun lint = testkit::RunProgram("/usr/bin/xmllint", {"--noout", file});
    EXPECT_EQ(lint.exit_code, 0) << lint.err;
    EXPECT_EQ(lint.err, "");
    TParsedPacket packet;
    ASSERT_NO_THROW(packet = ParsePacketFile(file));
    // Puts each value back under the column's real name in place of the escaped attribute name, so
    // the expected rows can use the names from CREATE TABLE.
    for (TXmlAttributes& row : testkit::RowsByColumnName(packet)) rows.push_back(std::move(row));
  }
  const std::vector<TXmlAttributes> expected = {
      {{"ID", "1"},
       {"A B", "x y"},
       {"PRICE$", "1.5"},
       {"SAY \"HI\"", "a?b"},
       {"A<B", "7"},
       {"R&D", "R&D"},
       {"ЦЕНА", "12.34"},
       {"1ST", "20240229"},
       {"NS:NAME", "Ред\r\n2"},
       {"xmlns", "ns"}},
      {{"ID", "2"}},
      {{"ID", "3"},
       {"A B", "<&>\"'"},
       {"PRICE$", "-0.05"},
       {"SAY \"HI\"", "?\t?\x7f"},
       {"A<B", "-1"},
       {"R&D", "Ц?д"},
       {"ЦЕНА", "0"},
       {"1ST", "19991231"},
       {"NS:NAME", "Б??"}},
  };
  EXPECT_EQ(rows, expected);

  // A character not allowed in the attribute name becomes _xHHHH_ with its Unicode number in hex,
  // as _x0020_ for the space. Only the leading digit of 1ST is escaped, and only the first letter
  // of the reserved xmlns. Escaped columns also carry their real name in fieldname, which ID does
  // not need. Cyrillic text in values and fieldname is written as Windows-1251 byte numbers
  // instead, so Ц is 0426 in the name but 214 in a value.
  EXPECT_EQ(
      testkit::ReadFile(out_ / "ODD_NAMES[2].xml"),
      "<?xml version=\"1.0\" standalone=\"yes\"?>  <DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"ID\" fieldtype=\"i4\" required=\"true\"/>"
      "<FIELD attrname=\"A_x0020_B\" fieldname=\"A B\" fieldtype=\"string\" WIDTH=\"20\"/>"
      "<FIELD attrname=\"PRICE_x0024_\" fieldname=\"PRICE$\" fieldtype=\"fixed\" DECIMALS=\"2\" "
      "WIDTH=\"9\"/>"
      "<FIELD attrname=\"SAY_x0020__x0022_HI_x0022_\" fieldname=\"SAY &quot;HI&quot;\" "
      "fieldtype=\"string\" WIDTH=\"20\"/>"
      "<FIELD attrname=\"A_x003C_B\" fieldname=\"A&lt;B\" fieldtype=\"i4\"/>"
      "<FIELD attrname=\"R_x0026_D\" fieldname=\"R&amp;D\" fieldtype=\"string\" "
      "SUBTYPE=\"FixedChar\" WIDTH=\"3\"/>"
      "<FIELD attrname=\"_x0426__x0415__x041D__x0410_\" fieldname=\"&#214;&#197;&#205;&#192;\" "
      "fieldtype=\"fixed\" DECIMALS=\"2\" WIDTH=\"18\"/>"
      "<FIELD attrname=\"_x0031_ST\" fieldname=\"1ST\" fieldtype=\"date\"/>"
      "<FIELD attrname=\"NS_x003A_NAME\" fieldname=\"NS:NAME\" fieldtype=\"bin.hex\" "
      "SUBTYPE=\"Text\"/>"
      "<FIELD attrname=\"_x0078_mlns\" fieldname=\"xmlns\" fieldtype=\"string\" WIDTH=\"5\"/>"
      "</FIELDS><PARAMS/></METADATA><ROWDATA>"
      "<ROW ID=\"3\" A_x0020_B=\"&lt;&amp;&gt;&quot;&apos;\" PRICE_x0024_=\"-0.05\" "
      "SAY_x0020__x0022_HI_x0022_=\"?&#009;?&#127;\" A_x003C_B=\"-1\" R_x0026_D=\"&#214;?&#228;\" "
      "_x0426__x0415__x041D__x0410_=\"0\" _x0031_ST=\"19991231\" NS_x003A_NAME=\"&#193;??\"/>"
      "</ROWDATA></DATAPACKET>");

  // Each column that lost characters is named once in the log, with their number.
  const std::string text = log.Text();
  const std::string tail = " управляващи знака, които XML не допуска, са записани като \"?\"";
  // The number covers both pages: one character in row 1 and two in row 3. The tab and character
  // 127 in the same value can be written, so they do not count.
  EXPECT_NE(text.find("[TDM] Таблица ODD_NAMES, колона SAY \"HI\": 3" + tail), std::string::npos)
      << text;
  EXPECT_NE(text.find("[TDM] Таблица ODD_NAMES, колона R&D: 1" + tail), std::string::npos) << text;
  EXPECT_NE(text.find("[TDM] Таблица ODD_NAMES, колона NS:NAME: 2" + tail), std::string::npos)
      << text;
  // Three lines and no more: columns that lost nothing are not mentioned.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

// A column of a type the packet has no field for (ARRAY on this server) fails every form of
// the export before a file is written, and the error names the table and the column.
TEST_F(TableExportTest, AColumnThePacketCannotHoldFailsTheExportNamingTableAndColumn) {
  CreateChangeLog();
  Exec(
      "CREATE TABLE WITH_ARRAY (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(10), "
      "DIMS INTEGER[3])");
  // DIMS is left NULL. The export must still fail, as the column's type decides and not its
  // content.
  Exec("INSERT INTO WITH_ARRAY (ID, NAME) VALUES (1, 'x')");
  // Gives the two changed-rows forms a matching log entry for table ID 9, so they have a row to
  // export and cannot pass as an empty result.
  Exec("INSERT INTO REPL_ITEMS VALUES (40, 2, 9, 1)");
  const std::function<void(int64_t&)> exports[] = {
      [&](int64_t& n) { ExportTable(*dm_, "WITH_ARRAY", out_.Path(), 10, n); },
      [&](int64_t& n) {
        ExportChangedRowsInForm(*dm_, false, "WITH_ARRAY", 9, 1, 50, out_.Path(), 10, n);
      },
      [&](int64_t& n) {
        ExportChangedRowsInForm(*dm_, true, "WITH_ARRAY", 9, 1, 50, out_.Path(), 10, n);
      },
      [&](int64_t& n) { ExportRange(*dm_, "WITH_ARRAY", "ID", 1, 5, out_.Path(), 10, n); },
  };
  for (size_t i = 0; i < std::size(exports); ++i) {
    SCOPED_TRACE(i);
    int64_t count = -1;
    try {
      exports[i](count);
      ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(
          e.what(),
          "Column DIMS of table WITH_ARRAY has a type the data packet cannot hold (ARRAY)");
    }
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(FilesIn(out_.Path()).empty());
  }
}

}  // namespace
}  // namespace kevrin
