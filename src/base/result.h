#pragma once

#include <string>
#include <utility>

namespace kevrin {

// How an operation a service drives ended (an upload of an archive, an exchange of the
// sync pass): done, or failed with the text a person reads, as it goes to the log, a
// status figure or a stored error. Inside a layer errors are exceptions; the operation
// catches them at its edge and answers with a TResult.
struct TResult {
  bool ok = false;
  // Why it failed. Empty when it is done, except where a result type built on this one
  // says otherwise.
  std::string error;

  static TResult Done() { return {true, {}}; }
  static TResult Failed(std::string why) { return {false, std::move(why)}; }
};

}  // namespace kevrin
