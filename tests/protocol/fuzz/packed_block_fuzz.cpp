// Unpacks arbitrary bytes as a compressed block, a packed string and a name=value block.
#include <cstdint>

#include "protocol/errors.h"
#include "protocol/message_catalogue.h"
#include "protocol/packed_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kevrin;
  const std::span<const uint8_t> bytes(data, size);
  try {
    TMemoryStream source(bytes), destination;
    DecompressStream(source, destination);
  } catch (const Exception&) {
  }
  try {
    UnpackString(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Exception&) {
  }
  try {
    TMemoryStream block(bytes);
    TStringList list;
    BlockToStringList(list, block);
  } catch (const Exception&) {
  }
  TPharmServerLoginResult result;
  result.CustomerInfo.Assign(bytes);
  result.IsCustomerAuthorized();  // never raises
  return 0;
}
