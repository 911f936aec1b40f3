#include "base/stop_flag.h"

namespace kevrin {
namespace {

thread_local const TStopFlag* current_stop_flag = nullptr;

}  // namespace

const TStopFlag* CurrentStopFlag() {
  return current_stop_flag;
}

TStopFlagScope::TStopFlagScope(const TStopFlag* flag) : previous_(current_stop_flag) {
  current_stop_flag = flag;
}

TStopFlagScope::~TStopFlagScope() {
  current_stop_flag = previous_;
}

}  // namespace kevrin
