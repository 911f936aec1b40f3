#pragma once

// build/central-sim with its data port, run for the life of the object; the files it
// receives land in a scratch folder and every request is recorded as one JSON line.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/helper_process.h"
#include "support/loopback_server.h"
#include "support/temp_folder.h"

namespace kevrin::testkit {

class TCentralSim {
 public:
  // Starts the simulator with `script` and waits until both its ports listen (it prints
  // its line then). Ports that turn out to be taken meanwhile are replaced by others.
  explicit TCentralSim(const std::string& script) {
    ::mkdir((dir_ / "files").c_str(), 0755);
    WriteFile(dir_ / "script.txt", script);
    for (int attempt = 0; attempt < 5 && !Started(); ++attempt) {
      port_ = UnusedPort();
      data_port_ = UnusedPort();
      if (data_port_ != port_) Spawn();
    }
  }
  bool Started() const { return process_ && process_->Started(); }
  int Port() const { return port_; }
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
    if (process_) process_->Stop();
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
    process_ = std::make_unique<THelperProcess>(args);
    // "central-sim listening on ..." comes once both ports listen; a simulator that cannot
    // listen ends without it.
    if (process_->FirstLine().rfind("central-sim listening", 0) != 0) process_->Stop();
  }

  TTempFolder dir_;
  int port_ = 0;
  int data_port_ = 0;
  std::unique_ptr<THelperProcess> process_;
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
