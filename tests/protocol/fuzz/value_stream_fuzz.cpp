// Reads arbitrary bytes with the value reader: the first byte picks the operations, the
// rest is the stream. Every read must give a value or one of the reader's errors.
#include <cstdint>

#include "protocol/errors.h"
#include "protocol/value_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kevrin;
  if (size == 0) return 0;
  const uint8_t plan = data[0];
  TMemoryStream stream(std::span<const uint8_t>(data + 1, size - 1));
  TQvBinReader reader(&stream);
  for (int step = 0; step < 64 && stream.Remaining() > 0; ++step) {
    try {
      switch ((plan + step) % 16) {
        case 0:
          reader.ReadBoolean();
          break;
        case 1:
          reader.ReadChar();
          break;
        case 2:
          reader.ReadFloat();
          break;
        case 3:
          reader.ReadSingle();
          break;
        case 4:
          reader.ReadCurrency();
          break;
        case 5:
          reader.ReadDate();
          break;
        case 6:
          reader.ReadIdent();
          break;
        case 7:
          reader.ReadInteger();
          break;
        case 8:
          reader.ReadInt64();
          break;
        case 9:
          reader.ReadString();
          break;
        case 10:
          reader.ReadWideString();
          break;
        case 11:
          reader.ReadStringStream();
          break;
        case 12: {
          uint8_t buffer[64];
          reader.ReadBinary(buffer, sizeof buffer);
          break;
        }
        case 13:
          reader.ReadBinaryBytes();
          break;
        case 14:
          reader.ReadShortString();
          break;
        default: {
          const Variant v = reader.ReadVariant();
          TMemoryStream out;
          TQvBinWriter writer(&out);
          try {
            writer.WriteVariant(v);
          } catch (const EVariantError&) {
          }
        }
      }
    } catch (const Exception&) {
      // A documented error; the stream position is not restored, so go on from there.
    }
  }
  return 0;
}
