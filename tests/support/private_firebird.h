#pragma once

// A Firebird server of the test's own on a free loopback port, for the drills that stop the
// database server and start it again while the services work. The shared server on
// 127.0.0.1:3050 serves every test running in parallel and is never stopped; this one has a
// root folder of its own (configuration, lock files, a security database with a SYSDBA
// password made up for it) and runs the installed server program as a child of the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtime/settings.h"
#include "support/run_program.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace kevrin::testkit {

class TPrivateFirebird {
 public:
  static constexpr const char* kServerProgram = "/usr/sbin/firebird";
  static constexpr const char* kInteractiveSql = "/usr/bin/isql-fb";
  static constexpr const char* kInstalledRoot = "/usr/lib/x86_64-linux-gnu/firebird/3.0";

  // Whether the installed server can be run here (firebird3.0-server, firebird3.0-utils).
  static bool Available() {
    return ::access(kServerProgram, X_OK) == 0 && ::access(kInteractiveSql, X_OK) == 0 &&
           std::filesystem::exists(std::string(kInstalledRoot) + "/plugins");
  }

  // Prepares the root folder and starts the server; throws when it does not listen.
  TPrivateFirebird() : password_(MakePassword()) {
    std::filesystem::create_directories(root_.Path() + "lock");
    for (const char* shared : {"plugins", "lib", "firebird.msg", "plugins.conf"}) {
      std::filesystem::create_symlink(std::string(kInstalledRoot) + "/" + shared,
                                      root_.Path() + shared);
    }
    // The server takes the character set module only from a file inside its root folder
    // (a link to the installed one is refused, and WIN1251 would be unknown).
    std::filesystem::create_directories(root_.Path() + "intl");
    for (const char* file : {"libfbintl.so", "fbintl.conf"}) {
      std::filesystem::copy_file(std::string(kInstalledRoot) + "/intl/" + file,
                                 root_.Path() + "intl/" + file);
    }
    CreateSecurityDatabase();
    // The port is free when chosen but may be taken before the server binds it: another
    // port is tried then.
    std::string failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = UnusedLoopbackPort();
      WriteConfiguration();
      if (TryStart(failure)) return;
    }
    throw std::runtime_error("the private Firebird server did not start: " + failure);
  }
  ~TPrivateFirebird() { Stop(SIGKILL); }
  TPrivateFirebird(const TPrivateFirebird&) = delete;
  TPrivateFirebird& operator=(const TPrivateFirebird&) = delete;

  int Port() const { return port_; }
  // The host part of a connection string: "127.0.0.1/<port>".
  std::string Host() const { return "127.0.0.1/" + std::to_string(port_); }
  const std::string& Password() const { return password_; }

  // Settings that reach `folder`'s LorvanXP2.gdb through this server, one connection attempt.
  TSettingsValues Settings(const std::string& folder) const {
    TSettingsValues s;
    s.DataBaseHost = Host();
    s.DataBaseFolder = folder;
    s.DataBaseUser = "SYSDBA";
    s.DataBasePassword = password_;
    s.ConnectToDBMaxTryCount = 0;
    s.ConnectToDBAttemptIntervalInSec = 0;
    return s;
  }
  // The same as INI lines (CR LF) of section Main.
  std::string IniLines(const std::string& folder) const {
    return "DataBaseHost=" + Host() + "\r\nDataBaseFolder=" + folder +
           "\r\nDataBaseUser=SYSDBA\r\nDataBasePassword=" + password_ +
           "\r\nConnectToDBMaxTryCount=0\r\nConnectToDBAttemptIntervalInSec=0\r\n";
  }

  // Stops the server with `signal` (SIGKILL: it vanishes as in a crash; SIGTERM: its own
  // shutdown, which it may also give up while a client is busy: SIGKILL after 10 s) and
  // returns once the process has ended, so its connections are gone and its port refuses.
  void Stop(int signal = SIGKILL) {
    if (!process_) return;
    ::kill(process_->Pid(), signal);
    Reap();
  }

  bool Running() const { return process_ != nullptr; }

  // Starts the server again on the same port; throws when it does not listen in time.
  void Start() {
    Stop(SIGKILL);
    std::string failure;
    if (!TryStart(failure)) {
      throw std::runtime_error("the private Firebird server did not start again: " + failure);
    }
  }

  // What the server wrote to its output (its log file is the installed server's).
  std::string ServerLog() const { return ReadFile(root_.Path() + "output.txt"); }

 private:
  static std::string MakePassword() {
    static const char kLetters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    std::string password;
    for (int i = 0; i < 12; ++i) password += kLetters[random() % (sizeof kLetters - 1)];
    return password;
  }

  // A free port below the range the system hands out to outgoing connections, so that no
  // client takes it as its own end while the server is down between a stop and a start.
  static int UnusedLoopbackPort() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = 20000 + static_cast<int>(random() % 12000);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));
      const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (free) return port;
    }
    throw std::runtime_error("no free loopback port for the private Firebird server");
  }

  static bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  // The programs see this root folder and lock folder only through their environment,
  // set by env(1) for the child alone.
  std::vector<std::string> WithEnvironment(const std::string& program,
                                           const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"FIREBIRD=" + root_.Path(),
                                    "FIREBIRD_LOCK=" + root_.Path() + "lock", program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  void WriteConfiguration() const {
    WriteFile(root_.Path() + "firebird.conf",
              "RemoteServicePort = " + std::to_string(port_) +
                  "\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = " + root_.Path() +
                  "security3.fdb\nUdfAccess = None\nServerMode = Super\n");
    WriteFile(root_.Path() + "databases.conf",
              "security.db = " + root_.Path() + "security3.fdb\n{\n\tRemoteAccess = false\n}\n");
  }

  // The security database with SYSDBA's password, made by the embedded engine of isql
  // under this root folder.
  void CreateSecurityDatabase() {
    WriteConfiguration();
    const std::string script = root_.Path() + "security.sql";
    WriteFile(script, "CREATE DATABASE '" + root_.Path() +
                          "security3.fdb' USER 'SYSDBA';\n"
                          "CREATE USER SYSDBA PASSWORD '" +
                          password_ + "' USING PLUGIN Srp;\nCOMMIT;\n");
    const TProgramRun run =
        RunProgram("/usr/bin/env", WithEnvironment(kInteractiveSql, {"-q", "-i", script}),
                   std::chrono::seconds(60), root_.Path());
    std::filesystem::remove(script);
    if (run.exit_code != 0 || !std::filesystem::exists(root_.Path() + "security3.fdb")) {
      throw std::runtime_error("the security database was not made: " + run.out + run.err);
    }
  }

  // Waits for the process to end (SIGKILL after 10 s) and forgets it.
  void Reap() {
    if (!process_) return;
    if (!process_->Wait(std::chrono::seconds(10))) {
      process_->Kill();
      process_->Wait(std::chrono::seconds(20));
    }
    process_.reset();
  }

  bool TryStart(std::string& failure) {
    TChildProcess::TSpawnOptions options;
    options.working_folder = root_.Path();
    options.output_file = root_.Path() + "output.txt";
    // The server ends with this process even when the test dies without cleaning up.
    std::vector<std::string> args = {"--pdeathsig", "SIGKILL", "/usr/bin/env"};
    for (const std::string& arg : WithEnvironment(kServerProgram, {})) args.push_back(arg);
    process_ = std::make_unique<TChildProcess>("/usr/bin/setpriv", args, options);
    const bool up =
        WaitFor([&] { return Listening(port_) || process_->Wait(std::chrono::milliseconds(0)); },
                std::chrono::seconds(20));
    if (up && Listening(port_)) return true;
    failure = "nothing listens on 127.0.0.1:" + std::to_string(port_) + "; " + ServerLog();
    Stop(SIGKILL);
    return false;
  }

  TTempFolder root_;
  std::string password_;
  int port_ = 0;
  std::unique_ptr<TChildProcess> process_;
};

}  // namespace kevrin::testkit
