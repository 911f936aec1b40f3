#pragma once

// build/central-sim with its data port, run for the life of the object; the files it
// receives land in a scratch folder and every request is recorded as one JSON line.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/loopback_server.h"
#include "support/temp_folder.h"

extern char** environ;

namespace kevrin::testkit {

class TCentralSim {
 public:
  // Starts the simulator with `script` and waits until both its ports listen (it prints
  // its line then). Ports that turn out to be taken meanwhile are replaced by others.
  explicit TCentralSim(const std::string& script) {
    ::mkdir((dir_ / "files").c_str(), 0755);
    WriteFile(dir_ / "script.txt", script);
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = UnusedPort();
      data_port_ = UnusedPort();
      if (data_port_ != port_) Spawn();
    }
  }
  ~TCentralSim() { Stop(); }
  TCentralSim(const TCentralSim&) = delete;
  TCentralSim& operator=(const TCentralSim&) = delete;

  bool Started() const { return pid_ > 0; }
  int DataPort() const { return data_port_; }
  // Where the received files are kept, ending in "/".
  std::string Files() const { return dir_ / "files/"; }

  // The record lines written so far.
  std::vector<std::string> Records() const {
    std::ifstream in(dir_ / "record.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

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
  void Spawn() {
    const std::string path = std::string(KEVRIN_BINARY_DIR) + "/central-sim";
    const std::vector<std::string> args = {path,
                                           "--port",
                                           std::to_string(port_),
                                           "--script",
                                           dir_ / "script.txt",
                                           "--record",
                                           dir_ / "record.jsonl",
                                           "--seconds",
                                           "120",
                                           "--data-port",
                                           std::to_string(data_port_),
                                           "--files",
                                           dir_ / "files"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) pid_ = -1;
    // "central-sim listening on ..." comes once both ports listen; a simulator that cannot
    // listen ends without it.
    std::string line;
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (pid_ > 0 && line.rfind("central-sim listening", 0) != 0) Stop();
  }

  TTempFolder dir_;
  int port_ = 0;
  int data_port_ = 0;
  pid_t pid_ = -1;
};

// The integer after "\"NAME\":" in a record line, or `missing` when it is not there.
inline long long RecordNumber(const std::string& line, const std::string& name,
                              long long missing = -999999) {
  const std::string key = "\"" + name + "\":";
  const size_t at = line.find(key);
  if (at == std::string::npos) return missing;
  return std::stoll(line.substr(at + key.size()));
}

}  // namespace kevrin::testkit
