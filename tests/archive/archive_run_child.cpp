// Test program: one archive run in a process of its own, for the drills that kill it.
//
//   archive_run_child DB_FOLDER HOME ARCHIVES ROWS_PER_FILE POINT MODE ENGINE
//
// Runs one archive run on the database in DB_FOLDER with the work folders
// and the archiver "rar" in HOME and the archives in ARCHIVES. The process makes a process
// group of its own, so that the archiver it starts is in that group too. When the run
// reaches POINT (a named point of the run, e.g. "export PATIENT", "delete", "leftover 2"):
//   MODE "hold": prints "at POINT" and waits there until it is killed;
//   MODE "pack": makes the next archiver call a slow one (rar.delay), forgets the last
//                archiver's process number (rar.pid), prints "at POINT" and goes on, so
//                that the process can be killed while that archiver runs;
//   MODE "half": the same, but the archiver stops once the first file is in the archive
//                (rar.midway; it makes rar.midway.reached then).
// ENGINE "embedded" opens the database file in this process; "server" reaches it through
// the database server on 127.0.0.1 as SYSDBA with the password in KEVRIN_TEST_FB_PASSWORD.
// A run that never reaches POINT ends normally and prints "done".
// Exit codes: 0 the run ended, 2 a bad command line.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "archive/archive_generator.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

namespace {

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads it at once
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: archive_run_child DB_FOLDER HOME ARCHIVES ROWS_PER_FILE POINT MODE "
                 "ENGINE\n";
    return 2;
  }
  const std::string db_folder = argv[1];
  const std::string home = argv[2];
  const std::string archives = argv[3];
  const int rows_per_file = std::atoi(argv[4]);
  const std::string stop_point = argv[5];
  const std::string mode = argv[6];
  const std::string engine = argv[7];
  if (rows_per_file <= 0 || (mode != "hold" && mode != "pack" && mode != "half") ||
      (engine != "embedded" && engine != "server")) {
    std::cerr << "bad rows per file, mode or engine\n";
    return 2;
  }
  kevrin::TSettingsValues settings = kevrin::testkit::EmbeddedSettings(db_folder);
  if (engine == "server") {
    settings.DataBaseHost = "127.0.0.1";
    settings.DataBasePassword = kevrin::testkit::ServerPassword().value_or("");
  }
  ::setpgid(0, 0);

  {
    kevrin::TArchiveRunHost host;
    host.home_folder = home;
    host.rar_files_dir = archives;
    host.open_data_module = [&] { return std::make_unique<kevrin::TDM>(settings); };
    host.log = [](const std::string& line) { Say("log " + line); };
    host.terminate_requested = [] { return false; };
    host.fault_point = [&](std::string_view point) {
      if (point != stop_point) return;
      if (mode == "pack" || mode == "half") {
        std::remove((home + "rar.pid").c_str());
        std::remove((home + "rar.midway.reached").c_str());
        kevrin::testkit::WriteFile(home + (mode == "pack" ? "rar.delay" : "rar.midway"), "60");
        Say("at " + std::string(point));
        return;
      }
      Say("at " + std::string(point));
      for (;;) ::pause();
    };
    kevrin::TArchiveGenerator run(host);
    run.RowsPerFile = rows_per_file;
    run.Execute();
  }
  Say("done");
  return 0;
}
