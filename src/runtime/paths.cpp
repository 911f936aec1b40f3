/*
 * Finds the folder the program's files live in and builds their paths. HomeFolder tries the
 * override, then KEVRIN_HOME, then the executable's folder, and caches nothing, so a changed
 * override counts from the next call. The override is guarded by a mutex and stored with its
 * trailing delimiter already added.
 */
#include "runtime/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/string_helpers.h"

namespace kevrin {
namespace {

std::mutex g_home_mutex;
std::string g_home_override;

// The folder of /proc/self/exe, or "./" when the link cannot be read.
std::string ExecutableFolder() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return "./";
    // readlink truncates silently, so a result that fills the buffer may be cut; the buffer is
    // doubled and the link read again.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const auto slash = buffer.rfind('/');
  if (slash == std::string::npos) return "./";
  return buffer.substr(0, slash + 1);
}

}  // namespace

std::string HomeFolder() {
  {
    std::lock_guard lock(g_home_mutex);
    if (!g_home_override.empty()) return g_home_override;
  }
  if (const char* env = std::getenv("KEVRIN_HOME"); env != nullptr && *env != '\0') {
    return IncludeTrailingPathDelimiter(env);
  }
  return ExecutableFolder();
}

void SetHomeFolder(const std::string& folder) {
  std::lock_guard lock(g_home_mutex);
  g_home_override = folder.empty() ? std::string() : IncludeTrailingPathDelimiter(folder);
}

std::string HomeFilePath(const std::string& extension) {
  return HomeFolderFile(HomeFolder(), extension);
}

std::string HomeFolderFile(const std::string& home, const std::string& extension) {
  return home + kExecutableName + extension;
}

}  // namespace kevrin
