#include "platform/systemd_registration.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/string_helpers.h"
#include "base/unique_fd.h"
#include "platform/acting_user.h"
#include "platform/process.h"

namespace kevrin {
namespace {

constexpr const char* kDefaultUnitFolder = "/etc/systemd/system/";

bool SystemdRuns() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool ManagesSystemd() {
  const char* custom = std::getenv("KEVRIN_UNIT_DIR");
  return (custom == nullptr || *custom == '\0') && SystemdRuns();
}

// Writes `text` to `path` through a temporary file renamed into place. Returns 0 or errno.
int WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp";
  TUniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) return errno;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::unlink(temp.c_str());
      return error;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd.Get(), 0644) != 0 || ::fsync(fd.Get()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return error;
  }
  fd.Reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return error;
  }
  return 0;
}

// Runs systemctl with `args`; returns "" on success, otherwise an error text.
std::string RunSystemctl(const std::vector<std::string>& args) {
  const char* candidates[] = {"/usr/bin/systemctl", "/bin/systemctl"};
  for (const char* program : candidates) {
    if (::access(program, X_OK) != 0) continue;
    try {
      TChildProcess child(program, args);
      std::optional<int> code = child.Wait(std::chrono::seconds(60));
      if (!code) return "systemctl did not finish in time";
      if (*code != 0)
        return "systemctl " + args.front() + " failed with exit code " + std::to_string(*code);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  return std::strerror(ENOENT);
}

// systemd values: "%" is a specifier and must be doubled.
std::string EscapeValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    if (c == '\n' || c == '\r') {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

// One path as a word of a systemd path list: "%" doubled, quoted (with the optional "-"
// inside the quotes) when it holds blanks, quotes or backslashes.
std::string PathWord(const std::string& prefix, const std::string& path) {
  bool quote = false;
  std::string word;
  for (char c : path) {
    if (c == '%') {
      word += "%%";
    } else if (c == '\\' || c == '"') {
      word += '\\';
      word += c;
      quote = true;
    } else if (c == ' ' || c == '\t' || c == '\'') {
      word += c;
      quote = true;
    } else if (c == '\n' || c == '\r') {
      word += ' ';
      quote = true;
    } else {
      word += c;
    }
  }
  return quote ? "\"" + prefix + word + "\"" : prefix + word;
}

bool StartsWithFolder(const std::string& path, std::string_view folder) {
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// The unit's confinement. Run as its own user (the package's), the process has no
// capabilities at all: it reaches the pharmacy database's files and the engine's lock
// files through its user's groups (the database server's group). Run as root (a setup
// whose home folder belongs to root), it keeps only the capabilities to open those files
// and to hand the lock files the engine creates to the database server's user.
// It writes only in `writable_folders` (missing ones are skipped by systemd; a folder under
// /tmp or /var/tmp is bound in from the host, since /tmp is private) and in the engine's
// lock and log folders; it reaches the central server, FTP and the database server over
// IPv4/IPv6 and its control socket over AF_UNIX; the archiver runs as its child under the
// same rules.
std::string SandboxText(const std::vector<std::string>& writable_folders,
                        const TServiceUser& user) {
  std::string read_write;
  std::string bind;
  bool under_home = false;
  std::vector<std::string> seen;
  for (const std::string& folder : writable_folders) {
    if (folder.empty() || folder.front() != '/') continue;  // systemd takes absolute paths only
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    if (StartsWithFolder(folder, "/tmp") || StartsWithFolder(folder, "/var/tmp")) {
      bind += " " + PathWord("-", folder);
      continue;
    }
    under_home = under_home || StartsWithFolder(folder, "/home") ||
                 StartsWithFolder(folder, "/root") || StartsWithFolder(folder, "/run/user");
    read_write += " " + PathWord("-", folder);
  }
  std::string text;
  if (!user.name.empty()) {
    text += "User=" + EscapeValue(user.name) + "\n";
    if (!user.group.empty()) text += "Group=" + EscapeValue(user.group) + "\n";
  }
  text +=
      "UMask=0077\n"
      "NoNewPrivileges=yes\n";
  text += user.name.empty() ? "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER\n"
                            : "CapabilityBoundingSet=\nAmbientCapabilities=\n";
  text +=
      "ProtectSystem=strict\n"
      "ReadWritePaths=-/var/log/firebird\n";
  if (!read_write.empty()) text += "ReadWritePaths=" + read_write.substr(1) + "\n";
  text +=
      "PrivateTmp=yes\n"
      "BindPaths=-/tmp/firebird\n";
  if (!bind.empty()) text += "BindPaths=" + bind.substr(1) + "\n";
  text += std::string("ProtectHome=") + (under_home ? "read-only" : "yes") + "\n";
  text +=
      "PrivateDevices=yes\n"
      "PrivateMounts=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "ProcSubset=pid\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "KeyringMode=private\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallErrorNumber=EPERM\n";
  // The IPC objects a user's service leaves go with it (root's are shared with the system).
  if (!user.name.empty()) text += "RemoveIPC=yes\n";
  return text;
}

// The home folder of a process started from `executable_path` is the executable's folder
// unless KEVRIN_HOME names another: the unit names it when `home_folder` is another.
std::string HomeEnvironmentText(const std::string& executable_path,
                                const std::string& home_folder) {
  if (home_folder.empty() || home_folder == ExtractFilePath(executable_path)) return "";
  return "Environment=" + PathWord("", "KEVRIN_HOME=" + home_folder) + "\n";
}

std::string UnitText(const std::string& executable_path,
                     const std::vector<std::string>& writable_folders, const TServiceUser& user,
                     const std::string& home_folder) {
  return "[Unit]\n"
         "Description=Kevrin pharmacy link service\n"
         "After=network-online.target firebird3.0.service\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n" +
         SandboxText(writable_folders, user) + HomeEnvironmentText(executable_path, home_folder) +
         "ExecStart=" + SystemdExecPath(executable_path) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string DropInText(const TServiceRecord& service) {
  return "[Unit]\n"
         "X-KevrinServiceName=" +
         EscapeValue(service.name) +
         "\n"
         "X-KevrinDisplayName=" +
         EscapeValue(service.display_name) + "\n";
}

}  // namespace

std::string UnitFolder() {
  const char* custom = std::getenv("KEVRIN_UNIT_DIR");
  if (custom != nullptr && *custom != '\0') return IncludeTrailingPathDelimiter(custom);
  return kDefaultUnitFolder;
}

std::string SystemdExecPath(const std::string& path) {
  bool needs_quotes = false;
  std::string escaped;
  for (char c : path) {
    switch (c) {
      case '%':
        escaped += "%%";
        break;
      case '$':
        escaped += "$$";
        break;
      case '\\':
      case '"':
        escaped += '\\';
        escaped += c;
        needs_quotes = true;
        break;
      case ' ':
      case '\t':
      case '\'':
        escaped += c;
        needs_quotes = true;
        break;
      default:
        escaped += c;
    }
  }
  return needs_quotes ? "\"" + escaped + "\"" : escaped;
}

namespace {

// What an install wrote, so that a failure half way can take it back: files it created are
// removed, files it replaced get their old text again, a folder it created is removed.
class TInstallJournal {
 public:
  // Call before writing `path`.
  void WillWrite(const std::string& path) {
    TEntry entry{path, false, {}};
    TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Valid()) {
      entry.existed = true;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        entry.old_text.append(buffer, static_cast<size_t>(n));
      }
    }
    files_.push_back(std::move(entry));
  }
  void CreatedFolder(const std::string& path) { folders_.push_back(path); }

  void RollBack() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      if (it->existed) {
        WriteFileAtomically(it->path, it->old_text);
      } else {
        ::unlink(it->path.c_str());
      }
    }
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
  }

 private:
  struct TEntry {
    std::string path;
    bool existed;
    std::string old_text;
  };
  std::vector<TEntry> files_;
  std::vector<std::string> folders_;
};

}  // namespace

std::vector<TRegistrationFailure> InstallServices(const std::string& unit_name,
                                                  const std::string& executable_path,
                                                  const std::vector<TServiceRecord>& services,
                                                  const std::vector<std::string>& writable_folders,
                                                  const TServiceUser& user,
                                                  const std::string& home_folder) {
  std::vector<TRegistrationFailure> failures;
  const std::string folder = UnitFolder();
  const std::string unit_file = folder + unit_name + ".service";
  const std::string drop_in_folder = unit_file + ".d/";
  TInstallJournal journal;

  journal.WillWrite(unit_file);
  int unit_error = WriteFileAtomically(
      unit_file, UnitText(executable_path, writable_folders, user, home_folder));
  int folder_error = 0;
  if (unit_error == 0) {
    if (::mkdir(drop_in_folder.c_str(), 0755) == 0) {
      journal.CreatedFolder(drop_in_folder);
    } else if (errno != EEXIST) {
      folder_error = errno;
    }
  }
  for (const TServiceRecord& service : services) {
    int error = unit_error != 0 ? unit_error : folder_error;
    if (error == 0) {
      const std::string record = drop_in_folder + service.name + ".conf";
      journal.WillWrite(record);
      error = WriteFileAtomically(record, DropInText(service));
    }
    if (error != 0) failures.push_back({service.display_name, std::strerror(error)});
  }
  if (failures.empty() && ManagesSystemd()) {
    std::string error = RunSystemctl({"daemon-reload"});
    if (error.empty()) error = RunSystemctl({"enable", unit_name + ".service"});
    if (!error.empty()) {
      for (const TServiceRecord& service : services) {
        failures.push_back({service.display_name, error});
      }
    }
  }
  // A failed install leaves the unit folder as it found it.
  if (!failures.empty()) {
    journal.RollBack();
    if (ManagesSystemd()) RunSystemctl({"daemon-reload"});
  }
  return failures;
}

std::vector<TRegistrationFailure> UninstallServices(const std::string& unit_name,
                                                    const std::vector<TServiceRecord>& services) {
  std::vector<TRegistrationFailure> failures;
  const std::string folder = UnitFolder();
  const std::string unit_file = folder + unit_name + ".service";
  const std::string drop_in_folder = unit_file + ".d/";

  if (ManagesSystemd() && ::access(unit_file.c_str(), F_OK) == 0) {
    std::string error = RunSystemctl({"disable", unit_name + ".service"});
    if (!error.empty()) {
      for (const TServiceRecord& service : services) {
        failures.push_back({service.display_name, error});
      }
      return failures;
    }
  }
  for (const TServiceRecord& service : services) {
    std::string record = drop_in_folder + service.name + ".conf";
    if (::unlink(record.c_str()) != 0) {
      failures.push_back({service.display_name, std::strerror(errno)});
    }
  }
  ::rmdir(drop_in_folder.c_str());  // kept when it holds files of someone else
  if (::unlink(unit_file.c_str()) != 0 && errno != ENOENT) {
    int error = errno;
    std::vector<TRegistrationFailure> unit_failures;
    for (const TServiceRecord& service : services) {
      bool reported = false;
      for (const TRegistrationFailure& failure : failures) {
        reported = reported || failure.display_name == service.display_name;
      }
      if (!reported) unit_failures.push_back({service.display_name, std::strerror(error)});
    }
    failures.insert(failures.end(), unit_failures.begin(), unit_failures.end());
  }
  if (ManagesSystemd()) RunSystemctl({"daemon-reload"});
  return failures;
}

TServiceUser HomeFolderOwner(const std::string& home_folder) {
  struct stat st {};
  if (::stat(home_folder.c_str(), &st) != 0 || st.st_uid == 0) return {};
  TServiceUser user{std::to_string(st.st_uid), {}, st.st_uid, st.st_gid};
  if (const std::optional<TUserEntry> entry = FindUser(st.st_uid)) {
    user.name = entry->name;
    user.gid = entry->gid;
  }
  const gid_t gid = user.gid;
  user.group = std::to_string(gid);
  std::vector<char> buffer(16384);
  group group_entry{};
  group* group_found = nullptr;
  if (::getgrgid_r(gid, &group_entry, buffer.data(), buffer.size(), &group_found) == 0 &&
      group_found != nullptr) {
    user.group = group_found->gr_name;
  }
  return user;
}

std::string ServiceUnitText(const std::string& executable_path,
                            const std::vector<std::string>& writable_folders,
                            const TServiceUser& user, const std::string& home_folder) {
  return UnitText(executable_path, writable_folders, user, home_folder);
}

}  // namespace kevrin
