#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kevrin {

// A child process started without a shell: the arguments reach the program exactly as
// given. Its standard input and output are /dev/null unless asked otherwise; no other
// descriptor of this process is inherited. Destroying a child that still runs kills it and
// reaps it.
class TChildProcess {
 public:
  struct TSpawnOptions {
    std::string working_folder;   // empty: the caller's
    bool inherit_output = false;  // keep the caller's stdout and stderr
    std::string output_file;      // when set: stdout (and stderr) go to this file (appended)
    std::string error_file;       // when set with output_file: stderr goes here instead
    // The child gets SIGKILL when the thread that started it ends, and so when this process
    // dies, killed or not: a helper such as the archiver never outlives the service. The
    // starting thread must wait for the child, as it would for a call.
    bool end_with_parent = false;
  };

  // Starts `program` (a path; no PATH search) with `args` (argv[1]...). Throws
  // kevrin::Exception with the system's error text when it cannot be started.
  TChildProcess(const std::string& program, const std::vector<std::string>& args);
  TChildProcess(const std::string& program, const std::vector<std::string>& args,
                const TSpawnOptions& options);
  ~TChildProcess();

  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits at most `timeout` for the child to end. Returns its exit code (128 + signal
  // number when a signal ended it), or nothing when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Sends SIGKILL (no effect once the child has ended and been reaped).
  void Kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// The full path of the running executable.
std::string CurrentExecutablePath();

}  // namespace kevrin
