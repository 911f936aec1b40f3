#pragma once

// File checks of the runtime tests; scratch folders and file reading come from the shared
// test support.

#include <sys/stat.h>

#include <string>

#include "support/temp_folder.h"

namespace kevrin::testkit {

inline bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace kevrin::testkit
