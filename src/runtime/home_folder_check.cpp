/*
 * Decides whether the process may start in its home folder, returning the first problem found as
 * text, or an empty string. The ownership and write-bit rule is applied to the folder first, then
 * to each existing file the service writes there. FolderSafetyProblem applies the same rule to a
 * single folder.
 */
#include "runtime/home_folder_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "runtime/file_helpers.h"
#include "runtime/paths.h"

namespace kevrin {
namespace {

// Why others could change `st`, or "".
std::string OthersMayWrite(const struct stat& st) {
  // Root is accepted as owner because it can change the file whatever the mode says.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "belongs to user " + std::to_string(st.st_uid) + ", not to this process's user";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "can be written by users other than its owner (mode " + FileModeText(st.st_mode) + ")";
  }
  return "";
}

}  // namespace

std::string FileModeText(mode_t mode) {
  // The mask drops the file type bits, so 0100644 gives "0644"; four digits and the ending NUL fit
  // the buffer.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string FolderSafetyProblem(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return OthersMayWrite(st);
}

std::string HomeFolderSafetyProblem(const std::string& home) {
  if (const std::string why = FolderSafetyProblem(home); !why.empty()) {
    return "The home folder " + home + " " + why +
           "; they could aim the service's writes anywhere. Refusing to start";
  }
  std::vector<std::string> files = {
      HomeFolderFile(home, ".ini"),
      HomeFolderFile(home, ".txt"),
      HomeFolderFile(home, ".lock"),
  };
  // ListFolder returns bare names, so the home path, which ends in "/", goes in front of each.
  for (const std::string& name :
       ListFolder(home, std::string(kExecutableName) + "_*.log", false, true)) {
    files.push_back(home + name);
  }
  struct stat st {};
  for (const std::string& file : files) {
    if (::stat(file.c_str(), &st) != 0) continue;
    if (const std::string why = OthersMayWrite(st); !why.empty()) {
      return "The file " + file + " " + why + ". Refusing to start";
    }
  }
  return "";
}

}  // namespace kevrin
