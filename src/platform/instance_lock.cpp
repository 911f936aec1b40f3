/*
 * Lets one process at a time hold a home folder, by an flock on the folder itself or, where that
 * fails, on the PID file. The PID is written only once the lock is held, and a process that is
 * refused reads it back to name the holder. The file's content is information only; the lock
 * decides.
 */
#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "base/errors.h"

namespace kevrin {
namespace {

// The PID the holder wrote, or "PID unknown".
std::string HolderText(const std::string& pid_file) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO.
  TUniqueFd fd(::open(pid_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return "PID unknown";
  char buffer[32] = {};
  ssize_t n = ::read(fd.Get(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return "PID unknown";
  std::string digits;
  for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i) digits += buffer[i];
  if (digits.empty()) return "PID unknown";
  return "PID " + digits;
}

}  // namespace

TInstanceLock::TInstanceLock(const std::string& folder, const std::string& pid_file)
    : lock_fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!lock_fd_.Valid()) {
    throw Exception("Cannot open the home folder " + folder + ": " + std::strerror(errno));
  }
  const auto refuse = [&] {
    throw Exception("Another kevrin-service process (" + HolderText(pid_file) + ") is running in " +
                    folder);
  };
  TUniqueFd fd;
  const auto open_pid_file = [&] {
    // There is no O_TRUNC because in the fallback the lock is not yet held, and the holder's PID
    // must survive for HolderText.
    fd.Reset(::open(pid_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
      throw Exception("Cannot write the lock file " + pid_file + ": " + std::strerror(errno));
    }
  };
  int result;
  while ((result = ::flock(lock_fd_.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    if (errno == EWOULDBLOCK) refuse();
    // A file system that cannot lock a folder (some network ones): the lock file itself
    // holds the lock then, as long as nobody removes it.
    const int folder_error = errno;
    open_pid_file();
    while ((result = ::flock(fd.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result != 0 && errno == EWOULDBLOCK) refuse();
    if (result != 0) {
      throw Exception("Cannot lock the home folder " + folder + ": " + std::strerror(folder_error));
    }
    lock_fd_ = std::move(fd);
    // The duplicate shares the lock's open file description, so closing fd later leaves the lock
    // in place through lock_fd_.
    fd.Reset(::dup(lock_fd_.Get()));
  } else {
    open_pid_file();
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  // Emptied first, since writing "123\n" over "45678\n" would leave "8\n" behind it.
  if (::ftruncate(fd.Get(), 0) != 0 ||
      ::pwrite(fd.Get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    throw Exception("Cannot write the lock file " + pid_file + ": " + std::strerror(errno));
  }
}

}  // namespace kevrin
