#pragma once

// Scratch folders and small file helpers shared by the tests of every subsystem.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kevrin::testkit {

// A fresh folder under the system temp folder, removed with everything in it.
// A shared folder (mode 0777) is writable by the Firebird server's own user as well.
class TTempFolder {
 public:
  explicit TTempFolder(bool shared = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kevrin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    if (shared) ::chmod(pattern.c_str(), 0777);
    path_ = pattern + "/";
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  // The folder, ending in "/".
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace kevrin::testkit
