// The paged XML export against isql-fb: one table of 1,000,000 and one of 2,000,000 rows,
// exported with 100 rows per file, and the same rows fetched by isql-fb to /dev/null, in
// one run on one database. Prints rows per second of both, their ratio, and the ratio of
// the 2,000,000-row export time to the 1,000,000-row one (linear: 2).
//
//   build/kevrin_export_bench                 embedded engine for both
//   build/kevrin_export_bench --server        the server on 127.0.0.1 (KEVRIN_TEST_FB_PASSWORD)
//   build/kevrin_export_bench --rows=1000,2000 --per-file=100

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/data_module.h"
#include "database/table_export.h"
#include "platform/process.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// User plus system CPU seconds of this process (who = RUSAGE_SELF) or of its reaped
// children (RUSAGE_CHILDREN).
double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  // Whole seconds and microseconds are summed apart, so no carry is needed: 1 s + 2 s with 300000
  // µs + 900000 µs gives 3 + 1.2 = 4.2 s.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct TOptionsLine {
  std::vector<int64_t> rows{1000000, 2000000};
  int32_t per_file = 100;
  int repeat = 3;
  bool server = false;
};

// Arguments apply from left to right, so a later one overrides an earlier one of the same kind; an
// unknown one ends the program with code 2. The substr offsets are the prefix lengths, such as 9
// for "--repeat=".
TOptionsLine ParseArgs(int argc, char** argv) {
  TOptionsLine o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--server") {
      o.server = true;
    } else if (a.rfind("--repeat=", 0) == 0) {
      // At least one run is needed, or the results would keep their 1e300 starting times.
      o.repeat = std::max(1, std::stoi(a.substr(9)));
    } else if (a.rfind("--per-file=", 0) == 0) {
      o.per_file = std::stoi(a.substr(11));
    } else if (a.rfind("--rows=", 0) == 0) {
      // The given list replaces the default sizes instead of adding to them.
      o.rows.clear();
      std::string list = a.substr(7);
      size_t pos = 0;
      // For "1000,2000" the first piece ends at the comma at 4 and pos becomes 5; the second ends
      // at the list's size, 9, and pos becomes 10, which stops the loop.
      while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        o.rows.push_back(std::stoll(list.substr(pos, comma - pos)));
        pos = comma + 1;
      }
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

// The row count is the whole difference between the names, so the sizes of one run must differ: a
// repeated one would create an existing table.
std::string TableName(int64_t rows) {
  return "BENCH_SALE_" + std::to_string(rows);
}

// A sales-like table: keys, a Cyrillic name, amounts, a moment, a flag, a mostly empty note.
void FillTable(TDM& dm, int64_t rows) {
  const std::string table = TableName(rows);
  dm.ExecSQL("CREATE TABLE " + table +
             " (ID INTEGER NOT NULL PRIMARY KEY, ARTICLE_ID INTEGER NOT NULL, "
             "NAME VARCHAR(60), QTY NUMERIC(15,3), PRICE NUMERIC(15,2), SOLD_AT TIMESTAMP, "
             "IS_RETURN CHAR(1), NOTE VARCHAR(100))");
  // Firebird needs the new table committed before the block below can insert into it.
  dm.Commit();
  dm.StartTransaction();
  // One server-side loop spares a client call per row. Row 50, for example, gets ARTICLE_ID 395950
  // mod 50000 = 45950, a name ending in 50, the moment 08:00:50 and the flag 'T'. One row in ten
  // has a note, whose & and < must be escaped in XML.
  dm.ExecSQL("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(rows) +
             ") DO BEGIN INSERT INTO " + table +
             " VALUES (:I, MOD(:I * 7919, 50000), 'Аспирин 500 мг табл. №' || MOD(:I, 97), "
             ":I / 1000.0, MOD(:I, 10000) / 100.0, "
             "DATEADD(:I SECOND TO TIMESTAMP '2024-01-01 08:00:00'), "
             "IIF(MOD(:I, 50) = 0, 'T', 'F'), IIF(MOD(:I, 10) = 0, 'Отстъпка & <бонус>', NULL)); "
             "I = I + 1; END END");
  dm.Commit();
  // Leaves a transaction open, in which the next size's CREATE TABLE can run.
  dm.StartTransaction();
}

}  // namespace
}  // namespace kevrin

int main(int argc, char** argv) {
  using namespace kevrin;
  TOptionsLine options = ParseArgs(argc, argv);
  testkit::TTempFolder home(/*shared=*/true);
  const std::string db_path = home.Path() + testkit::kDatabaseFileName;
  testkit::CreateEmptyDatabase(db_path);
  ::chmod(db_path.c_str(), 0666);  // the server's own user opens it with --server
  TSettingsValues settings = testkit::EmbeddedSettings(home.Path());
  std::string isql_user = "SYSDBA";
  std::string isql_password;
  if (options.server) {
    std::optional<std::string> password = testkit::ServerPassword();
    if (!password) {
      std::fprintf(stderr, "--server needs KEVRIN_TEST_FB_PASSWORD\n");
      return 2;
    }
    settings.DataBaseHost = "127.0.0.1";
    settings.DataBasePassword = *password;
    isql_password = *password;
  }
  // isql-fb gets this string and TDM the settings it is built from, so both sides read the same
  // database.
  const std::string connection = DatabaseConnectionString(settings);
  std::printf("database %s (%s), %d rows per file\n", connection.c_str(),
              options.server ? "server on the loopback address" : "embedded engine",
              options.per_file);

  {
    // This connection closes with the block, before the first measurement; the tables are filled
    // once and then just read.
    TDM dm(settings);
    if (!dm.Connected()) {
      std::fprintf(stderr, "cannot connect: %s\n", dm.ConnectionError().value_or("").c_str());
      return 1;
    }
    for (int64_t rows : options.rows) {
      TClock::time_point t0 = TClock::now();
      FillTable(dm, rows);
      std::printf("filled %s in %.1f s\n", TableName(rows).c_str(), Seconds(TClock::now() - t0));
      std::fflush(stdout);
    }
  }

  // The 1e300 values lose to the first real time. Wall and CPU minima are kept separately, so they
  // may come from different runs; files and bytes are those of the last run.
  struct TResult {
    int64_t rows = 0;
    double export_s = 1e300, export_cpu = 1e300;  // best of the runs
    double isql_s = 1e300, isql_cpu = 1e300;
    int64_t files = 0;
    uintmax_t bytes = 0;
  };
  std::vector<TResult> results;
  for (int64_t rows : options.rows) {
    const std::string table = TableName(rows);
    TResult r;
    r.rows = rows;
    for (int run = 0; run < options.repeat; ++run) {
      {
        testkit::TTempFolder out;
        // Connecting happens before the clock starts, whereas the isql-fb time below includes
        // starting the process and connecting.
        TDM dm(settings);
        int64_t count = 0;
        // An embedded engine works inside this process and is counted here; with --server the
        // server's own CPU time appears in neither figure.
        double cpu0 = CpuSeconds(RUSAGE_SELF);
        TClock::time_point t0 = TClock::now();
        ExportTable(dm, table, out.Path(), options.per_file, count);
        r.export_s = std::min(r.export_s, Seconds(TClock::now() - t0));
        r.export_cpu = std::min(r.export_cpu, CpuSeconds(RUSAGE_SELF) - cpu0);
        // A partial export would look fast, so a wrong count ends the benchmark.
        if (count != rows) {
          std::fprintf(stderr, "exported %lld rows of %lld\n", static_cast<long long>(count),
                       static_cast<long long>(rows));
          return 1;
        }
        // Reset per run, or three runs would report three times the files and bytes.
        r.files = 0;
        r.bytes = 0;
        for (const auto& e : std::filesystem::directory_iterator(out.Path())) {
          ++r.files;
          r.bytes += e.file_size();
        }
      }
      {
        testkit::TTempFolder scratch;
        const std::string script = scratch / "select.sql";
        testkit::WriteFile(script, "SELECT * FROM " + table + ";\n");
        std::vector<std::string> args{"-q", "-ch", "WIN1251", "-user", isql_user};
        if (!isql_password.empty()) {
          args.push_back("-password");
          args.push_back(isql_password);
        }
        args.push_back("-i");
        args.push_back(script);
        args.push_back(connection);
        TChildProcess::TSpawnOptions spawn;
        // isql-fb still fetches and formats the rows, but no disk write of them is timed.
        spawn.output_file = "/dev/null";
        spawn.error_file = scratch / "isql.err";
        // RUSAGE_CHILDREN covers children already waited for, so the difference is read after Wait
        // has returned.
        double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
        TClock::time_point t0 = TClock::now();
        std::optional<int> code;
        {
          TChildProcess isql("/usr/bin/isql-fb", args, spawn);
          code = isql.Wait(std::chrono::minutes(30));
        }
        r.isql_s = std::min(r.isql_s, Seconds(TClock::now() - t0));
        r.isql_cpu = std::min(r.isql_cpu, CpuSeconds(RUSAGE_CHILDREN) - cpu0);
        std::string err = testkit::ReadFile(scratch / "isql.err");
        // Error text counts as failure even with exit code 0; a missing exit code is printed as
        // -1.
        if (!code || *code != 0 || !err.empty()) {
          std::fprintf(stderr, "isql-fb failed (%d): %s\n", code.value_or(-1), err.c_str());
          return 1;
        }
      }
    }
    results.push_back(r);
    // The row count cancels out of the rate: 4 s for the export against 2 s for isql-fb gives
    // 0.50, half its speed.
    std::printf(
        "%8lld rows: export %6.2f s wall %6.2f s cpu = %8.0f rows/s (%lld files, %.0f MB); "
        "isql-fb %6.2f s wall %6.2f s cpu = %8.0f rows/s; export/isql rate %.2f (cpu %.2f)\n",
        static_cast<long long>(rows), r.export_s, r.export_cpu, rows / r.export_s,
        static_cast<long long>(r.files), r.bytes / 1e6, r.isql_s, r.isql_cpu, rows / r.isql_s,
        r.isql_s / r.export_s, r.isql_cpu / r.export_cpu);
    std::fflush(stdout);
  }
  // Compares the first two sizes in the order given. The goal allows 10% over linear growth: 2.20
  // for 1,000,000 and 2,000,000 rows.
  if (results.size() >= 2) {
    const TResult& a = results[0];
    const TResult& b = results[1];
    std::printf("export time %lld rows / %lld rows: %.2f wall, %.2f cpu (goal: at most %.2f)\n",
                static_cast<long long>(b.rows), static_cast<long long>(a.rows),
                b.export_s / a.export_s, b.export_cpu / a.export_cpu,
                1.1 * static_cast<double>(b.rows) / static_cast<double>(a.rows));
  }
  // Sums of the best times weigh the larger tables more than an average of the rates would.
  double total_rows = 0, export_s = 0, isql_s = 0;
  for (const TResult& r : results) {
    total_rows += static_cast<double>(r.rows);
    export_s += r.export_s;
    isql_s += r.isql_s;
  }
  std::printf(
      "all sizes: export %.0f rows/s, isql-fb %.0f rows/s, ratio %.2f (goal: at least 0.5)\n",
      total_rows / export_s, total_rows / isql_s, isql_s / export_s);
  // The goals are just printed: missing one does not change the exit code.
  return 0;
}
