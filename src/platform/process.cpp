#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/errors.h"

extern char** environ;

namespace kevrin {
namespace {

// Owns the spawn attributes and file actions.
struct TSpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  TSpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

// In the forked child: puts `path` opened with `flags` at descriptor `target`. Only calls
// that are safe between fork and exec in a process with threads.
bool OpenAt(int target, const char* path, int flags) {
  const int fd = ::open(path, flags, 0600);
  if (fd < 0) return false;
  if (fd == target) return true;
  const bool done = ::dup2(fd, target) == target;
  ::close(fd);
  return done;
}

// Starts the child with fork and exec, so that it can be tied to the starting thread's life
// (PR_SET_PDEATHSIG, which posix_spawn cannot set). Returns the child's process number;
// throws with the system's error text when the program cannot be started.
pid_t ForkTiedChild(const std::string& program, const std::vector<char*>& argv,
                    const TChildProcess::TSpawnOptions& options) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw Exception("Cannot start " + program + ": " + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const char* out_file = options.output_file.empty() ? nullptr : options.output_file.c_str();
  const char* err_file = options.error_file.empty() ? nullptr : options.error_file.c_str();
  const char* folder = options.working_folder.empty() ? nullptr : options.working_folder.c_str();
  const bool inherit = options.inherit_output;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw Exception("Cannot start " + program + ": " + std::strerror(error));
  }
  if (pid == 0) {
    int error = 0;
    // The parent may have died before the signal was armed: then nobody waits.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    const int append = O_WRONLY | O_CREAT | O_APPEND;
    bool ready = OpenAt(STDIN_FILENO, "/dev/null", O_RDONLY);
    if (out_file != nullptr) {
      ready = ready && OpenAt(STDOUT_FILENO, out_file, append);
      ready = ready && (err_file != nullptr ? OpenAt(STDERR_FILENO, err_file, append)
                                            : ::dup2(STDOUT_FILENO, STDERR_FILENO) >= 0);
    } else if (!inherit) {
      ready = ready && OpenAt(STDOUT_FILENO, "/dev/null", O_WRONLY) &&
              OpenAt(STDERR_FILENO, "/dev/null", O_WRONLY);
    }
    if (ready && folder != nullptr) ready = ::chdir(folder) == 0;
    // Nothing else of this process reaches the program (the report pipe closes on exec).
    if (ready) ready = ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
    if (ready) ::execve(argv[0], argv.data(), environ);
    error = errno;
    [[maybe_unused]] const ssize_t sent = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw Exception("Cannot start " + program + ": " + std::strerror(error));
  }
  return pid;
}

}  // namespace

TChildProcess::TChildProcess(const std::string& program, const std::vector<std::string>& args)
    : TChildProcess(program, args, TSpawnOptions{}) {}

TChildProcess::TChildProcess(const std::string& program, const std::vector<std::string>& args,
                             const TSpawnOptions& options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (options.end_with_parent) {
    pid_ = ForkTiedChild(program, argv, options);
    return;
  }

  TSpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.output_file.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, options.output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (options.error_file.empty()) {
      posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, options.error_file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
  } else if (!options.inherit_output) {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process reaches the child: a descriptor left open without
  // close-on-exec (the database engine's files, for one) would keep its locks alive in
  // the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (!options.working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_folder.c_str());
  }
  // The child starts with default signal handling and nothing blocked, whatever this
  // process has blocked for its own signal thread.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int error =
      posix_spawn(&pid_, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) {
    pid_ = -1;
    throw Exception("Cannot start " + program + ": " + std::strerror(error));
  }
}

TChildProcess::~TChildProcess() {
  if (pid_ > 0 && !exit_code_) {
    Kill();
    Wait(std::chrono::seconds(10));
  }
}

std::optional<int> TChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      if (WIFEXITED(status)) {
        exit_code_ = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        exit_code_ = 128 + WTERMSIG(status);
      } else {
        continue;
      }
      return exit_code_;
    }
    if (done < 0 && errno != EINTR) {
      exit_code_ = -1;  // not our child any more; nothing left to wait for
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TChildProcess::Kill() {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, SIGKILL);
}

std::string CurrentExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) throw Exception(std::string("Cannot find the executable: ") + std::strerror(errno));
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace kevrin
