#pragma once

// Helpers of the archive tests: the stand-in archiver in a home folder, and what the tar
// archives it makes hold.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtime/file_helpers.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace kevrin::testkit {

// Puts the stand-in archiver "rar" into `home` (ending in "/").
inline void InstallStandInArchiver(const std::string& home) {
  const std::string target = home + "rar";
  std::filesystem::copy_file(std::string(KEVRIN_SOURCE_DIR) + "/tests/archive/rar", target,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
}

// Runs tar with `args`; returns its standard output, or throws when it fails.
inline std::string RunTar(const std::vector<std::string>& args) {
  const TProgramRun tar = RunProgram("/usr/bin/tar", args, std::chrono::seconds(30));
  if (tar.exit_code != 0) throw std::runtime_error("tar failed: " + tar.err);
  return tar.out;
}

// The member names of an archive, sorted.
inline std::vector<std::string> ArchiveMembers(const std::string& archive) {
  std::vector<std::string> names;
  std::string listing = RunTar({"-tf", archive});
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    if (end > start) names.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string ArchiveMember(const std::string& archive, const std::string& name) {
  return RunTar({"-xOf", archive, name});
}

// The values of attribute ID of the ROW elements of a data-packet text.
inline std::set<long long> RowIds(const std::string& xml) {
  std::set<long long> ids;
  for (size_t row = xml.find("<ROW "); row != std::string::npos; row = xml.find("<ROW ", row + 1)) {
    const size_t end = xml.find('>', row);
    const std::string element = xml.substr(row, end == std::string::npos ? end : end - row);
    // " ID=" and not the end of another name such as TABLE_ID.
    const size_t at = element.find(" ID=\"");
    if (at == std::string::npos) continue;
    ids.insert(std::stoll(element.substr(at + 5)));
  }
  return ids;
}

// Counts the ROW elements of a data-packet text.
inline size_t RowCount(const std::string& xml) {
  size_t count = 0;
  for (size_t at = xml.find("<ROW "); at != std::string::npos; at = xml.find("<ROW ", at + 1)) {
    ++count;
  }
  return count;
}

// The change-log IDs (REPL_ITEMS[*].xml) in an archive, each once per member that holds it.
inline std::multiset<long long> ChangeLogIdsInArchive(const std::string& archive) {
  std::multiset<long long> ids;
  const std::vector<std::string> members = ArchiveMembers(archive);
  for (const std::string& member : std::set<std::string>(members.begin(), members.end())) {
    if (member.rfind("REPL_ITEMS[", 0) != 0) continue;
    for (long long id : RowIds(ArchiveMember(archive, member))) ids.insert(id);
  }
  return ids;
}

// The change-log IDs in the archives of `folder` (ending in "/") whose names end with
// `ending`, each once per archive entry that holds it (an entry stored twice counts twice).
inline std::multiset<long long> ChangeLogIdsInArchives(const std::string& folder,
                                                       const std::string& ending = ".rar") {
  std::multiset<long long> ids;
  for (const std::string& name : ListFolder(folder, "*" + ending, false, true)) {
    for (const std::string& member : ArchiveMembers(folder + name)) {
      if (member.rfind("REPL_ITEMS[", 0) != 0) continue;
      for (long long id : RowIds(ArchiveMember(folder + name, member))) ids.insert(id);
    }
  }
  return ids;
}

// The change-log IDs (REPL_ITEMS[*].xml) in a work folder (ending in "/"), each once per
// file that holds it.
inline std::multiset<long long> ChangeLogIdsInFolder(const std::string& folder) {
  std::multiset<long long> ids;
  for (const std::string& file : ListFolder(folder, "REPL_ITEMS[*.xml", false, true)) {
    for (long long id : RowIds(ReadFile(folder + file))) ids.insert(id);
  }
  return ids;
}

inline bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

}  // namespace kevrin::testkit
