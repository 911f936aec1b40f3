#pragma once

// The kevrin-service executable run as a process of its own in a temporary home folder,
// for the drills that stop it, kill it or feed it hostile input.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "platform/control_socket.h"
#include "platform/process.h"
#include "platform/service_host.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace kevrin::testkit {

inline const std::string kServiceBinary = std::string(KEVRIN_BINARY_DIR) + "/kevrin-service";
inline const char* const kAllServiceNames[] = {"KevrinControllerService", "KevrinArcGenService",
                                               "KevrinNomSyncService", "KevrinPacketSenderService"};

using TCommandResult = TProgramRun;

// Asks the kevrin-service process of the home folder `home` to run the named service's
// timed work now ("run <name>" on its control socket), so a test need not wait out the
// work timer's period. While the process does not answer yet, it is still starting its
// services, the service is not running yet, or its work is running at the moment, the request is
// made again until it is taken or `timeout` has passed. Returns the last answer ("OK\n" when the
// run was taken).
inline std::string RequestRun(const std::string& home, const std::string& name,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto refused_for_now = [](const std::string& answer) {
    for (std::string_view reason :
         {TServiceHost::kNotActive, TServiceHost::kCannotAccept, TServiceHost::kTickNotReady}) {
      if (answer == "ERROR: " + std::string(reason) + "\n") return true;
    }
    return false;
  };
  std::string answer;
  WaitFor(
      [&] {
        try {
          answer = SendControlRequest(home + "kevrin-service.ctl", "run " + name,
                                      std::chrono::seconds(10));
        } catch (const Exception& e) {
          answer = std::string("(no answer) ") + e.what();  // the process is still starting
          return false;
        }
        return !refused_for_now(answer);
      },
      timeout);
  return answer;
}

class TServiceProcess {
 public:
  // The home folder is `home` (a temporary one when empty); the event log goes to a file.
  explicit TServiceProcess(std::string home = "") : home_(std::move(home)) {
    if (home_.empty()) home_ = own_home_.Path();
    ::setenv("KEVRIN_HOME", home_.c_str(), 1);
    ::setenv("KEVRIN_EVENT_LOG_FILE", (scratch_.Path() + "events.txt").c_str(), 1);
  }
  ~TServiceProcess() {
    if (process_) process_->Kill();
    process_.reset();
    ::unsetenv("KEVRIN_HOME");
    ::unsetenv("KEVRIN_EVENT_LOG_FILE");
  }
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  const std::string& Home() const { return home_; }

  TCommandResult Run(const std::vector<std::string>& args) {
    return RunProgram(kServiceBinary, args);
  }

  // A control request; the answer of "status" keeps only its state lines (the indented
  // detail lines are checked on their own).
  TCommandResult Control(const std::string& verb, const std::string& name = "") {
    std::vector<std::string> args = {"CONTROL", verb};
    if (!name.empty()) args.push_back(name);
    TCommandResult result = Run(args);
    if (verb == "status") result.out = StateLines(result.out);
    return result;
  }

  // "run <name>" on the control socket, asked again while refused (see RequestRun).
  std::string RunNow(const std::string& name,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return RequestRun(home_, name, timeout);
  }

  void Start() {
    TChildProcess::TSpawnOptions options;
    options.output_file = scratch_.Path() + "service-output.txt";
    process_ = std::make_unique<TChildProcess>(kServiceBinary, std::vector<std::string>{}, options);
  }
  bool Running() { return process_ && !process_->Wait(std::chrono::milliseconds(0)).has_value(); }
  // Waits at most `timeout` for the process to end (by itself, or by a signal sent before).
  // Its exit code, the process then forgotten; nothing while it still runs or when none was
  // started.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (!process_) return std::nullopt;
    const std::optional<int> code = process_->Wait(timeout);
    if (code) process_.reset();
    return code;
  }

  // Whether every service reports Running within the time.
  bool WaitAllRunning(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string expected;
    for (const char* name : kAllServiceNames) expected += std::string(name) + " Running\n";
    return WaitFor(
        [&] {
          const TCommandResult status = Control("status");
          return status.exit_code == 0 && status.out == expected;
        },
        timeout);
  }

  // SIGTERM; the exit code (-1 when the process did not end in time).
  int Terminate() {
    if (!process_) return -1;
    ::kill(process_->Pid(), SIGTERM);
    const int code = process_->Wait(std::chrono::seconds(30)).value_or(-1);
    process_.reset();
    return code;
  }
  // Sends `signal` to the process; whether it was sent (never to anyone when none runs).
  bool Signal(int signal) { return process_ && ::kill(process_->Pid(), signal) == 0; }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  // SIGKILL, then reaps the process.
  void KillHard() {
    if (!process_) return;
    process_->Kill();
    process_->Wait(std::chrono::seconds(10));
    process_.reset();
  }

  std::string Events() const { return ReadFile(scratch_.Path() + "events.txt"); }
  void ClearEvents() const { std::filesystem::remove(scratch_.Path() + "events.txt"); }
  std::string Output() const { return ReadFile(scratch_.Path() + "service-output.txt"); }
  std::string Log() const {
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(home_)) {
      if (entry.path().extension() == ".log") log += ReadFile(entry.path().string());
    }
    return log;
  }
  void WriteIni(const std::string& text) const { WriteFile(home_ + "kevrin-service.ini", text); }

 private:
  TTempFolder own_home_;
  TTempFolder scratch_;
  std::string home_;
  std::unique_ptr<TChildProcess> process_;
};

}  // namespace kevrin::testkit
