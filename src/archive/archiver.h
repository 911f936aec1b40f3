#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kevrin {

// The external archiver "rar" in the home folder: one call packs the *.xml files of a work
// folder into an archive under their bare names (-ep), with the highest compression (-m5),
// and, when asked (-df), deletes the files it has archived.
struct TArchiverCall {
  std::string program;            // home folder + "rar"
  std::vector<std::string> args;  // a [-df] -m5 -ep <archive> <work folder>*.xml

  // The call as one line for people: the program and the two names in double quotes.
  std::string CommandLine() const;
};

// The archiver's program: `home_folder` (ending in "/") followed by "rar".
std::string ArchiverProgram(const std::string& home_folder);

// The call that packs the *.xml files of `work_folder` (ending in "/") into `archive_file`.
TArchiverCall ArchiverCall(const std::string& home_folder, const std::string& archive_file,
                           const std::string& work_folder, bool delete_packed = true);

// How a call ended.
struct TArchiverOutcome {
  bool started = false;
  std::string start_error;       // why it could not be started
  std::optional<int> exit_code;  // when it ended by itself (128 + signal when a signal ended it)
  bool killed = false;           // killed on a terminate request
};

// Starts the archiver (no shell, no inherited descriptors but /dev/null, killed when the
// calling thread or this process ends) and waits for it in
// steps of `step`; after each step that ends with the archiver still running it asks
// `terminate_requested`, and when that answers true kills the archiver and stops waiting.
TArchiverOutcome RunArchiverProcess(const TArchiverCall& call,
                                    const std::function<bool()>& terminate_requested,
                                    std::chrono::milliseconds step = std::chrono::seconds(1));

}  // namespace kevrin
