/*
 * Keeps one process-wide list of class pointers behind a reader-writer lock: registration takes it
 * exclusively, lookup shares it. The list holds pointers alone, so a registered TClassInfo has to
 * outlive every later lookup.
 */
#include "protocol/class_registry.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "protocol/string_list.h"

namespace kevrin {
namespace {

struct TRegistry {
  std::shared_mutex mutex;
  std::vector<const TClassInfo*> classes;
};

TRegistry& TheRegistry() {
  static TRegistry registry;
  return registry;
}

const TClassInfo* FindLocked(const TRegistry& registry, std::string_view name) {
  for (const TClassInfo* info : registry.classes) {
    if (SameTextAscii(info->Name(), name)) return info;
  }
  return nullptr;
}

// The caller holds the exclusive lock. Bases go in before the class itself, and a name already
// present, in any letter case, keeps its first entry.
void RegisterLocked(TRegistry& registry, const TClassInfo& info) {
  if (FindLocked(registry, info.Name()) != nullptr) return;
  if (info.Parent() != nullptr) RegisterLocked(registry, *info.Parent());
  registry.classes.push_back(&info);
}

}  // namespace

void ClassRegistry::Register(std::initializer_list<const TClassInfo*> classes) {
  TRegistry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  for (const TClassInfo* info : classes) RegisterLocked(registry, *info);
}

void ClassRegistry::Register(const TClassInfo& info) {
  Register({&info});
}

const TClassInfo* ClassRegistry::Find(std::string_view name) {
  TRegistry& registry = TheRegistry();
  std::shared_lock lock(registry.mutex);
  return FindLocked(registry, name);
}

}  // namespace kevrin
