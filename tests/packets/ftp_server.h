#pragma once

// A real FTP server (pyftpdlib under Debian's python3) on a free loopback port, run for the
// life of the object, with one account whose home is a scratch folder.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_folder.h"

extern char** environ;

namespace kevrin::testkit {

class TFtpServer {
 public:
  // With `slow` the server takes at most 32 KiB a second on a data connection. The account's
  // home is `root` (ending in "/") when given, else a scratch folder of its own.
  TFtpServer(const std::string& user, const std::string& password, bool slow = false,
             const std::string& root = "")
      : root_path_(root.empty() ? root_.Path() : root) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(KEVRIN_SOURCE_DIR) + "/tests/packets/ftp_server.py";
    const char* argv[] = {
        "/usr/bin/python3", script.c_str(),          user.c_str(), password.c_str(),
        root_path_.c_str(), slow ? "slow" : nullptr, nullptr};
    const int rc =
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start the FTP server");
    }
    // The first line is the port; a server that fails to start closes the pipe.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
    if (port_ <= 0) {
      Stop();
      throw std::runtime_error("the FTP server did not start");
    }
  }
  ~TFtpServer() { Stop(); }
  TFtpServer(const TFtpServer&) = delete;
  TFtpServer& operator=(const TFtpServer&) = delete;

  int Port() const { return port_; }
  // The account's home folder, ending in "/".
  const std::string& Root() const { return root_path_; }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  TTempFolder root_;
  std::string root_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kevrin::testkit
