#pragma once

#include <initializer_list>
#include <string_view>

#include "protocol/component.h"

namespace kevrin {

// The process-wide table of the classes a component stream may name. Registering a class
// also registers its base classes that are not registered yet; lookup ignores ASCII case.
class ClassRegistry {
 public:
  static void Register(std::initializer_list<const TClassInfo*> classes);
  static void Register(const TClassInfo& info);
  // The registered class of that name, or null.
  static const TClassInfo* Find(std::string_view name);
};

}  // namespace kevrin
