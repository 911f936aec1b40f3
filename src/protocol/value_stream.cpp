/*
 * Encodes values into a memory stream as a one-byte tag plus whatever payload that tag needs, and
 * decodes them again. The writer chooses the form from the value, by range for integers and by
 * length for byte strings, so the reader has to accept each form the writer may pick. Variants are
 * routed to the same typed methods, by the variant's type when writing and by a peeked tag when
 * reading. Both sides work at the current position of a stream the caller owns, so values must be
 * read back in the order they were written.
 */
#include "protocol/value_stream.h"

#include <limits>

#include "base/text_encoding.h"
#include "protocol/byte_order.h"
#include "protocol/errors.h"
#include "protocol/extended_float.h"
#include "protocol/value_tag.h"

namespace kevrin {
namespace {

// Runs in the constructors' initializer lists, so a null stream is refused before any method can
// dereference it.
TMemoryStream* Required(TMemoryStream* stream) {
  if (stream == nullptr) throw EAssertionFailed("Parameter is not assigned");
  return stream;
}

}  // namespace

// ---- TQvWriter ----

TQvWriter::TQvWriter(TMemoryStream* stream) : stream_(Required(stream)) {}

void TQvWriter::WriteBuffer(const void* bytes, size_t count) {
  stream_->Write(bytes, count);
}

void TQvWriter::WriteTag(uint8_t tag) {
  stream_->Write(&tag, 1);
}

// Goes through the virtual WriteAnsiString, so with TQvBinWriter 'A' becomes the kString tag 6,
// the length 1 and the byte 0x41, which is the form ReadChar expects.
void TQvWriter::WriteChar(char byte) {
  WriteAnsiString(std::string_view(&byte, 1));
}

// ---- TQvReader ----

TQvReader::TQvReader(TMemoryStream* stream) : stream_(Required(stream)) {}

void TQvReader::ReadBuffer(void* bytes, size_t count) {
  stream_->ReadBuffer(bytes, count);
}

// Expects no tag, just a length byte and that many raw bytes; ReadIdent calls it after consuming
// the kIdent tag.
std::string TQvReader::ReadShortString() {
  const uint8_t length = stream_->ReadByte();
  return stream_->ReadString(length);
}

uint8_t TQvReader::ReadTag() {
  return stream_->ReadByte();
}

// ---- TQvBinWriter ----

void TQvBinWriter::WriteShortString(std::string_view bytes) {
  // The length prefix is a single byte, so longer input is cut to its first 255 bytes.
  if (bytes.size() > 255) bytes = bytes.substr(0, 255);
  const auto length = static_cast<uint8_t>(bytes.size());
  WriteBuffer(&length, 1);
  WriteBuffer(bytes.data(), bytes.size());
}

// The tag alone carries the value; no payload follows.
void TQvBinWriter::WriteBoolean(bool value) {
  WriteTag(TagByte(value ? TValueTag::kTrue : TValueTag::kFalse));
}

// TValueTag has no tag for a plain double, so the value is stored in the extended form and
// ReadFloat converts it back.
void TQvBinWriter::WriteFloat(double value) {
  WriteTag(TagByte(TValueTag::kExtended));
  const TExtended80 bytes = DoubleToExtended(value);
  WriteBuffer(bytes.data(), bytes.size());
}

void TQvBinWriter::WriteSingle(float value) {
  WriteTag(TagByte(TValueTag::kSingle));
  WriteFloatBits(*stream_, value);
}

// Stores the scaled integer itself, so no floating-point rounding can creep in.
void TQvBinWriter::WriteCurrency(TCurrency value) {
  WriteTag(TagByte(TValueTag::kCurrency));
  WriteLittleEndian<int64_t>(*stream_, value.units);
}

void TQvBinWriter::WriteDate(TDateTime value) {
  WriteTag(TagByte(TValueTag::kDate));
  WriteDoubleBits(*stream_, value.ole);
}

// SpecialIdentTag ignores letter case, so "TRUE" is stored as the bare kTrue tag and reads back as
// "True"; a name without a tag of its own keeps its spelling.
void TQvBinWriter::WriteIdent(std::string_view ident) {
  if (const std::optional<TValueTag> special = SpecialIdentTag(ident)) {
    WriteTag(TagByte(*special));
  } else {
    WriteTag(TagByte(TValueTag::kIdent));
    WriteShortString(ident);
  }
}

// Picks the narrowest signed form: 127 takes two bytes with its tag, 128 takes three and 32768
// takes five.
void TQvBinWriter::WriteInteger(int32_t value) {
  if (value >= -128 && value <= 127) {
    WriteTag(TagByte(TValueTag::kInt8));
    WriteLittleEndian<int8_t>(*stream_, static_cast<int8_t>(value));
  } else if (value >= -32768 && value <= 32767) {
    WriteTag(TagByte(TValueTag::kInt16));
    WriteLittleEndian<int16_t>(*stream_, static_cast<int16_t>(value));
  } else {
    WriteTag(TagByte(TValueTag::kInt32));
    WriteLittleEndian<int32_t>(*stream_, value);
  }
}

// Values in the 32-bit range go through WriteInteger, so 2147483647 is stored as kInt32 and
// 2147483648 is the first positive value to need kInt64. ReadInt64 therefore accepts the narrower
// tags too.
void TQvBinWriter::WriteInt64(int64_t value) {
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    WriteInteger(static_cast<int32_t>(value));
  } else {
    WriteTag(TagByte(TValueTag::kInt64));
    WriteLittleEndian<int64_t>(*stream_, value);
  }
}

// The exact integer type is not preserved: a ShortInt, or an Int64 holding 5, is stored as kInt8
// and comes back from ReadVariant as an Integer. Empty and Null keep separate tags so that they
// stay distinct.
void TQvBinWriter::WriteVariant(const Variant& value) {
  switch (value.Type()) {
    case TVarType::kEmpty:
      WriteTag(TagByte(TValueTag::kNil));
      return;
    case TVarType::kNull:
      WriteTag(TagByte(TValueTag::kNull));
      return;
    case TVarType::kShortInt:
    case TVarType::kSmallInt:
    case TVarType::kInteger:
      WriteInteger(static_cast<int32_t>(value.IntegerValue()));
      return;
    case TVarType::kSingle:
      WriteSingle(static_cast<float>(value.FloatValue()));
      return;
    case TVarType::kDouble:
      WriteFloat(value.FloatValue());
      return;
    case TVarType::kCurrency:
      WriteCurrency(value.CurrencyValue());
      return;
    case TVarType::kDate:
      WriteDate(TDateTime{value.FloatValue()});
      return;
    case TVarType::kBoolean:
      WriteBoolean(value.BooleanValue());
      return;
    case TVarType::kInt64:
      WriteInt64(value.IntegerValue());
      return;
    case TVarType::kString:
      WriteString(value.StringValue());
      return;
    default:
      throw EVariantError(kUnsupportedVariantType);
  }
}

// Converts first, so the length prefix counts Windows-1251 bytes: a Cyrillic letter taking two
// bytes in UTF-8 counts as one.
void TQvBinWriter::WriteString(std::string_view utf8_text) {
  WriteAnsiString(Utf8ToCp1251(utf8_text));
}

// 255 bytes still fit the one-byte length of kString; from 256 on, kLongString with a four-byte
// length is used.
void TQvBinWriter::WriteAnsiString(std::string_view bytes) {
  if (bytes.size() < 256) {
    WriteTag(TagByte(TValueTag::kString));
    WriteLittleEndian<uint8_t>(*stream_, static_cast<uint8_t>(bytes.size()));
  } else {
    // Checked before the tag is written, so a refused string leaves nothing behind in the stream.
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw EWriteError("Stream write error");
    }
    WriteTag(TagByte(TValueTag::kLongString));
    WriteLittleEndian<uint32_t>(*stream_, static_cast<uint32_t>(bytes.size()));
  }
  WriteBuffer(bytes.data(), bytes.size());
}

void TQvBinWriter::WriteWideString(std::u16string_view text) {
  // The prefix counts UTF-16 units, not bytes. Halving the limit keeps the payload within a signed
  // 32-bit size: 1073741823 units make 2147483646 bytes.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 2) {
    throw EWriteError("Stream write error");
  }
  WriteTag(TagByte(TValueTag::kWideString));
  WriteLittleEndian<uint32_t>(*stream_, static_cast<uint32_t>(text.size()));
  for (char16_t unit : text) WriteLittleEndian<uint16_t>(*stream_, unit);
}

void TQvBinWriter::WriteStringStream(std::string_view bytes) {
  WriteAnsiString(bytes);
}

// The count is itself a tagged integer, so its width varies: five data bytes are preceded by kSet
// (11), kInt8 (2) and 5.
void TQvBinWriter::WriteBinary(const void* bytes, size_t count) {
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw EWriteError("Stream write error");
  }
  WriteTag(TagByte(TValueTag::kSet));
  WriteInteger(static_cast<int32_t>(count));
  WriteBuffer(bytes, count);
}

// ---- TQvBinReader ----

int32_t TQvBinReader::ReadIntegerWithTag(uint8_t tag) {
  // The caller has already consumed the tag and passes it in. That lets the float, currency, date
  // and 64-bit readers test for their own tag first and fall back to a stored integer here. Narrow
  // forms are sign-extended, so the byte 0xFF under kInt8 gives -1.
  switch (static_cast<TValueTag>(tag)) {
    case TValueTag::kInt8:
      return ReadLittleEndian<int8_t>(*stream_);
    case TValueTag::kInt16:
      return ReadLittleEndian<int16_t>(*stream_);
    case TValueTag::kInt32:
      return ReadLittleEndian<int32_t>(*stream_);
    default:
      throw EInvalidValue(kIncorrectValue);
  }
}

bool TQvBinReader::ReadBoolean() {
  return ReadTag() == TagByte(TValueTag::kTrue);
}

char TQvBinReader::ReadChar() {
  if (ReadTag() != TagByte(TValueTag::kString)) throw EInvalidValue(kIncorrectValue);
  // An empty string or one of several bytes is refused, with its tag and length already consumed.
  if (stream_->ReadByte() != 1) throw EInvalidValue(kIncorrectValue);
  return static_cast<char>(stream_->ReadByte());
}

double TQvBinReader::ReadFloat() {
  const uint8_t tag = ReadTag();
  if (tag == TagByte(TValueTag::kExtended)) {
    TExtended80 bytes;
    ReadBuffer(bytes.data(), bytes.size());
    return ExtendedToDouble(bytes);
  }
  return ReadIntegerWithTag(tag);
}

float TQvBinReader::ReadSingle() {
  const uint8_t tag = ReadTag();
  if (tag == TagByte(TValueTag::kSingle)) return ReadFloatBits(*stream_);
  // A float holds integers exactly up to 2^24; 16777217 becomes 16777216.
  return static_cast<float>(ReadIntegerWithTag(tag));
}

TCurrency TQvBinReader::ReadCurrency() {
  const uint8_t tag = ReadTag();
  if (tag == TagByte(TValueTag::kCurrency)) return TCurrency{ReadLittleEndian<int64_t>(*stream_)};
  // Widened to 64 bits before scaling, because the product can exceed the 32-bit range.
  return TCurrency{int64_t{ReadIntegerWithTag(tag)} * TCurrency::kScale};
}

TDateTime TQvBinReader::ReadDate() {
  const uint8_t tag = ReadTag();
  if (tag == TagByte(TValueTag::kDate)) return TDateTime{ReadDoubleBits(*stream_)};
  return TDateTime{static_cast<double>(ReadIntegerWithTag(tag))};
}

std::string TQvBinReader::ReadIdent() {
  // The top bit is cleared before matching, so the byte 0x87 is treated as kIdent (7).
  const auto tag = static_cast<TValueTag>(ReadTag() & 0x7F);
  if (tag == TValueTag::kIdent) return ReadShortString();
  if (const std::optional<const char*> name = SpecialIdentName(tag)) return *name;
  throw EInvalidIdentified(kIncorrectIdentifier);
}

int32_t TQvBinReader::ReadInteger() {
  return ReadIntegerWithTag(ReadTag());
}

int64_t TQvBinReader::ReadInt64() {
  const uint8_t tag = ReadTag();
  if (tag == TagByte(TValueTag::kInt64)) return ReadLittleEndian<int64_t>(*stream_);
  return ReadIntegerWithTag(tag);
}

Variant TQvBinReader::ReadVariant() {
  // The tag is peeked, not read, because the typed readers called below consume it themselves.
  const uint8_t tag = stream_->PeekByte();
  switch (static_cast<TValueTag>(tag)) {
    case TValueTag::kNull:
    case TValueTag::kIdent:
    case TValueTag::kFalse:
    case TValueTag::kTrue: {
      // The resulting text decides the type, so a kIdent spelled "True" also becomes a Boolean.
      // The comparison is case-sensitive: a kIdent spelled "true" stays a string.
      const std::string ident = ReadIdent();
      if (ident == "False") return Variant::Boolean(false);
      if (ident == "True") return Variant::Boolean(true);
      if (ident == "Null") return Variant::Null();
      return Variant::String(Cp1251ToUtf8(ident));
    }
    case TValueTag::kInt8:
    case TValueTag::kInt16:
    case TValueTag::kInt32:
      return Variant::Integer(ReadInteger());
    case TValueTag::kExtended:
      return Variant::Double(ReadFloat());
    case TValueTag::kString:
    case TValueTag::kLongString:
      return Variant::String(ReadString());
    case TValueTag::kNil:
      // There is no payload, but the tag must still be consumed to leave the stream at the next
      // value.
      ReadTag();
      return Variant();
    case TValueTag::kSingle:
      return Variant::Single(ReadSingle());
    case TValueTag::kCurrency:
      return Variant::FromCurrency(ReadCurrency());
    case TValueTag::kDate:
      return Variant::Date(ReadDate());
    case TValueTag::kWideString:
      return Variant::WideString(ReadWideString());
    case TValueTag::kInt64:
      return Variant::Int64(ReadInt64());
    // kSet lands here as well, so data from WriteBinary has to be read with ReadBinary or
    // ReadBinaryBytes.
    default:
      throw EInvalidValue(kIncorrectValue);
  }
}

std::string TQvBinReader::ReadAnsiString() {
  const uint8_t tag = ReadTag();
  if (tag == TagByte(TValueTag::kString)) return stream_->ReadString(stream_->ReadByte());
  if (tag == TagByte(TValueTag::kLongString)) {
    return stream_->ReadString(ReadLittleEndian<uint32_t>(*stream_));
  }
  throw EInvalidValue(kIncorrectValue);
}

std::string TQvBinReader::ReadString() {
  return Cp1251ToUtf8(ReadAnsiString());
}

std::u16string TQvBinReader::ReadWideString() {
  if (ReadTag() != TagByte(TValueTag::kWideString)) throw EInvalidValue(kIncorrectValue);
  const uint64_t count = ReadLittleEndian<uint32_t>(*stream_);
  // The 64-bit count keeps the doubling from wrapping, and testing it before the string is
  // allocated means a damaged count cannot trigger a huge allocation.
  if (count * 2 > stream_->Remaining()) throw EReadError(kStreamReadError);
  std::u16string text(static_cast<size_t>(count), u'\0');
  for (auto& unit : text) unit = static_cast<char16_t>(ReadLittleEndian<uint16_t>(*stream_));
  return text;
}

std::string TQvBinReader::ReadStringStream() {
  return ReadAnsiString();
}

int32_t TQvBinReader::ReadBinaryCount() {
  if (ReadTag() != TagByte(TValueTag::kSet)) throw EInvalidValue(kIncorrectValue);
  const int32_t count = ReadInteger();
  // Both callers cast the result to size_t, where -1 would turn into an enormous count.
  if (count < 0) throw EInvalidValue(kIncorrectValue);
  return count;
}

size_t TQvBinReader::ReadBinary(void* buffer, size_t capacity) {
  const auto count = static_cast<size_t>(ReadBinaryCount());
  // The tag and count are already consumed at this point, so a retry with a larger buffer must
  // first move the stream back.
  if (count > capacity) throw EInvalidValue(kIncorrectValue);
  ReadBuffer(buffer, count);
  return count;
}

std::vector<uint8_t> TQvBinReader::ReadBinaryBytes() {
  const auto count = static_cast<size_t>(ReadBinaryCount());
  // Tested before the vector is sized, for the same reason as in ReadWideString.
  if (count > stream_->Remaining()) throw EReadError(kStreamReadError);
  std::vector<uint8_t> bytes(count);
  ReadBuffer(bytes.data(), count);
  return bytes;
}

}  // namespace kevrin
