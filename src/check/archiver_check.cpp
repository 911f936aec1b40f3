#include "check/archiver_check.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>

#include "archive/archiver.h"
#include "base/string_helpers.h"
#include "platform/process.h"
#include "runtime/file_helpers.h"

namespace kevrin {
namespace {

// A scratch folder under $TMPDIR (or /tmp), removed with everything in it.
class TScratchFolder {
 public:
  TScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        IncludeTrailingPathDelimiter(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
        "kevrin-check-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = IncludeTrailingPathDelimiter(pattern);
  }
  ~TScratchFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;

  // Ends in "/"; empty when the folder could not be made.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The last line of a file that is not blank, at most 200 characters.
std::string LastLine(const std::string& path) {
  std::ifstream in(path);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    line = OneLine(line);
    if (!line.empty()) last = line;
  }
  if (last.size() > 200) last.resize(200);
  return last;
}

}  // namespace

TCheckLine CheckArchiver(const std::string& home_folder, const TSettingsValues& values,
                         std::chrono::milliseconds limit) {
  const std::string home = IncludeTrailingPathDelimiter(home_folder);
  const std::string program = ArchiverProgram(home);
  const std::string item = "Archiver " + program;
  if (values.BlockStandardReplType) {
    return {item, TCheckStatus::kNotUsed, "BlockStandardReplType=1 blocks archive building"};
  }
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    return CheckFailed(item, std::string(std::strerror(errno)) +
                                 " - put the archiver rar into the home folder (mode 0755)");
  }
  if (!S_ISREG(st.st_mode)) return CheckFailed(item, "is not a file");
  if (::access(program.c_str(), X_OK) != 0) {
    return CheckFailed(item, "is not executable - chmod 0755 " + program);
  }

  TScratchFolder scratch;
  if (scratch.Path().empty()) {
    return CheckFailed(item,
                       "no scratch folder for a trial run: " + std::string(std::strerror(errno)));
  }
  // The call the archive generator makes, on the scratch folder: the same program and
  // switches (-df included) pack the *.xml files there.
  const std::string probe = scratch.Path() + "probe.xml";
  const std::string archive = scratch.Path() + "probe.rar";
  const TArchiverCall call = ArchiverCall(home, archive, scratch.Path());
  const std::string output = scratch.Path() + "output.txt";
  {
    std::ofstream out(probe);
    out << "<?xml version=\"1.0\"?><probe/>\n";
    if (!out) return CheckFailed(item, "cannot write a file to pack in " + scratch.Path());
  }
  std::optional<int> code;
  try {
    TChildProcess::TSpawnOptions options;
    options.working_folder = scratch.Path();
    options.output_file = output;
    TChildProcess child(call.program, call.args, options);
    code = child.Wait(limit);
    if (!code) {
      child.Kill();
      return CheckFailed(
          item, "a trial run did not end within " + std::to_string(limit.count() / 1000) + " s");
    }
  } catch (const std::exception& e) {
    return CheckFailed(item, "cannot be started: " + OneLine(e.what()));
  }
  if (*code != 0) {
    std::string reason = "a trial run ended with exit code " + std::to_string(*code);
    const std::string said = LastLine(output);
    if (!said.empty()) reason += ": " + said;
    return CheckFailed(item, reason);
  }
  if (!PathExists(archive)) return CheckFailed(item, "a trial run made no archive");
  if (PathExists(probe)) return CheckFailed(item, "a trial run left the packed file behind (-df)");
  return CheckOk(item);
}

}  // namespace kevrin
