#pragma once
// Runs a program to its end for a test and collects what it printed.

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_folder.h"

namespace kevrin::testkit {

struct TProgramRun {
  int exit_code = -1;  // -1 when the program did not end within the limit
  std::string out;
  std::string err;
};

// Runs `program` with `args` (no shell) to its end, at most `limit`, in `working_folder`
// when one is given.
inline TProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::seconds limit = std::chrono::seconds(60),
                              const std::string& working_folder = "") {
  TTempFolder scratch;
  TChildProcess::TSpawnOptions options;
  options.output_file = scratch.Path() + "out.txt";
  options.error_file = scratch.Path() + "err.txt";
  options.working_folder = working_folder;
  TProgramRun run;
  {
    TChildProcess child(program, args, options);
    run.exit_code = child.Wait(limit).value_or(-1);
  }
  run.out = ReadFile(scratch.Path() + "out.txt");
  run.err = ReadFile(scratch.Path() + "err.txt");
  return run;
}

// What Debian's python3 prints, on stdout then stderr, running `script` with `file` as
// sys.argv[1] ("/usr/bin/python3 -c SCRIPT FILE", no shell: the script needs no quoting).
inline std::string PythonOutput(const std::string& script, const std::string& file) {
  const TProgramRun run = RunProgram("/usr/bin/python3", {"-c", script, file});
  return run.out + run.err;
}

// A "CONTROL status" listing with only its state lines (the indented detail lines of each
// service left out).
inline std::string StateLines(const std::string& status) {
  std::istringstream in(status);
  std::string result;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("  ")) result += line + "\n";
  }
  return result;
}

}  // namespace kevrin::testkit
