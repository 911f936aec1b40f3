#pragma once

// Fresh pharmacy databases for tests. The first use in a test program builds a template
// database from tests/fixtures/pharmacy/*.sql (name order) with the embedded engine; each
// TTestDatabase is a copy of it in a folder of its own, removed again by the destructor.
// The folder and file are open to the Firebird server's user, so a test may also reach
// the copy through the server (never through both at once).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/data_module.h"
#include "database/fb_api.h"
#include "support/temp_folder.h"

#ifndef KEVRIN_SOURCE_DIR
#error "KEVRIN_SOURCE_DIR must name the source tree"
#endif

namespace kevrin::testkit {

inline const std::string kDatabaseFileName(kevrin::kDatabaseFileName);

// Settings for the embedded engine on `folder`: one connection attempt.
inline TSettingsValues EmbeddedSettings(const std::string& folder) {
  TSettingsValues s;
  s.DataBaseHost = "";
  s.DataBaseFolder = folder;
  s.DataBaseUser = "SYSDBA";
  s.DataBasePassword = "";
  s.ConnectToDBMaxTryCount = 0;
  s.ConnectToDBAttemptIntervalInSec = 0;
  return s;
}

// The SYSDBA password of the local server (KEVRIN_TEST_FB_PASSWORD), if the test run has it.
inline std::optional<std::string> ServerPassword() {
  const char* p = std::getenv("KEVRIN_TEST_FB_PASSWORD");
  if (p == nullptr || *p == '\0') return std::nullopt;
  return std::string(p);
}

inline std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixture scripts in the order they run.
inline std::vector<std::filesystem::path> FixtureScripts() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(KEVRIN_SOURCE_DIR) +
                                                           "/tests/fixtures/pharmacy")) {
    if (e.is_regular_file() && e.path().extension() == ".sql") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Creates an empty database file (dialect 3, WIN1251) with the embedded engine.
inline void CreateEmptyDatabase(const std::string& path) {
  fb::TAttachment db;
  db.Create({path, "SYSDBA", "", "WIN1251"}, "WIN1251");
  db.Detach();
}

// Builds a database at `path` from the fixture scripts with the embedded engine.
inline void BuildPharmacyDatabase(const std::string& folder) {
  CreateEmptyDatabase(folder + kDatabaseFileName);
  TDMHooks hooks;
  hooks.report_connect_error = [](const EDatabaseError& e) { throw std::runtime_error(e.what()); };
  TDM dm(EmbeddedSettings(folder), hooks);
  for (const auto& script : FixtureScripts()) {
    try {
      dm.RunScript(ReadTextFile(script));
      dm.Commit();
      dm.StartTransaction();
    } catch (const std::exception& e) {
      throw std::runtime_error(script.string() + ": " + e.what());
    }
  }
}

// The template database of this test program, built on first use.
inline const std::string& TemplateDatabaseFolder() {
  static TTempFolder folder(/*shared=*/true);
  static bool built = [] {
    BuildPharmacyDatabase(folder.Path());
    return true;
  }();
  (void)built;
  static const std::string path = folder.Path();
  return path;
}

// One fresh pharmacy database for one test.
class TTestDatabase {
 public:
  TTestDatabase() {
    const std::string& source = TemplateDatabaseFolder();
    std::filesystem::copy_file(source + kDatabaseFileName, Path());
    ::chmod(Path().c_str(), 0666);
  }
  // The folder ends with "/" and holds LorvanXP2.gdb.
  std::string Folder() const { return folder_.Path(); }
  std::string Path() const { return folder_.Path() + kDatabaseFileName; }
  // The embedded engine, one connection attempt.
  TSettingsValues Settings() const { return EmbeddedSettings(Folder()); }
  // The server on the loopback address as SYSDBA (needs ServerPassword()).
  TSettingsValues ServerSettings() const {
    TSettingsValues s = Settings();
    s.DataBaseHost = "127.0.0.1";
    s.DataBasePassword = ServerPassword().value_or("");
    return s;
  }

 private:
  TTempFolder folder_{/*shared=*/true};
};

}  // namespace kevrin::testkit
