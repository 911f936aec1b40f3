#include "check/settings_check.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/string_helpers.h"
#include "base/unique_fd.h"
#include "runtime/ini_file.h"

namespace kevrin {
namespace {

constexpr const char* kSection = "Main";

// The reasons the values in force lie outside what their keys allow.
std::vector<std::string> RangeProblems(const TSettingsValues& v) {
  std::vector<std::string> problems;
  const auto positive = [&](const char* key, int32_t value, const char* what) {
    if (value <= 0) {
      problems.push_back(std::string(key) + "=" + std::to_string(value) + " is not positive" +
                         what);
    }
  };
  const auto not_negative = [&](const char* key, int32_t value) {
    if (value < 0)
      problems.push_back(std::string(key) + "=" + std::to_string(value) + " is negative");
  };
  const auto port = [&](const char* key, int32_t value) {
    if (value < 1 || value > 65535) {
      problems.push_back(std::string(key) + "=" + std::to_string(value) +
                         " is no TCP port (1 to 65535)");
    }
  };
  positive("SplitDataRowCount", v.SplitDataRowCount, "");
  port("LorvanCentralServerCommunicationPort", v.LorvanCentralServerCommunicationPort);
  positive("ArchiveCreationPeriodInMins", v.ArchiveCreationPeriodInMins,
           ", so the archive timer never fires");
  positive("PacketSendPeriodInMins", v.PacketSendPeriodInMins, ", so the upload timer never fires");
  positive("NomSyncCheckPeriodInMiliS", v.NomSyncCheckPeriodInMiliS,
           ", so the catalogue sync timer never fires");
  positive("SendTimeOut", v.SendTimeOut, "");
  port("FileTransferPort", v.FileTransferPort);
  port("SecondaryDataPort", v.SecondaryDataPort);
  not_negative("ConnectToDBMaxTryCount", v.ConnectToDBMaxTryCount);
  not_negative("ConnectToDBAttemptIntervalInSec", v.ConnectToDBAttemptIntervalInSec);
  if (v.LorvanCentralServerIPAddress.empty()) {
    problems.push_back("LorvanCentralServerIPAddress is empty");
  }
  if (v.DataBaseUser.empty()) problems.push_back("DataBaseUser is empty");
  // The archive names are built by putting the number in place of the one %d.
  const std::string& mask = v.RarFileMask;
  size_t percents = 0;
  for (char c : mask) percents += c == '%' ? 1 : 0;
  if (percents != 1 || mask.find("%d") == std::string::npos) {
    problems.push_back("RarFileMask=" + mask + " must hold %d exactly once and no other %");
  }
  return problems;
}

// Values that cannot be read in their key's form (the default is used in their place).
std::vector<std::string> FormProblems(const IniFile& file) {
  std::vector<std::string> problems;
  for (const TSettingDescription& key : DescribeSettings("/")) {
    const std::optional<std::string> text = file.Read(kSection, key.key);
    if (!text) continue;
    if (key.form == "integer" || key.form == "flag (integer 1)") {
      const std::optional<int32_t> number = ParseSettingsInteger(*text);
      if (!number) {
        problems.push_back(key.key + "=" + *text + " is not an integer; the default " +
                           key.default_value + " is used");
      } else if (key.form != "integer" && *number != 0 && *number != 1) {
        problems.push_back(key.key + "=" + *text + " is neither 1 nor 0; it counts as 0");
      }
    } else if (key.form == "flag 1/0" && *text != "0" && *text != "1") {
      problems.push_back(key.key + "=" + *text + " is neither 1 nor 0; it counts as 0");
    }
  }
  return problems;
}

// "" when a file can be created in `folder` and removed again; otherwise the reason.
std::string WriteProbe(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return "cannot be reached: " + std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  std::string name = IncludeTrailingPathDelimiter(folder) + ".kevrin-check-XXXXXX";
  TUniqueFd fd(::mkstemp(name.data()));
  if (!fd.Valid()) return "cannot be written: " + std::string(std::strerror(errno));
  fd.Reset();
  ::unlink(name.c_str());
  return "";
}

}  // namespace

TCheckLine CheckSettingsFile(const std::string& ini_path, const TSettingsValues& values) {
  const std::string item = "Settings file " + ini_path;
  struct stat st {};
  if (::stat(ini_path.c_str(), &st) != 0) {
    return CheckFailed(item, std::string(std::strerror(errno)) +
                                 "; every setting takes its default: write the file (see README)");
  }
  IniFile file;
  try {
    file = IniFile::Load(ini_path);
  } catch (const std::exception& e) {
    return CheckFailed(item, OneLine(e.what()));
  }
  std::vector<std::string> problems = FormProblems(file);
  for (std::string& problem : RangeProblems(values)) problems.push_back(std::move(problem));
  if (problems.empty()) return CheckOk(item);
  std::string reason;
  for (const std::string& problem : problems) {
    if (!reason.empty()) reason += "; ";
    reason += problem;
  }
  return CheckFailed(item, reason);
}

std::vector<TCheckLine> CheckFolders(const std::string& home_folder,
                                     const TSettingsValues& values) {
  struct TFolder {
    std::string what;
    std::string path;
  };
  std::vector<TFolder> folders = {{"Home folder", home_folder},
                                  {"RarFilesDir", values.RarFilesDir},
                                  {"NomObjectDataDir", values.NomObjectDataDir}};
  if (values.DataBaseHost.empty()) folders.push_back({"DataBaseFolder", values.DataBaseFolder});
  std::vector<TCheckLine> lines;
  for (const TFolder& folder : folders) {
    const std::string item = folder.what + " " + folder.path;
    const std::string problem = WriteProbe(folder.path);
    lines.push_back(problem.empty() ? CheckOk(item) : CheckFailed(item, problem));
  }
  return lines;
}

}  // namespace kevrin
