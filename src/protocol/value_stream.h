#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/memory_stream.h"
#include "protocol/variant.h"

namespace kevrin {

// The tagged value format of the stored object forms and the packed blocks. It shares the
// tag numbers of the component stream (TValueTag) but is a codec of its own: no property
// names, 8-bit strings stored as Windows-1251 bytes, WriteBinary with a tagged count.
//
// Text: the string operations take and return UTF-8 and store Windows-1251 (a character
// without a 1251 form becomes "?"); the Ansi operations move raw 8-bit bytes unchanged.
//
// A writer or reader only refers to its stream; the caller owns the stream. Constructing
// one without a stream throws EAssertionFailed "Parameter is not assigned".

class TQvWriter {
 public:
  explicit TQvWriter(TMemoryStream* stream);
  virtual ~TQvWriter() = default;
  TQvWriter(const TQvWriter&) = delete;
  TQvWriter& operator=(const TQvWriter&) = delete;

  virtual void WriteBuffer(const void* bytes, size_t count);
  virtual void WriteShortString(std::string_view bytes) = 0;
  virtual void WriteTag(uint8_t tag);
  virtual void WriteBoolean(bool value) = 0;
  virtual void WriteChar(char byte);  // one 8-bit character
  virtual void WriteFloat(double value) = 0;
  virtual void WriteSingle(float value) = 0;
  virtual void WriteCurrency(TCurrency value) = 0;
  virtual void WriteDate(TDateTime value) = 0;
  virtual void WriteIdent(std::string_view ident) = 0;
  virtual void WriteInteger(int32_t value) = 0;
  virtual void WriteInt64(int64_t value) = 0;
  virtual void WriteVariant(const Variant& value) = 0;
  virtual void WriteString(std::string_view utf8_text) = 0;
  virtual void WriteWideString(std::u16string_view text) = 0;
  virtual void WriteStringStream(std::string_view bytes) = 0;  // the whole content, raw
  virtual void WriteBinary(const void* bytes, size_t count) = 0;
  virtual void WriteAnsiString(std::string_view bytes) = 0;  // 8-bit string, raw bytes

  TMemoryStream& Stream() { return *stream_; }

 protected:
  TMemoryStream* stream_;
};

class TQvReader {
 public:
  explicit TQvReader(TMemoryStream* stream);
  virtual ~TQvReader() = default;
  TQvReader(const TQvReader&) = delete;
  TQvReader& operator=(const TQvReader&) = delete;

  virtual void ReadBuffer(void* bytes, size_t count);
  virtual std::string ReadShortString();
  virtual uint8_t ReadTag();
  virtual bool ReadBoolean() = 0;
  virtual char ReadChar() = 0;
  virtual double ReadFloat() = 0;
  virtual float ReadSingle() = 0;
  virtual TCurrency ReadCurrency() = 0;
  virtual TDateTime ReadDate() = 0;
  virtual std::string ReadIdent() = 0;
  virtual int32_t ReadInteger() = 0;
  virtual int64_t ReadInt64() = 0;
  virtual Variant ReadVariant() = 0;
  virtual std::string ReadString() = 0;  // UTF-8
  virtual std::u16string ReadWideString() = 0;
  virtual std::string ReadStringStream() = 0;  // raw bytes
  // Reads a binary value into `buffer`; a count above `capacity` (or negative) is refused
  // with EInvalidValue before anything is copied. Returns the count.
  virtual size_t ReadBinary(void* buffer, size_t capacity) = 0;
  virtual std::string ReadAnsiString() = 0;  // raw bytes

  TMemoryStream& Stream() { return *stream_; }

 protected:
  TMemoryStream* stream_;
};

class TQvBinWriter : public TQvWriter {
 public:
  using TQvWriter::TQvWriter;

  void WriteShortString(std::string_view bytes) override;
  void WriteBoolean(bool value) override;
  void WriteFloat(double value) override;
  void WriteSingle(float value) override;
  void WriteCurrency(TCurrency value) override;
  void WriteDate(TDateTime value) override;
  void WriteIdent(std::string_view ident) override;
  void WriteInteger(int32_t value) override;
  void WriteInt64(int64_t value) override;
  // EVariantError "Unsupported variant type" for wide strings, unsigned integers and arrays.
  void WriteVariant(const Variant& value) override;
  void WriteString(std::string_view utf8_text) override;
  void WriteWideString(std::u16string_view text) override;
  void WriteStringStream(std::string_view bytes) override;
  void WriteBinary(const void* bytes, size_t count) override;
  void WriteAnsiString(std::string_view bytes) override;
};

// Every read consumes exactly one value. Wrong kinds raise EInvalidValue "Incorrect value"
// or EInvalidIdentified "Incorrect identifier"; data ending early raises EReadError
// "Stream read error". The position after a failure is not restored.
class TQvBinReader : public TQvReader {
 public:
  using TQvReader::TQvReader;

  bool ReadBoolean() override;
  char ReadChar() override;
  double ReadFloat() override;
  float ReadSingle() override;
  TCurrency ReadCurrency() override;
  TDateTime ReadDate() override;
  std::string ReadIdent() override;
  int32_t ReadInteger() override;
  int64_t ReadInt64() override;
  Variant ReadVariant() override;
  std::string ReadString() override;
  std::u16string ReadWideString() override;
  std::string ReadStringStream() override;
  size_t ReadBinary(void* buffer, size_t capacity) override;
  std::string ReadAnsiString() override;

  // ReadBinary into a new buffer (the count is checked against the bytes left).
  std::vector<uint8_t> ReadBinaryBytes();

 private:
  int32_t ReadIntegerWithTag(uint8_t tag);
  int32_t ReadBinaryCount();
};

inline constexpr const char* kIncorrectValue = "Incorrect value";
inline constexpr const char* kIncorrectIdentifier = "Incorrect identifier";
inline constexpr const char* kUnsupportedVariantType = "Unsupported variant type";

}  // namespace kevrin
