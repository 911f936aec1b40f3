/*
 * Builds the archiver's argument list and runs it as a child process that is polled until it exits
 * or is killed. ArchiverCall fixes the argument order that CommandLine relies on, and
 * RunArchiverProcess reports each ending through TArchiverOutcome.
 */
#include "archive/archiver.h"

#include "platform/process.h"

namespace kevrin {

std::string TArchiverCall::CommandLine() const {
  std::string line = "\"" + program + "\"";
  for (size_t i = 0; i < args.size(); ++i) {
    // Adding 2 to i avoids subtracting from an unsigned size, which would wrap for a list shorter
    // than two. The process is started from args, not from this line.
    const bool name = i + 2 >= args.size();  // the archive and the files
    line += name ? " \"" + args[i] + "\"" : " " + args[i];
  }
  return line;
}

std::string ArchiverProgram(const std::string& home_folder) {
  return home_folder + "rar";
}

TArchiverCall ArchiverCall(const std::string& home_folder, const std::string& archive_file,
                           const std::string& work_folder, bool delete_packed) {
  TArchiverCall call{ArchiverProgram(home_folder),
                     {"a", "-m5", "-ep", archive_file, work_folder + "*.xml"}};
  // The switch goes in at index 1, behind the command "a", so the two names stay last.
  if (delete_packed) call.args.insert(call.args.begin() + 1, "-df");
  return call;
}

TArchiverOutcome RunArchiverProcess(const TArchiverCall& call,
                                    const std::function<bool()>& terminate_requested,
                                    std::chrono::milliseconds step) {
  TArchiverOutcome outcome;
  // The optional lets the constructor run inside the try block while the child outlives it for the
  // wait loop.
  std::optional<TChildProcess> child;
  try {
    TChildProcess::TSpawnOptions options;
    options.end_with_parent = true;
    child.emplace(call.program, call.args, options);
  } catch (const std::exception& e) {
    outcome.start_error = e.what();
    return outcome;
  }
  outcome.started = true;
  for (;;) {
    // An empty result means the child is still running. An exit within the step therefore wins
    // over a terminate request made during it.
    outcome.exit_code = child->Wait(step);
    if (outcome.exit_code) return outcome;
    if (terminate_requested && terminate_requested()) {
      child->Kill();
      child->Wait(std::chrono::seconds(10));
      outcome.exit_code.reset();
      outcome.killed = true;
      return outcome;
    }
  }
}

}  // namespace kevrin
