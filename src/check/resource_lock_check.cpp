#include "check/resource_lock_check.h"

#include <cstdint>
#include <exception>
#include <string>

namespace kevrin {
namespace {

struct TUsedLock {
  int32_t number;
  const char* use;
  const char* while_taken;
};

constexpr TUsedLock kUsedLocks[] = {
    {4, "article saves",
     "every article save of the central server's actions waits 15 s and is refused"},
    {16, "catalogue change requests",
     "every update of a catalogue change request waits 15 s before it is made"},
};

std::string ItemOf(const TUsedLock& lock) {
  return "Resource lock " + std::to_string(lock.number) + " (" + lock.use + ")";
}

}  // namespace

std::vector<TCheckLine> ResourceLocksNotChecked(const std::string& reason) {
  std::vector<TCheckLine> lines;
  for (const TUsedLock& lock : kUsedLocks) {
    lines.push_back({ItemOf(lock), TCheckStatus::kNotChecked, reason});
  }
  return lines;
}

std::vector<TCheckLine> CheckResourceLocks(TDM& dm) {
  std::vector<TCheckLine> lines;
  for (const TUsedLock& lock : kUsedLocks) {
    const std::string item = ItemOf(lock);
    try {
      const std::vector<TValue> row =
          dm.QueryValues("SELECT IS_LOCKED FROM LOCKS WHERE ID = " + std::to_string(lock.number));
      dm.CommitRetaining();
      if (row.empty() || row[0].IsNull() || !CharToBool(row[0].AsString())) {
        lines.push_back(CheckOk(item, "free"));
        continue;
      }
      lines.push_back(CheckFailed(
          item, std::string("taken: ") + lock.while_taken +
                    "; if it is still taken a minute later, see the README on freeing it"));
    } catch (const std::exception& e) {
      lines.push_back(CheckFailed(item, "cannot be read: " + OneLine(e.what())));
    }
  }
  return lines;
}

}  // namespace kevrin
