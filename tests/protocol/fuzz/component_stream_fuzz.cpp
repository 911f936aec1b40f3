// Decodes arbitrary bytes as a component stream. Every input must give an object or one
// of the codec's errors; a decoded object must encode, and its encoding must decode and
// encode to the same bytes again.
#include <cstdint>
#include <cstdlib>

#include "protocol/component_stream.h"
#include "protocol/errors.h"
#include "protocol/exchange.h"
#include "protocol/message_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kevrin;
  static const bool registered = (RegisterProtocolClasses(), true);
  (void)registered;
  TMemoryStream input(std::span<const uint8_t>(data, size));
  std::unique_ptr<TComponent> object;
  try {
    object = DecodeMessage(input);
  } catch (const Exception&) {
    return 0;
  }
  TMemoryStream first;
  EncodeMessage(first, *object);
  std::unique_ptr<TComponent> again = DecodeMessage(first);
  TMemoryStream second;
  EncodeMessage(second, *again);
  if (first.Bytes() != second.Bytes()) std::abort();
  if (auto* result = dynamic_cast<TPharmServerLoginResult*>(object.get())) {
    JudgeReply(*result);  // never raises
  }
  return 0;
}
