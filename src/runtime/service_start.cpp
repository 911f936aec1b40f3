/*
 * Holds one process-wide database check and runs it for a starting service, logging a refusal
 * under that service's name.
 */
#include "runtime/service_start.h"

#include <mutex>
#include <string>
#include <utility>

#include "runtime/log.h"

namespace kevrin {
namespace {

constexpr const char* kMinimumDatabaseVersion = "2.3.32.0";

std::mutex g_mutex;
TDatabaseStartCheck g_check;

}  // namespace

void SetDatabaseStartCheck(TDatabaseStartCheck check) {
  std::lock_guard lock(g_mutex);
  g_check = std::move(check);
}

bool RunDatabaseStartCheck(std::string_view sender) {
  TDatabaseStartCheck check;
  {
    std::lock_guard lock(g_mutex);
    // Copied under the lock but called outside it, so a slow check does not block
    // SetDatabaseStartCheck and may even call it.
    check = g_check;
  }
  if (!check) return false;
  if (check(sender)) return true;
  WriteLog(sender, std::string("Версията на базата данни е твърде стара! Минималната "
                               "задължителна версия е ") +
                       kMinimumDatabaseVersion + ".");
  return false;
}

}  // namespace kevrin
