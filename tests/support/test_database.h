#pragma once

// Fresh pharmacy databases for tests. A template database is built from
// tests/fixtures/pharmacy/*.sql (name order) with the embedded engine, once per build folder
// and fixture content; each TTestDatabase is a copy of it in a folder of its own, removed
// again by the destructor.
// The folder and file are open to the Firebird server's user, so a test may also reach
// the copy through the server (never through both at once).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.h"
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

// A digest of the fixture scripts (names and contents): the template's cache key.
inline std::string FixtureDigest() {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  const auto mix = [&hash](const std::string& bytes) {
    for (const unsigned char c : bytes) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
  };
  for (const auto& script : FixtureScripts()) {
    mix(script.filename().string());
    mix(std::string(1, '\0'));
    mix(ReadTextFile(script));
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// The template built once under `root` for the fixture scripts as they are: the first test
// process that needs it builds it under an exclusive lock, the others wait and take it. A
// build that dies leaves only its scratch folder, which the next build replaces.
inline std::string CachedTemplateDatabase(const std::string& root) {
  std::filesystem::create_directories(root);
  const std::string ready = root + FixtureDigest() + "/";
  const TUniqueFd lock(::open((root + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.Valid()) throw std::runtime_error("cannot open the lock of " + root);
  while (::flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw std::runtime_error("cannot lock " + root);
  }
  if (!std::filesystem::exists(ready + kDatabaseFileName)) {
    const std::string building = root + "building/";
    std::filesystem::remove_all(building);
    std::filesystem::create_directories(building);
    BuildPharmacyDatabase(building);
    ::chmod((building + kDatabaseFileName).c_str(), 0644);
    std::filesystem::remove_all(ready);
    std::filesystem::rename(building, ready);
  }
  return ready;
}

// The template database, built from the fixture scripts. Test programs of this build share
// one, cached in the build folder; elsewhere each process builds its own on first use.
inline const std::string& TemplateDatabaseFolder() {
#ifdef KEVRIN_BINARY_DIR
  static const std::string kPath =
      CachedTemplateDatabase(std::string(KEVRIN_BINARY_DIR) + "/test-template/");
#else
  static TTempFolder folder(/*shared=*/true);
  static const std::string kPath = [] {
    BuildPharmacyDatabase(folder.Path());
    return folder.Path();
  }();
#endif
  return kPath;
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
