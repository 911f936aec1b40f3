// kevrin-service: the process that hosts the four services of the pharmacy link.
//
//   kevrin-service                     run the services until stopped (systemd runs this)
//   kevrin-service -install [-silent]  register with systemd ("/" works as well as "-")
//   kevrin-service -uninstall [-silent]
//   kevrin-service CONTROL start|stop|pause|continue|status [ServiceName]
//   kevrin-service CONTROL status [--json|--prometheus] [ServiceName]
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
#include <functional>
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
#include "platform/acting_user.h"
#include "platform/control_socket.h"
#include "platform/event_log.h"
#include "platform/instance_lock.h"
#include "platform/message_loop.h"
#include "platform/process.h"
#include "platform/service_host.h"
#include "platform/signals.h"
#include "platform/status_figures.h"
#include "platform/status_metrics.h"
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
    "       kevrin-service CONTROL status [--json|--prometheus] [ServiceName]\n"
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
  // The process follows links in its home: nobody but its user (or root) may write there.
  return HomeFolderSafetyProblem(home);
}

// SIGHUPs closer together than kReloadQuiet make one reload (and one log line), done at
// the latest kReloadLongest after the first of them.
constexpr std::chrono::milliseconds kReloadQuiet{500};
constexpr std::chrono::milliseconds kReloadLongest{5000};

// SIGHUP: the settings file is read again, as every service start does. `shown_in` (the
// controller's status while the services run, else nothing) shows when it ended and how:
// "last settings reload: <time> OK" or "... failed: <reason>", also when the log cannot be
// written.
void ReloadSettingsOnSignal(TOptions& settings, TServiceStatus* shown_in) {
  std::string outcome = "OK";
  try {
    settings.ReloadSettings();
    WriteLog("TOptions", "Settings reloaded from " + settings.IniPath());
  } catch (const std::exception& e) {
    outcome = std::string("failed: ") + e.what();
    WriteLog("TOptions", std::string("Settings not reloaded: ") + e.what());
    ReportEvent(TEventType::kError, std::string("Cannot reload the settings: ") + e.what());
  }
  if (shown_in != nullptr) {
    shown_in->SetFigure(status_figures::kLastSettingsReload,
                        TFigureValue::TimeAndText(TServiceStatus::TClock::now(), outcome));
  }
}

// The process set-up every mode but CONTROL, CHECK and help shares: a home folder that can
// be used, writes that fail instead of ending the process, and a daily log that reports
// its own failure. Returns false after reporting why the process cannot go on.
bool PrepareProcess() {
  std::string problem = CheckHomeFolder();
  if (!problem.empty()) {
    ReportStartupError(problem);
    return false;
  }
  // A peer that goes away makes a write fail instead of ending the process.
  IgnoreSignal(SIGPIPE);
  IgnoreSignal(SIGXFSZ);
  // A daily log that cannot be written is reported, once, and the services go on.
  ServiceLog().SetFailureReporter(
      [](const std::string& text) { ReportEvent(TEventType::kError, text); });
  return true;
}

// One process per home folder: a second one stops here, before it touches the socket,
// the settings or the database. Held until the process ends.
bool TakeInstanceLock(std::optional<TInstanceLock>& instance) {
  try {
    instance.emplace(HomeFolder(), HomeFilePath(".lock"));
    return true;
  } catch (const std::exception& e) {
    ReportStartupError(e.what());
    return false;
  }
}

// What the signal thread reaches: the host to stop, the settings to reload and the status
// that shows the reload. It reaches them only under the lock, and each is set only while it
// exists, so the thread never outlives them. A stop signal that comes before the host stops
// the host as it is set.
class TSignalTargets {
 public:
  void OnSignal(int signal) {
    std::lock_guard lock(mutex_);
    if (IsStopSignal(signal)) {
      stop_signalled_ = true;
      if (host_ != nullptr) host_->StopAll();
    } else if (signal == SIGHUP && settings_ != nullptr) {
      ReloadSettingsOnSignal(*settings_, reload_shown_in_);
    }
  }
  void SetSettings(TOptions* settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  // The host and the status its reloads show in, set and cleared together.
  void SetHost(TServiceHost* host, TServiceStatus* reload_shown_in) {
    std::lock_guard lock(mutex_);
    host_ = host;
    reload_shown_in_ = reload_shown_in;
    if (host_ != nullptr && stop_signalled_) host_->StopAll();
  }

 private:
  std::mutex mutex_;
  TServiceHost* host_ = nullptr;
  TOptions* settings_ = nullptr;
  TServiceStatus* reload_shown_in_ = nullptr;
  bool stop_signalled_ = false;
};

// Signals are taken over before any thread exists, so every thread inherits the mask.
// SIGTERM, SIGINT and SIGQUIT stop the services, SIGHUP reloads the settings, the other
// stray signals are ignored.
bool WatchSignals(std::optional<TSignalWatcher>& signals, TSignalTargets& targets) {
  try {
    // A burst of SIGHUPs (a script that reloads in a loop) reads the file once.
    const TSignalWatcher::TCoalesce reloads{{SIGHUP}, kReloadQuiet, kReloadLongest};
    signals.emplace(ServiceProcessSignals(), reloads,
                    [&targets](int signal) { targets.OnSignal(signal); });
    return true;
  } catch (const std::exception& e) {
    ReportStartupError(e.what());
    return false;
  }
}

// The control socket and the host its requests reach. The socket is opened before the
// settings are read; until the host runs, and after, a request is refused (kCannotAccept).
class TControlDoor {
 public:
  // Returns false after reporting why the socket cannot be served.
  bool Open() {
    try {
      server_.emplace(HomeFilePath(".ctl"), [this](std::string_view request) {
        TServiceHost* host = host_.load();
        if (host == nullptr) {
          return "ERROR: " + std::string(TServiceHost::kCannotAccept) + "\n";
        }
        return HandleControlRequest(*host, request);
      });
      return true;
    } catch (const std::exception& e) {
      ReportStartupError(e.what());
      return false;
    }
  }
  void SetHost(TServiceHost* host) { host_ = host; }
  // The server's thread may still use the host: it ends here, while the host exists.
  void Close() {
    server_.reset();
    host_ = nullptr;
  }

 private:
  std::atomic<TServiceHost*> host_{nullptr};
  std::optional<TControlServer> server_;
};

// The settings file of the home folder, or nothing after reporting why it cannot be read.
std::unique_ptr<TOptions> ReadSettings() {
  std::unique_ptr<TOptions> settings;
  try {
    settings = std::make_unique<TOptions>(HomeFilePath(".ini"), HomeFolder());
  } catch (const EUnsafeFolder& e) {
    ReportStartupError(e.what());
    return nullptr;
  } catch (const std::exception& e) {
    ReportStartupError(std::string("Cannot read the settings: ") + e.what());
    return nullptr;
  }
  // Debug lines follow UseDebugMode of the settings in force.
  settings->OnReload(
      [](const TSettingsValues& values) { ServiceLog().SetDebugMode(values.UseDebugMode); });
  return settings;
}

using TErrorReport = std::function<void(const std::string& text)>;

// The four services of the process, in the order the host starts them.
struct TServices {
  explicit TServices(const TServiceContext& context)
      : controller(context), arc_gen(context), nom_sync(context), packet_sender(context) {}
  std::vector<TService*> All() { return {&controller, &arc_gen, &nom_sync, &packet_sender}; }

  TKevrinControllerService controller;
  TKevrinArcGenService arc_gen;
  TKevrinNomSyncService nom_sync;
  TKevrinPacketSenderService packet_sender;
};

// The create and destroy handlers run on the main thread; an error that escapes one goes to
// the host's report and the others still run.
void RunOnMainThread(const std::vector<TService*>& services, TService::THandler handler,
                     void (TService::*call)(), const TErrorReport& report_unhandled) {
  for (TService* service : services) {
    if (!service->HasHandler(handler)) continue;
    try {
      (service->*call)();
    } catch (const std::exception& e) {
      report_unhandled(e.what());
    }
  }
}

// -install and -uninstall: registers the services with systemd, or takes them away, and
// says so. Returns the exit code.
int RegisterServices(const TCommandLine& line, const TOptions& settings,
                     const std::vector<TService*>& services, TActingUser* acting) {
  const bool install = line.mode == TMode::kInstall;
  std::vector<TServiceRecord> records;
  for (TService* service : services) records.push_back({service->Name(), service->DisplayName()});
  std::vector<TRegistrationFailure> failures;
  // The unit runs as the owner of the home folder: the package's own user, or root for a
  // home folder that belongs to root.
  const TServiceUser user = HomeFolderOwner(HomeFolder());
  try {
    // The unit folder and systemctl are root's.
    std::optional<TActingUser::TPause> as_root;
    if (acting != nullptr) as_root.emplace(*acting);
    failures = install ? InstallServices(kExecutableName, CurrentExecutablePath(), records,
                                         ServiceWritableFolders(*settings.Values(), HomeFolder()),
                                         user, HomeFolder())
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
  if (!failures.empty()) return 1;
  if (!line.silent) {
    std::puts(install ? "Service installed successfully" : "Service uninstalled successfully");
    if (install) {
      std::printf("The unit runs as user %s (the owner of %s)\n",
                  user.name.empty() ? "root" : user.name.c_str(), HomeFolder().c_str());
    }
  }
  return 0;
}

// MetricsTextFile: after every tick of any service the status goes to the file named there
// (a relative name is in the home folder) in the Prometheus text format, from the same
// snapshot "CONTROL status --prometheus" reads. Ticks of several services end on their own
// threads: one write at a time. A failure is logged once until the next success.
class TMetricsTextFile {
 public:
  TMetricsTextFile(const TOptions& settings, const TServiceHost& host)
      : settings_(settings), host_(host) {}

  void Write() {
    const std::string path = MetricsFilePath(*settings_.Values(), HomeFolder());
    if (path.empty()) return;
    std::lock_guard lock(mutex_);
    try {
      WriteMetricsFile(path, StatusPrometheus(host_.Status(), TServiceStatus::TClock::now()));
      last_error_.clear();
    } catch (const std::exception& e) {
      if (last_error_ != e.what()) WriteLog("TMetricsTextFile", e.what());
      last_error_ = e.what();
    }
  }

 private:
  const TOptions& settings_;
  const TServiceHost& host_;
  std::mutex mutex_;
  std::string last_error_;
};

// The run: the host starts the services and carries out their work until a stop signal or
// a control request ends it; a SIGHUP's reload shows in the controller's status. Returns
// the exit code.
int HostServices(TMessageLoop& loop, TServices& process_services, const TOptions& settings,
                 TSignalTargets& signal_targets, TControlDoor& control) {
  int exit_code = 0;
  const std::vector<TService*> services = process_services.All();
  TServiceHost host(loop, services);
  TMetricsTextFile metrics(settings, host);
  for (TService* service : services) {
    service->Status().SetTickEndObserver([&metrics] { metrics.Write(); });
  }
  control.SetHost(&host);
  signal_targets.SetHost(&host, &process_services.controller.Status());
  host.Run();
  signal_targets.SetHost(nullptr, nullptr);
  // A process whose every service failed to start has failed: systemd is told so
  // (and restarts it), and whoever started it reads why.
  if (host.EveryStartFailed()) {
    for (const std::string& failure : host.StartFailures()) {
      std::fprintf(stderr, "kevrin-service: %s\n", failure.c_str());
    }
    ReportStartupError("Every service failed to start");
    exit_code = 1;
  }
  control.Close();
  for (TService* service : services) service->Status().SetTickEndObserver(nullptr);
  return exit_code;
}

// Builds what the services share and the services themselves, runs their create handlers,
// then the run or the registration, then their destroy handlers. Returns the exit code.
int RunServices(const TCommandLine& line, TOptions& settings, const TErrorReport& report_unhandled,
                TSignalTargets& signal_targets, TControlDoor& control, TActingUser* acting) {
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
  const TServiceContext context{loop, settings, report_unhandled,
                                [report_unhandled, &held_locks](const TSettingsValues& values) {
                                  return OpenReportingDataModule(values, report_unhandled,
                                                                 &held_locks);
                                },
                                archive_numbers};

  TServices services(context);
  const std::vector<TService*> all = services.All();
  RunOnMainThread(all, TService::kCreate, &TService::ServiceCreate, report_unhandled);
  const int exit_code = line.mode == TMode::kRun
                            ? HostServices(loop, services, settings, signal_targets, control)
                            : RegisterServices(line, settings, all, acting);
  RunOnMainThread(all, TService::kDestroy, &TService::ServiceDestroy, report_unhandled);
  return exit_code;
}

// Writes the settings the file lacks with their defaults, so an administrator sees every
// key. Returns the exit code: a failure here fails a process that had not failed yet.
int WriteMissingSettings(TOptions& settings, const TErrorReport& report_unhandled, int exit_code) {
  try {
    settings.SaveMissingSettings();
  } catch (const std::exception& e) {
    report_unhandled(std::string("Cannot write the settings: ") + e.what());
    if (exit_code == 0) exit_code = 1;
  }
  return exit_code;
}

// Run by root for a home folder that belongs to a user (the package hands it to its own
// user), the program is that user from here on, as its unit is: CHECK tries what the
// service itself can reach, CONTROL speaks to the service as its own user, and nothing that
// user could place in the home (the archiver, a link) is run or followed with root's
// rights. Returns the user's name, or "" when the process stays as it is; throws
// kevrin::Exception when the user cannot be taken.
std::string BecomeHomeFolderOwner() {
  if (::geteuid() != 0) return "";
  const TServiceUser owner = HomeFolderOwner(HomeFolder());
  if (owner.uid == 0) return "";
  BecomeUser(owner.uid, owner.gid);
  return owner.name;
}

// The run and -install/-uninstall: the set-up, the doors a run opens before anything else
// (the instance lock, the signals, the control socket), the settings, the services.
int ProcessMain(const TCommandLine& line) {
  const bool registering = line.mode == TMode::kInstall || line.mode == TMode::kUninstall;
  // The host's report of an error that escaped ServiceCreate, a tick or ServiceDestroy.
  const TErrorReport report_unhandled = [registering](const std::string& text) {
    ReportEvent(TEventType::kError, text);
    if (registering) std::fprintf(stderr, "kevrin-service: %s\n", text.c_str());
  };
  // Root registering the service of a home folder that belongs to the service's user reads
  // and writes there as that user (the unit itself is written as root).
  std::optional<TActingUser> acting;
  if (registering && ::geteuid() == 0) {
    const TServiceUser owner = HomeFolderOwner(HomeFolder());
    if (owner.uid != 0) acting.emplace(owner.uid, owner.gid);
  }
  if (!PrepareProcess()) return 1;

  // They go away in the reverse order: the control socket's thread ends first, then the
  // signal thread, then the settings both reach; the instance lock is given back last.
  std::optional<TInstanceLock> instance;
  std::unique_ptr<TOptions> settings;
  TSignalTargets signal_targets;
  std::optional<TSignalWatcher> signals;
  TControlDoor control;
  if (line.mode == TMode::kRun) {
    if (!TakeInstanceLock(instance) || !WatchSignals(signals, signal_targets) || !control.Open()) {
      return 1;
    }
  }

  settings = ReadSettings();
  if (!settings) return 1;
  signal_targets.SetSettings(settings.get());
  // The message classes the central server's replies are decoded into, filled once.
  RegisterProtocolClasses();

  const int exit_code = RunServices(line, *settings, report_unhandled, signal_targets, control,
                                    acting ? &*acting : nullptr);
  return WriteMissingSettings(*settings, report_unhandled, exit_code);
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
  if (line->mode == TMode::kHelp) return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
  // -install and -uninstall write the unit as root and act in the home as its owner only
  // while they touch it (ProcessMain).
  std::string home_owner;
  if (line->mode == TMode::kRun || line->mode == TMode::kControl || line->mode == TMode::kCheck) {
    try {
      home_owner = BecomeHomeFolderOwner();
    } catch (const std::exception& e) {
      ReportStartupError(e.what());
      return line->mode == TMode::kControl ? 2 : 1;
    }
  }
  if (line->mode == TMode::kControl) return RunControl(line->control_request);
  if (line->mode == TMode::kCheck) {
    if (!home_owner.empty()) {
      std::printf("CHECK runs as user %s (the owner of %s)\n", home_owner.c_str(),
                  HomeFolder().c_str());
    }
    return RunChecks(HomeFilePath(".ini"), HomeFolder(), stdout);
  }
  try {
    return ProcessMain(*line);
  } catch (const std::exception& e) {
    ReportStartupError(e.what());
    return 1;
  }
}
