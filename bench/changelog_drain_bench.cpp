// Load: a change log of 1,000,000 entries drained by one archive run, with the process's
// resident memory before and during the run. A fresh pharmacy database (embedded engine) gets
// the change-capture objects and its first packet; then updates, inserts and deletes of real
// rows of four replicated tables, made on the server side by a few EXECUTE BLOCKs, fill the
// change log through the capture triggers; one run of the archive generator exports the
// packet, packs it with the stand-in archiver (tests/archive/rar), deletes the exported
// entries and advances the counter. The program then unpacks the archive and checks that it
// holds every entry once and every changed row that still exists once, and that the change
// log is empty; it ends with 1 when anything is missing.
//
// A timed program, run by hand:  build/kevrin_changelog_bench [rows [rows per file]]

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/archive_files.h"
#include "archive/archive_generator.h"
#include "bench_support.h"
#include "database/data_module.h"
#include "database/replication_installer.h"
#include "runtime/file_helpers.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

namespace {

using namespace kevrin;
using bench::StatusKb;
using TClock = std::chrono::steady_clock;

// The replicated tables the changes touch; each gets `keys` rows with IDs 1..keys.
constexpr std::array<const char*, 4> kTables = {"PATIENT", "CASH_OPERATION", "SALE", "DELIVERY"};

// Starts a new peak: VmHWM becomes the present RSS. False where the kernel does not allow it.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double Seconds(TClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::unique_ptr<TDM> Open(const testkit::TTestDatabase& db) {
  auto dm = std::make_unique<TDM>(db.Settings());
  if (!dm->Connected()) throw std::runtime_error(dm->ConnectionError().value_or("no connection"));
  return dm;
}

long long Value(const testkit::TTestDatabase& db, const std::string& sql) {
  auto dm = Open(db);
  return dm->QueryValues(sql)[0].AsInt64();
}

// One row of `table` with ID `id_sql` (a PSQL expression), as its insert statement.
std::string InsertRow(const std::string& table, const std::string& id_sql) {
  if (table == "PATIENT") {
    return "INSERT INTO PATIENT (ID, NAME, BIRTH, IS_ACTIVE) VALUES (" + id_sql +
           ", 'Пациент ' || " + id_sql + ", DATEADD(MOD(" + id_sql +
           ", 20000) DAY TO DATE '1950-01-01'), 'T');";
  }
  if (table == "CASH_OPERATION") {
    return "INSERT INTO CASH_OPERATION (ID, OP_DATE, AMOUNT, NOTE) VALUES (" + id_sql +
           ", DATEADD(" + id_sql + " SECOND TO TIMESTAMP '2026-01-01 08:00:00'), MOD(" + id_sql +
           ", 10000) / 100.0, 'Каса № ' || MOD(" + id_sql + ", 7));";
  }
  if (table == "SALE") {
    return "INSERT INTO SALE (ID, SALE_TYPE_ID, SALE_DATE) VALUES (" + id_sql + ", MOD(" + id_sql +
           ", 3) + 1, DATEADD(" + id_sql + " SECOND TO TIMESTAMP '2026-01-01 08:00:00'));";
  }
  return "INSERT INTO DELIVERY (ID, SUPPLIER_ID, DELIVERY_DATE) VALUES (" + id_sql + ", MOD(" +
         id_sql + ", 50) + 1, DATEADD(MOD(" + id_sql + ", 365) DAY TO DATE '2026-01-01'));";
}

// An update of the row with ID `id_sql` that changes a column by the counter I.
std::string UpdateRow(const std::string& table, const std::string& id_sql) {
  if (table == "PATIENT")
    return "UPDATE PATIENT SET NAME = 'Пациент ' || :I WHERE ID = " + id_sql + ";";
  if (table == "CASH_OPERATION") {
    return "UPDATE CASH_OPERATION SET AMOUNT = MOD(:I, 10000) / 100.0 WHERE ID = " + id_sql + ";";
  }
  if (table == "SALE")
    return "UPDATE SALE SET SALE_TYPE_ID = MOD(:I, 3) + 1 WHERE ID = " + id_sql + ";";
  return "UPDATE DELIVERY SET SUPPLIER_ID = MOD(:I, 50) + 1 WHERE ID = " + id_sql + ";";
}

// Runs `body` for I = low .. high - 1 in one EXECUTE BLOCK and commits.
void Loop(TDM& dm, long long low, long long high, const std::string& body) {
  dm.StartTransaction();
  dm.ExecSQL("EXECUTE BLOCK AS DECLARE I INTEGER = " + std::to_string(low) +
             "; DECLARE K INTEGER; BEGIN WHILE (I < " + std::to_string(high) + ") DO BEGIN " +
             body + " I = I + 1; END END");
  dm.Commit();
}

// `body` picks the table by MOD(I, 4) and runs `statement` of that table with the key K.
std::string PerTable(std::string (*statement)(const std::string&, const std::string&)) {
  std::string body;
  for (size_t t = 0; t < kTables.size(); ++t) {
    body += std::string(t == 0 ? "" : "ELSE ") + "IF (MOD(I, 4) = " + std::to_string(t) +
            ") THEN " + statement(kTables[t], ":K") + " ";
  }
  return body;
}

struct TChanges {
  long long keys = 0;     // seeded rows per table
  long long updates = 0;  // change-log entries of each kind
  long long inserts = 0;
  long long deletes = 0;
};

// Seeds `keys` rows per table; the change capture is not installed yet, so this logs nothing.
void Seed(TDM& dm, long long keys) {
  for (const char* table : kTables) Loop(dm, 1, keys + 1, InsertRow(table, ":I"));
}

// Fills the change log with exactly updates + inserts + deletes entries through the capture
// triggers, committing every `chunk` entries: updates cycle over the tables and their rows
// (each row changed about ten times), then new rows, then deletes of seeded rows.
void FillChangeLog(TDM& dm, const TChanges& c, long long chunk) {
  const std::string update =
      "K = MOD(I / 4, " + std::to_string(c.keys) + ") + 1; " + PerTable(UpdateRow);
  for (long long low = 0; low < c.updates; low += chunk) {
    Loop(dm, low, std::min(c.updates, low + chunk), update);
  }
  const std::string insert =
      "K = " + std::to_string(c.keys) + " + 1 + I / 4; " + PerTable(InsertRow);
  Loop(dm, 0, c.inserts, insert);
  // Every deleted row was updated before: its entries travel, its row does not.
  std::string remove = "K = 1 + I / 4; ";
  for (size_t t = 0; t < kTables.size(); ++t) {
    remove += std::string(t == 0 ? "" : "ELSE ") + "IF (MOD(I, 4) = " + std::to_string(t) +
              ") THEN DELETE FROM " + kTables[t] + " WHERE ID = :K; ";
  }
  Loop(dm, 0, c.deletes, remove);
}

// One archive run; each log line with the moment it came.
struct TLogLine {
  TClock::time_point at;
  std::string text;
};

// The phases of the drain run, entered at the run's named points.
constexpr std::array<const char*, 5> kPhases = {"export", "archiver", "delete and counter",
                                                "renames and commit", "disconnect"};

int PhaseOf(std::string_view point) {
  if (point == "archiver") return 1;
  if (point == "delete") return 2;
  if (point == "prev") return 3;
  return -1;
}

// Samples the resident memory every 20 ms and keeps the highest per phase.
class TRssSampler {
 public:
  TRssSampler() : thread_([this] { Sample(); }) {}
  ~TRssSampler() {
    stop_ = true;
    thread_.join();
  }
  TRssSampler(const TRssSampler&) = delete;
  TRssSampler& operator=(const TRssSampler&) = delete;

  void Enter(int phase, TClock::time_point at) {
    std::lock_guard lock(mutex_);
    phase_ = phase;
    started_[static_cast<size_t>(phase)] = at;
  }
  long Highest(int phase) {
    std::lock_guard lock(mutex_);
    return highest_[static_cast<size_t>(phase)];
  }
  std::optional<TClock::time_point> Started(int phase) {
    std::lock_guard lock(mutex_);
    return started_[static_cast<size_t>(phase)];
  }
  // A log line came: from now on samples count for it too.
  void NextLine() {
    std::lock_guard lock(mutex_);
    line_highest_.push_back(0);
  }
  // The highest RSS sampled from each log line to the next.
  std::vector<long> LineHighest() {
    std::lock_guard lock(mutex_);
    return line_highest_;
  }

 private:
  void Sample() {
    while (!stop_) {
      const long rss = StatusKb(::getpid(), "VmRSS");
      {
        std::lock_guard lock(mutex_);
        long& highest = highest_[static_cast<size_t>(phase_)];
        highest = std::max(highest, rss);
        if (!line_highest_.empty()) line_highest_.back() = std::max(line_highest_.back(), rss);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::mutex mutex_;
  int phase_ = 0;
  std::array<long, kPhases.size()> highest_{};
  std::array<std::optional<TClock::time_point>, kPhases.size()> started_{};
  std::vector<long> line_highest_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<TLogLine> RunArchive(const testkit::TTestDatabase& db, const std::string& home,
                                 const std::string& archives, int32_t rows_per_file,
                                 TRssSampler* sampler = nullptr) {
  std::vector<TLogLine> lines;
  TArchiveRunHost host;
  host.home_folder = home;
  host.rar_files_dir = archives;
  host.open_data_module = [&db] { return Open(db); };
  host.log = [&](const std::string& line) {
    lines.push_back({TClock::now(), line});
    if (sampler != nullptr) sampler->NextLine();
    if (sampler != nullptr && line == "Процесът приключи!") sampler->Enter(4, TClock::now());
  };
  host.terminate_requested = [] { return false; };
  host.fault_point = [sampler](std::string_view point) {
    const int phase = PhaseOf(point);
    if (sampler != nullptr && phase >= 0) sampler->Enter(phase, TClock::now());
  };
  TArchiveGenerator run(host);
  run.RowsPerFile = rows_per_file;
  run.Execute();
  return lines;
}

// The moment of the first line that begins with `prefix`.
std::optional<TClock::time_point> LineAt(const std::vector<TLogLine>& lines,
                                         const std::string& prefix) {
  for (const TLogLine& line : lines) {
    if (line.text.rfind(prefix, 0) == 0) return line.at;
  }
  return std::nullopt;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  return 1;
}

int Main(int argc, char** argv) {
  const long long rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int32_t rows_per_file = argc > 2 ? std::atoi(argv[2]) : 100;
  if (rows < 8 || rows > 2000000000 || rows_per_file < 1) {
    std::fprintf(stderr, "usage: %s [rows (8 or more) [rows per file]]\n", argv[0]);
    return 2;
  }
  TChanges changes;
  changes.keys = std::max(1LL, rows / 40);
  changes.inserts = rows / 100;
  changes.deletes = std::min(rows / 100, changes.keys * 4);
  changes.updates = rows - changes.inserts - changes.deletes;

  testkit::TTestDatabase db;
  testkit::TTempFolder home;
  const std::string archives = home.Path() + "Archives/";
  testkit::InstallStandInArchiver(home.Path());
  ForceDirectories(archives);

  const auto setup_start = TClock::now();
  {
    auto dm = Open(db);
    Seed(*dm, changes.keys);
    if (!InstallReplication(*dm, dm->ConnectionString())) return Fail("installing the capture");
  }
  // Packet 1: every row of every replicated table; it deletes nothing from the empty log.
  for (const TLogLine& line : RunArchive(db, home.Path(), archives, rows_per_file)) {
    if (line.text.rfind("Грешка", 0) == 0) return Fail("packet 1: " + line.text);
  }
  if (Value(db, "SELECT CURRENT_RECORD_ID FROM REPL_DATA") != 1) return Fail("packet 1 not made");
  const auto fill_start = TClock::now();
  {
    auto dm = Open(db);
    FillChangeLog(*dm, changes, 100000);
  }
  const auto fill_end = TClock::now();

  // What the packet must hold: every entry, and every changed row that still exists.
  const long long logged = Value(db, "SELECT COUNT(*) FROM REPL_ITEMS");
  const long long low = Value(db, "SELECT MIN(ID) FROM REPL_ITEMS");
  const long long high = Value(db, "SELECT MAX(ID) FROM REPL_ITEMS");
  if (logged != rows || high - low + 1 != rows) {
    return Fail("the change log holds " + std::to_string(logged) + " entries, not " +
                std::to_string(rows));
  }
  std::map<std::string, long long> changed;
  for (const char* table : kTables) {
    changed[table] = Value(db, std::string("SELECT COUNT(*) FROM ") + table +
                                   " T WHERE EXISTS (SELECT 1 FROM REPL_ITEMS RI "
                                   "JOIN REPL_TABLES RT ON RT.ID = RI.TABLE_ID "
                                   "WHERE RT.TABLE_NAME = '" +
                                   table + "' AND RI.KEY_VALUE = T.ID)");
  }
  std::printf(
      "set-up: %lld rows in each of %zu tables, packet 1, then %lld updates, %lld inserts and "
      "%lld deletes logged in %.1f s (set-up %.1f s in all)\n",
      changes.keys, kTables.size(), changes.updates, changes.inserts, changes.deletes,
      Seconds(fill_end - fill_start), Seconds(fill_end - setup_start));

  // The run, with the peak of its own.
  const long rss_before = StatusKb(::getpid(), "VmRSS");
  const long peak_before = StatusKb(::getpid(), "VmHWM");
  const bool peak_reset = ResetPeak();
  std::vector<TLogLine> lines;
  std::array<long, kPhases.size()> phase_rss{};
  std::vector<long> line_rss;
  std::array<std::optional<TClock::time_point>, kPhases.size() + 1> phase_at{};
  const auto start = TClock::now();
  {
    TRssSampler sampler;
    sampler.Enter(0, start);
    lines = RunArchive(db, home.Path(), archives, rows_per_file, &sampler);
    phase_at.back() = TClock::now();
    line_rss = sampler.LineHighest();
    for (size_t p = 0; p < kPhases.size(); ++p) {
      phase_rss[p] = sampler.Highest(static_cast<int>(p));
      phase_at[p] = sampler.Started(static_cast<int>(p));
    }
  }
  const auto end = *phase_at.back();
  const long peak_run = StatusKb(::getpid(), "VmHWM");
  const long rss_after = StatusKb(::getpid(), "VmRSS");

  const double seconds = Seconds(end - start);
  const bool done = LineAt(lines, "Процесът приключи!").has_value();
  // Each line with the highest RSS sampled until the next one.
  for (size_t i = 0; i < lines.size(); ++i) {
    const long rss = i < line_rss.size() ? line_rss[i] : 0;
    const std::string sampled = rss > 0 ? std::to_string(rss) + " kB" : "";
    std::printf("  %8.1f s  %10s  %s\n", Seconds(lines[i].at - start), sampled.c_str(),
                lines[i].text.c_str());
  }
  const std::string archive = archives + "xml2.rar";
  const long long archive_bytes = std::filesystem::exists(archive)
                                      ? static_cast<long long>(std::filesystem::file_size(archive))
                                      : -1;
  std::printf(
      "%lld change-log entries drained by one archive run in %.1f s (%.0f entries/s), %d rows "
      "per file\n",
      rows, seconds, rows / seconds, rows_per_file);
  for (size_t p = 0; p < kPhases.size(); ++p) {
    if (!phase_at[p]) continue;
    size_t next = p + 1;
    while (!phase_at[next]) ++next;
    std::printf("  %-20s %7.1f s, highest RSS sampled %ld kB\n", kPhases[p],
                Seconds(*phase_at[next] - *phase_at[p]), phase_rss[p]);
  }
  std::printf("archive xml2.rar: %lld bytes (%.1f MB)\n", archive_bytes, archive_bytes / 1e6);
  std::printf(
      "RSS before the run %ld kB (peak so far %ld kB); peak during the run %ld kB%s; RSS after "
      "%ld kB\n",
      rss_before, peak_before, peak_run,
      peak_reset ? "" : " (could not restart the peak: this is the peak of the whole program)",
      rss_after);

  // Nothing lost: the log is empty, the counter advanced, the archive holds it all.
  if (!done) return Fail("the run did not end with its last line");
  const long long left = Value(db, "SELECT COUNT(*) FROM REPL_ITEMS");
  const long long counter = Value(db, "SELECT CURRENT_RECORD_ID FROM REPL_DATA");
  std::printf("afterwards: %lld entries in REPL_ITEMS, packet counter %lld\n", left, counter);
  if (left != 0) return Fail("the change log still holds " + std::to_string(left) + " entries");
  if (counter != 2) return Fail("the packet counter is " + std::to_string(counter));
  if (archive_bytes < 0) return Fail("no archive xml2.rar");
  if (std::filesystem::exists(home.Path() + "xml2")) return Fail("the work folder xml2 is left");

  testkit::TTempFolder unpacked;
  const testkit::TProgramRun tar = testkit::RunProgram(
      "/usr/bin/tar", {"-xf", archive, "-C", unpacked.Path()}, std::chrono::seconds(600));
  if (tar.exit_code != 0) return Fail("tar: " + tar.err);
  std::vector<bool> seen(static_cast<size_t>(rows), false);
  long long entries = 0;
  std::map<std::string, long long> rows_of;
  long long files = 0;
  for (const auto& e : std::filesystem::directory_iterator(unpacked.Path())) {
    ++files;
    const std::string name = e.path().filename().string();
    const std::string table = name.substr(0, name.find('['));
    const std::string xml = testkit::ReadFile(e.path().string());
    if (table != "REPL_ITEMS") {
      rows_of[table] += static_cast<long long>(testkit::RowCount(xml));
      continue;
    }
    for (long long id : testkit::RowIds(xml)) {
      if (id < low || id > high || seen[static_cast<size_t>(id - low)]) {
        return Fail("change-log entry " + std::to_string(id) + " out of range or twice");
      }
      seen[static_cast<size_t>(id - low)] = true;
      ++entries;
    }
  }
  std::printf("archive: %lld files, %lld change-log entries", files, entries);
  for (const auto& [table, count] : rows_of) std::printf(", %s %lld rows", table.c_str(), count);
  std::printf("\n");
  if (entries != rows) return Fail("the archive holds " + std::to_string(entries) + " entries");
  for (const char* table : kTables) {
    if (rows_of[table] != changed[table]) {
      return Fail(std::string(table) + ": " + std::to_string(rows_of[table]) +
                  " rows in the archive, " + std::to_string(changed[table]) + " changed");
    }
  }
  std::printf("complete: every entry and every changed row once\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int code = 0;
  try {
    code = Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FAILED: %s\n", e.what());
    code = 1;
  }
  return code;
}
