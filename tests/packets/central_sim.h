#pragma once

// build/central-sim with its data port, run for the life of the object; the files it
// receives land in a scratch folder and every request is recorded as one JSON line.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/exchange.h"
#include "protocol/loopback_server.h"
#include "support/temp_folder.h"

extern char** environ;

namespace kevrin::testkit {

class TCentralSim {
 public:
  // Starts the simulator with `script` and waits (bounded) until its data port answers.
  explicit TCentralSim(const std::string& script) : port_(UnusedPort()), data_port_(UnusedPort()) {
    ::mkdir((dir_ / "files").c_str(), 0755);
    WriteFile(dir_ / "script.txt", script);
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
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The simulator prints its line once both ports listen; probing the main port (a
    // connection there consumes no script step) tells it is up.
    for (int i = 0; i < 400 && pid_ > 0; ++i) {
      try {
        ConnectToCentralServer("127.0.0.1", port_, 1000, 1000);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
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
  TTempFolder dir_;
  int port_;
  int data_port_;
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
