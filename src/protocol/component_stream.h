#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/component.h"
#include "protocol/memory_stream.h"
#include "protocol/value_tag.h"
#include "protocol/variant.h"

namespace kevrin {

// The component stream: "TPF0", then one object record (class name, object name, tagged
// property values, child records). Integers are little-endian; 8-bit strings travel as
// Windows-1251 or, when not plain ASCII, as UTF-8 with their own tag.

// Writes tagged values of the component stream.
class TComponentWriter {
 public:
  explicit TComponentWriter(TMemoryStream& stream) : stream_(stream) {}

  void WriteTag(TValueTag tag);
  void WriteShortString(std::string_view bytes);  // cut to 255 bytes
  // Smallest of tags Int8/Int16/Int32.
  void WriteInteger(int64_t value);
  // As WriteInteger inside the 32-bit range, else Int64.
  void WriteInt64(int64_t value);
  // False/True/Null/nil by their tags (case ignored), anything else as Ident.
  void WriteIdent(std::string_view ident);
  // An 8-bit string given as UTF-8 text: Utf8String when its Windows-1251 form is not
  // plain ASCII, else String (up to 255 bytes) or LongString.
  void WriteString(std::string_view utf8_text);
  // WideString, or the 8-bit rule when the UTF-8 form is shorter than two bytes per unit.
  void WriteWideString(std::u16string_view text);
  void WriteFloat(double value);  // Extended
  void WriteBinary(const std::vector<uint8_t>& bytes);
  // EWriteError "Stream write error" for arrays.
  void WriteVariant(const Variant& value);
  void WriteRaw(const void* bytes, size_t count) { stream_.Write(bytes, count); }

 private:
  TMemoryStream& stream_;
};

// Reads tagged values of the component stream. Wrong kinds raise EReadError
// "Invalid property value", data ending early "Stream read error".
class TComponentReader {
 public:
  explicit TComponentReader(TMemoryStream& stream) : stream_(stream) {}

  TValueTag PeekTag() const { return static_cast<TValueTag>(stream_.PeekByte()); }
  TValueTag ReadTag() { return static_cast<TValueTag>(stream_.ReadByte()); }
  bool EndOfList() const { return stream_.PeekByte() == 0; }
  std::string ReadShortString();
  int32_t ReadInteger();     // Int8/Int16/Int32
  int64_t ReadInt64();       // Int64 or a 32-bit integer
  std::string ReadIdent();   // Null, Ident, False, True, nil (high bit ignored)
  std::string ReadString();  // 8-bit string as UTF-8 text
  std::u16string ReadWideString();
  double ReadFloat();                 // Extended, or an integer converted
  std::vector<uint8_t> ReadBinary();  // Binary: count, bytes
  Variant ReadVariant();              // "Stream read error" for other tags
  // Skips one value of any tag; lists and collections at most kMaxNesting deep.
  void SkipValue();
  TMemoryStream& Stream() { return stream_; }

 private:
  void SkipValue(int depth);
  std::string ReadUtf8Bytes(TValueTag tag);

  TMemoryStream& stream_;
};

// Child records and nested lists are read at most this deep.
inline constexpr int kMaxNesting = 16;

// Empties `buffer`, writes the component stream of `object` (its published properties
// that differ from their defaults, then its custom properties) and sets the position to 0.
void EncodeMessage(TMemoryStream& buffer, const TComponent& object);

// Decodes one root object from the start of `buffer`; the class must be registered
// (ClassRegistry). Raises EReadError with the system's texts ("Invalid stream format",
// "Class %s not found", "Error reading %s%s%s: %s", ...) and returns nothing then.
// Decoding holds a process-wide lock.
std::unique_ptr<TComponent> DecodeMessage(TMemoryStream& buffer);

}  // namespace kevrin
