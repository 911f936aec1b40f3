// Linked into every test program that uses the database: the database client ends after the
// last test, before the process exits, as it does in the service. Its threads then end before
// the exit handlers run (the leak checker of the sanitizer build runs among them).
//
// The client also loads the Unicode libraries (ICU) for the engine and unloads them again,
// while a thread of its own that lives on to the exit has touched their thread-local data:
// the leak checker, scanning that thread's thread-local blocks at exit, then reads an
// unmapped module and crashes. The libraries are loaded here once more and kept for the
// life of the process, so the scan only ever finds mapped memory.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "database/data_module.h"

namespace {

class TDatabaseClientShutdown : public ::testing::Environment {
 public:
  void TearDown() override { kevrin::ShutdownDatabaseClient(); }
};

[[maybe_unused]] ::testing::Environment* const kShutdown =
    ::testing::AddGlobalTestEnvironment(new TDatabaseClientShutdown);

// Keeps every installed libicuuc.so.<N> and libicui18n.so.<N> mapped until the process ends.
bool PinUnicodeLibraries() {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/usr/lib/x86_64-linux-gnu", error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    for (const std::string prefix : {"libicuuc.so.", "libicui18n.so."}) {
      const std::string version = name.substr(std::min(name.size(), prefix.size()));
      if (name.starts_with(prefix) && !version.empty() &&
          version.find_first_not_of("0123456789") == std::string::npos) {
        ::dlopen(it->path().c_str(), RTLD_NOW | RTLD_NODELETE);
      }
    }
  }
  return true;
}

[[maybe_unused]] const bool kUnicodePinned = PinUnicodeLibraries();

}  // namespace
