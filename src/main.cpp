// kevrin-service: the process that hosts the four services of the pharmacy link.
//
//   kevrin-service                     run the services until stopped (systemd runs this)
//   kevrin-service -install [-silent]  register with systemd ("/" works as well as "-")
//   kevrin-service -uninstall [-silent]
//   kevrin-service CONTROL start|stop|pause|continue|status [ServiceName]
//   kevrin-service CONTROL status [--json] [ServiceName]
//   kevrin-service CONTROL run ServiceName  the service's timed work now
//   kevrin-service CHECK               check the installation, one line per item

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/arc_gen_service.h"
#include "base/text_encoding.h"
#include "check/run_checks.h"
#include "controller/controller_service.h"
#include "database/service_context.h"
#include "packets/packet_sender_service.h"
#include "platform/control_socket.h"
#include "platform/event_log.h"
#include "platform/instance_lock.h"
#include "platform/message_loop.h"
#include "platform/process.h"
#include "platform/service_host.h"
#include "platform/signals.h"
#include "platform/systemd_registration.h"
#include "protocol/message_catalogue.h"
#include "runtime/archive_numbers.h"
#include "runtime/home_folder_check.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/settings.h"
#include "sync/nom_sync_service.h"

namespace kevrin {
namespace {

enum class TMode { kRun, kInstall, kUninstall, kControl, kCheck, kHelp };

struct TCommandLine {
  TMode mode = TMode::kRun;
  bool silent = false;
  std::string control_request;
};

constexpr const char* kUsage =
    "Usage: kevrin-service [-install [-silent] | -uninstall [-silent]]\n"
    "       kevrin-service CONTROL start|stop|pause|continue|status [ServiceName]\n"
    "       kevrin-service CONTROL status [--json] [ServiceName]\n"
    "       kevrin-service CONTROL run ServiceName\n"
    "       kevrin-service CHECK\n";

// Returns the parsed command line, or nothing after writing the reason to stderr.
std::optional<TCommandLine> ParseCommandLine(int argc, char** argv) {
  TCommandLine line;
  bool install = false;
  bool uninstall = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name = arg;
    if (!name.empty() && (name[0] == '-' || name[0] == '/')) name.erase(0, 1);
    if (SameTextAscii(name, "control") && i == 1) {
      if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "kevrin-service: CONTROL needs a command\n%s", kUsage);
        return std::nullopt;
      }
      line.mode = TMode::kControl;
      line.control_request = argv[2];
      for (int k = 3; k < argc; ++k) line.control_request += std::string(" ") + argv[k];
      return line;
    }
    if ((SameTextAscii(name, "check") || SameTextAscii(name, "help") || name == "-help" ||
         name == "?") &&
        argc == 2) {
      line.mode = SameTextAscii(name, "check") ? TMode::kCheck : TMode::kHelp;
      return line;
    }
    bool is_switch = !arg.empty() && (arg[0] == '-' || arg[0] == '/');
    if (is_switch && SameTextAscii(name, "install")) {
      install = true;
    } else if (is_switch && SameTextAscii(name, "uninstall")) {
      uninstall = true;
    } else if (is_switch && SameTextAscii(name, "silent")) {
      line.silent = true;
    } else {
      std::fprintf(stderr, "kevrin-service: unknown switch \"%s\"\n%s", arg.c_str(), kUsage);
      return std::nullopt;
    }
  }
  if (install && uninstall) {
    std::fprintf(stderr, "kevrin-service: INSTALL and UNINSTALL exclude each other\n%s", kUsage);
    return std::nullopt;
  }
  if (line.silent && !install && !uninstall) {
    std::fprintf(stderr, "kevrin-service: SILENT goes with INSTALL or UNINSTALL\n%s", kUsage);
    return std::nullopt;
  }
  if (install) line.mode = TMode::kInstall;
  if (uninstall) line.mode = TMode::kUninstall;
  return line;
}

int RunControl(const std::string& request) {
  try {
    std::string reply = SendControlRequest(HomeFilePath(".ctl"), request, std::chrono::seconds(40));
    if (reply.rfind("OK\n", 0) == 0) {
      std::fputs(reply.c_str() + 3, stdout);
      return 0;
    }
    if (reply.rfind("ERROR: ", 0) == 0) reply.erase(0, 7);
    std::fprintf(stderr, "kevrin-service: %s", reply.c_str());
    if (reply.empty() || reply.back() != '\n') std::fputc('\n', stderr);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kevrin-service: %s\n", e.what());
    return 2;
  }
}

// A failure of the process set-up: stderr and the event log.
void ReportStartupError(const std::string& text) {
  std::fprintf(stderr, "kevrin-service: %s\n", text.c_str());
  ReportEvent(TEventType::kError, text);
}

// Mirrors event-log entries to the file named by KEVRIN_EVENT_LOG_FILE, one line each.
void MirrorEventLog() {
  const char* path = std::getenv("KEVRIN_EVENT_LOG_FILE");
  if (path == nullptr || *path == '\0') return;
  std::string file = path;
  SetEventSink([file](TEventType type, std::string_view text) {
    ReportEventToSyslog(type, text);
    // Control threads report at the same time (failing starts): one entry at a time.
    static std::mutex mirror_mutex;
    std::lock_guard lock(mirror_mutex);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    const char* kind = type == TEventType::kError     ? "ERROR"
                       : type == TEventType::kWarning ? "WARNING"
                                                      : "INFO";
    out << kind << ' ' << text << '\n';
  });
}

// The checks before the settings are read: a home folder that can be written, a settings
// file that can be read when present. Returns the problem, or "".
std::string CheckHomeFolder() {
  std::string home = HomeFolder();
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "The home folder " + home + " does not exist";
  }
  if (::access(home.c_str(), W_OK | X_OK) != 0) {
    return "The home folder " + home + " cannot be written: " + std::strerror(errno);
  }
  std::string ini = HomeFilePath(".ini");
  if (::stat(ini.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return "The settings file " + ini + " is not a file";
    int fd = ::open(ini.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return "The settings file " + ini + " cannot be read: " + std::strerror(errno);
    }
    ::close(fd);
  }
  // The process runs as root and follows links in its home: nobody else may write there.
  return HomeFolderSafetyProblem(home);
}

// SIGHUPs closer together than kReloadQuiet make one reload (and one log line), done at
// the latest kReloadLongest after the first of them.
constexpr std::chrono::milliseconds kReloadQuiet{500};
constexpr std::chrono::milliseconds kReloadLongest{5000};

// SIGHUP: the settings file is read again, as every service start does.
void ReloadSettingsOnSignal(TOptions& settings) {
  try {
    settings.ReloadSettings();
    WriteLog("TOptions", "Settings reloaded from " + settings.IniPath());
  } catch (const std::exception& e) {
    WriteLog("TOptions", std::string("Settings not reloaded: ") + e.what());
    ReportEvent(TEventType::kError, std::string("Cannot reload the settings: ") + e.what());
  }
}

int ProcessMain(const TCommandLine& line) {
  const bool registering = line.mode == TMode::kInstall || line.mode == TMode::kUninstall;

  // The host's report of an error that escaped ServiceCreate, a tick or ServiceDestroy.
  auto report_unhandled = [registering](const std::string& text) {
    ReportEvent(TEventType::kError, text);
    if (registering) std::fprintf(stderr, "kevrin-service: %s\n", text.c_str());
  };

  std::string problem = CheckHomeFolder();
  if (!problem.empty()) {
    ReportStartupError(problem);
    return 1;
  }
  // A peer that goes away makes a write fail instead of ending the process.
  IgnoreSignal(SIGPIPE);
  IgnoreSignal(SIGXFSZ);
  // A daily log that cannot be written is reported, once, and the services go on.
  ServiceLog().SetFailureReporter(
      [](const std::string& text) { ReportEvent(TEventType::kError, text); });

  // One process per home folder: a second one stops here, before it touches the socket,
  // the settings or the database. Held until the process ends.
  std::optional<TInstanceLock> instance;
  if (line.mode == TMode::kRun) {
    try {
      instance.emplace(HomeFolder(), HomeFilePath(".lock"));
    } catch (const std::exception& e) {
      ReportStartupError(e.what());
      return 1;
    }
  }

  // Declared before the signal watcher, so the watcher's thread ends before it goes.
  std::unique_ptr<TOptions> settings;

  // Signals are taken over before any thread exists, so every thread inherits the mask.
  // The signal thread reaches the host and the settings only under this lock, so it never
  // outlives them. SIGTERM, SIGINT and SIGQUIT stop the services, SIGHUP reloads the
  // settings, the other stray signals are ignored.
  std::mutex signal_mutex;
  TServiceHost* host_for_signals = nullptr;
  TOptions* settings_for_signals = nullptr;
  bool stop_signalled = false;
  std::optional<TSignalWatcher> signals;
  if (line.mode == TMode::kRun) {
    try {
      // A burst of SIGHUPs (a script that reloads in a loop) reads the file once.
      const TSignalWatcher::TCoalesce reloads{{SIGHUP}, kReloadQuiet, kReloadLongest};
      signals.emplace(ServiceProcessSignals(), reloads, [&](int signal) {
        std::lock_guard lock(signal_mutex);
        if (IsStopSignal(signal)) {
          stop_signalled = true;
          if (host_for_signals != nullptr) host_for_signals->StopAll();
        } else if (signal == SIGHUP && settings_for_signals != nullptr) {
          ReloadSettingsOnSignal(*settings_for_signals);
        }
      });
    } catch (const std::exception& e) {
      ReportStartupError(e.what());
      return 1;
    }
  }

  std::atomic<TServiceHost*> host_for_control{nullptr};
  std::optional<TControlServer> control;
  if (line.mode == TMode::kRun) {
    try {
      control.emplace(HomeFilePath(".ctl"), [&host_for_control](std::string_view request) {
        TServiceHost* host = host_for_control.load();
        if (host == nullptr) {
          return "ERROR: " + std::string(TServiceHost::kCannotAccept) + "\n";
        }
        return HandleControlRequest(*host, request);
      });
    } catch (const std::exception& e) {
      ReportStartupError(e.what());
      return 1;
    }
  }

  try {
    settings = std::make_unique<TOptions>(HomeFilePath(".ini"), HomeFolder());
  } catch (const EUnsafeFolder& e) {
    ReportStartupError(e.what());
    return 1;
  } catch (const std::exception& e) {
    ReportStartupError(std::string("Cannot read the settings: ") + e.what());
    return 1;
  }
  {
    std::lock_guard lock(signal_mutex);
    settings_for_signals = settings.get();
  }
  // Debug lines follow UseDebugMode of the settings in force.
  settings->OnReload(
      [](const TSettingsValues& values) { ServiceLog().SetDebugMode(values.UseDebugMode); });
  // The message classes the central server's replies are decoded into, filled once.
  RegisterProtocolClasses();

  int exit_code = 0;
  {
    TMessageLoop loop;
    loop.SetErrorHandler(report_unhandled);
    TArchiveNumbers archive_numbers;
    // The resource locks this process holds, recorded beside the settings: what a former
    // run left taken is released by the first data module that connects (the database
    // check of the first service start, before any tick).
    THeldLocksRecord held_locks(HomeFilePath(".dblocks"));
    for (const std::string& problem : held_locks.Problems()) report_unhandled(problem);
    // What the services share. A data module's final connection error (and the
    // uninstall's error text) reaches the host's report.
    const TServiceContext context{loop, *settings, report_unhandled,
                                  [report_unhandled, &held_locks](const TSettingsValues& values) {
                                    return OpenReportingDataModule(values, report_unhandled,
                                                                   &held_locks);
                                  },
                                  archive_numbers};

    TKevrinControllerService controller(context);
    TKevrinArcGenService arc_gen(context);
    TKevrinNomSyncService nom_sync(context);
    TKevrinPacketSenderService packet_sender(context);
    std::vector<TService*> services = {&controller, &arc_gen, &nom_sync, &packet_sender};

    // The create and destroy handlers run here on the main thread; an error that escapes
    // one goes to the host's report and the others still run.
    const auto run_on_main_thread = [&](TService::THandler handler, void (TService::*call)()) {
      for (TService* service : services) {
        if (!service->HasHandler(handler)) continue;
        try {
          (service->*call)();
        } catch (const std::exception& e) {
          report_unhandled(e.what());
        }
      }
    };
    run_on_main_thread(TService::kCreate, &TService::ServiceCreate);

    std::vector<TServiceRecord> records;
    for (TService* service : services) records.push_back({service->Name(), service->DisplayName()});

    if (line.mode == TMode::kInstall || line.mode == TMode::kUninstall) {
      bool install = line.mode == TMode::kInstall;
      std::vector<TRegistrationFailure> failures;
      try {
        // The unit may write in the home folder and the folders the settings name.
        const std::shared_ptr<const TSettingsValues> values = settings->Values();
        failures = install ? InstallServices(kExecutableName, CurrentExecutablePath(), records,
                                             {HomeFolder(), values->DataBaseFolder,
                                              values->RarFilesDir, values->NomObjectDataDir})
                           : UninstallServices(kExecutableName, records);
      } catch (const std::exception& e) {
        for (const TServiceRecord& record : records)
          failures.push_back({record.display_name, e.what()});
      }
      for (const TRegistrationFailure& failure : failures) {
        std::fprintf(stderr, "Service \"%s\" failed to %s with error: \"%s\"\n",
                     failure.display_name.c_str(), install ? "install" : "uninstall",
                     failure.error.c_str());
      }
      if (!failures.empty()) {
        exit_code = 1;
      } else if (!line.silent) {
        std::puts(install ? "Service installed successfully" : "Service uninstalled successfully");
      }
    } else {
      TServiceHost host(loop, services);
      host_for_control = &host;
      {
        std::lock_guard lock(signal_mutex);
        host_for_signals = &host;
        if (stop_signalled) host.StopAll();
      }
      host.Run();
      {
        std::lock_guard lock(signal_mutex);
        host_for_signals = nullptr;
      }
      // A process whose every service failed to start has failed: systemd is told so
      // (and restarts it), and whoever started it reads why.
      if (host.EveryStartFailed()) {
        for (const std::string& failure : host.StartFailures()) {
          std::fprintf(stderr, "kevrin-service: %s\n", failure.c_str());
        }
        ReportStartupError("Every service failed to start");
        exit_code = 1;
      }
      // The server's thread may still use the host: end it while the host exists.
      control.reset();
      host_for_control = nullptr;
    }

    run_on_main_thread(TService::kDestroy, &TService::ServiceDestroy);
  }

  try {
    settings->SaveMissingSettings();
  } catch (const std::exception& e) {
    report_unhandled(std::string("Cannot write the settings: ") + e.what());
    if (exit_code == 0) exit_code = 1;
  }
  return exit_code;
}

}  // namespace
}  // namespace kevrin

int main(int argc, char** argv) {
  using namespace kevrin;
  // Strings inside the program are UTF-8; the database client converts file names through
  // the C library's locale, so a folder with Cyrillic letters needs a UTF-8 character type.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
  OpenEventLog(kExecutableName);
  MirrorEventLog();
  std::optional<TCommandLine> line = ParseCommandLine(argc, argv);
  if (!line) return 2;
  if (line->mode == TMode::kControl) return RunControl(line->control_request);
  if (line->mode == TMode::kHelp) return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
  if (line->mode == TMode::kCheck) return RunChecks(HomeFilePath(".ini"), HomeFolder(), stdout);
  try {
    return ProcessMain(*line);
  } catch (const std::exception& e) {
    ReportStartupError(e.what());
    return 1;
  }
}
