/*
 * Turns a TComponent into a tagged binary message and back. EncodeMessage writes a signature, the
 * class and object names, then name/value pairs, published properties before custom ones, and two
 * end marks. DecodeMessage checks the signature, finds the class through ClassRegistry, creates
 * the object and feeds each pair to a setter or custom reader. TComponentWriter and
 * TComponentReader handle single values and advance the stream's position, so calls must follow
 * the layout exactly. Classes have to be registered before a message naming them is decoded.
 */
#include "protocol/component_stream.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "base/text_encoding.h"
#include "protocol/byte_order.h"
#include "protocol/class_registry.h"
#include "protocol/errors.h"
#include "protocol/extended_float.h"
#include "protocol/string_list.h"

namespace kevrin {
namespace {

constexpr char kSignature[4] = {'T', 'P', 'F', '0'};
constexpr const char* kInvalidPropertyValue = "Invalid property value";

[[noreturn]] void InvalidValue() {
  throw EReadError(kInvalidPropertyValue);
}

bool IsAscii(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string ToCp1251RoundTrip(std::string_view utf8) {
  return Cp1251ToUtf8(Utf8ToCp1251(utf8));
}

}  // namespace

// ---- TComponentWriter ----

void TComponentWriter::WriteTag(TValueTag tag) {
  const uint8_t b = TagByte(tag);
  stream_.Write(&b, 1);
}

// The length travels in one byte, so longer input is cut to its first 255 bytes without an error.
// The bytes go out as given; a caller with UTF-8 text converts it first, as EncodeMessage does for
// the object name.
void TComponentWriter::WriteShortString(std::string_view bytes) {
  if (bytes.size() > 255) bytes = bytes.substr(0, 255);
  const auto length = static_cast<uint8_t>(bytes.size());
  stream_.Write(&length, 1);
  stream_.Write(bytes);
}

// Picks the narrowest of three widths: 100 takes kInt8 and one byte, 200 takes kInt16 and two,
// 40000 takes kInt32 and four. The last branch keeps just the low 32 bits, so values beyond that
// range go through WriteInt64.
void TComponentWriter::WriteInteger(int64_t value) {
  if (value >= -128 && value <= 127) {
    WriteTag(TValueTag::kInt8);
    WriteLittleEndian<int8_t>(stream_, static_cast<int8_t>(value));
  } else if (value >= -32768 && value <= 32767) {
    WriteTag(TValueTag::kInt16);
    WriteLittleEndian<int16_t>(stream_, static_cast<int16_t>(value));
  } else {
    WriteTag(TValueTag::kInt32);
    WriteLittleEndian<int32_t>(stream_, static_cast<int32_t>(value));
  }
}

// Values that fit 32 bits share WriteInteger's short forms, so 5 costs two bytes with its tag;
// 2147483648 is the first positive value to take the eight-byte form. ReadInt64 accepts both.
void TComponentWriter::WriteInt64(int64_t value) {
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    WriteInteger(value);
  } else {
    WriteTag(TValueTag::kInt64);
    WriteLittleEndian<int64_t>(stream_, value);
  }
}

void TComponentWriter::WriteIdent(std::string_view ident) {
  if (const std::optional<TValueTag> special = SpecialIdentTag(ident)) {
    WriteTag(*special);
  } else {
    WriteTag(TValueTag::kIdent);
    WriteShortString(ident);
  }
}

namespace {

// The 8-bit string rule: a string whose own 8-bit bytes are not all ASCII goes out as its
// UTF-8 form `utf8`; an ASCII one as its own bytes, with a 1- or 4-byte length.
void WriteEightBit(TComponentWriter& w, TMemoryStream& stream, bool ascii,
                   std::string_view own_bytes, std::string_view utf8) {
  if (!ascii) {
    if (utf8.size() > std::numeric_limits<uint32_t>::max()) throw EWriteError("Stream write error");
    w.WriteTag(TValueTag::kUtf8String);
    WriteLittleEndian<uint32_t>(stream, static_cast<uint32_t>(utf8.size()));
    stream.Write(utf8);
  } else if (own_bytes.size() <= 255) {
    w.WriteTag(TValueTag::kString);
    WriteLittleEndian<uint8_t>(stream, static_cast<uint8_t>(own_bytes.size()));
    stream.Write(own_bytes);
  } else {
    if (own_bytes.size() > std::numeric_limits<uint32_t>::max()) {
      throw EWriteError("Stream write error");
    }
    w.WriteTag(TValueTag::kLongString);
    WriteLittleEndian<uint32_t>(stream, static_cast<uint32_t>(own_bytes.size()));
    stream.Write(own_bytes);
  }
}

}  // namespace

// The UTF-8 form is made from the 1251 bytes rather than from utf8_text, so a character the code
// page lacks is already replaced in what goes out, just as ReadString would do on arrival.
void TComponentWriter::WriteString(std::string_view utf8_text) {
  const std::string own = Utf8ToCp1251(utf8_text);
  WriteEightBit(*this, stream_, IsAscii(own), own, Cp1251ToUtf8(own));
}

void TComponentWriter::WriteWideString(std::u16string_view text) {
  const std::string utf8 = Utf16ToUtf8(text);
  // Takes the shorter form, with a tie going to UTF-16: "Hi" is 2 bytes against 4 and goes out as
  // kString, two Cyrillic letters are 4 against 4 and stay wide. Empty text is 0 against 0, so it
  // becomes a kWideString of length 0.
  if (utf8.size() < 2 * text.size()) {
    // As an 8-bit string whose UTF-8 form is `utf8` (plain ASCII stays as it is).
    WriteEightBit(*this, stream_, IsAscii(utf8), utf8, utf8);
    return;
  }
  if (text.size() > std::numeric_limits<uint32_t>::max() / 2)
    throw EWriteError("Stream write error");
  WriteTag(TValueTag::kWideString);
  WriteLittleEndian<uint32_t>(stream_, static_cast<uint32_t>(text.size()));
  for (char16_t unit : text) WriteLittleEndian<uint16_t>(stream_, unit);
}

void TComponentWriter::WriteFloat(double value) {
  WriteTag(TValueTag::kExtended);
  const TExtended80 bytes = DoubleToExtended(value);
  stream_.Write(bytes.data(), bytes.size());
}

void TComponentWriter::WriteBinary(const std::vector<uint8_t>& bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw EWriteError("Stream write error");
  WriteTag(TValueTag::kBinary);
  WriteLittleEndian<uint32_t>(stream_, static_cast<uint32_t>(bytes.size()));
  stream_.Write(bytes.data(), bytes.size());
}

// The variant's own type is not stored, only the tag its value ends up with, so the type can
// change on the way: a kInteger of 5 is written as kInt8, and ReadVariant gives it back as a
// ShortInt. Arrays are refused.
void TComponentWriter::WriteVariant(const Variant& value) {
  switch (value.Type()) {
    case TVarType::kEmpty:
      WriteTag(TValueTag::kNil);
      return;
    case TVarType::kNull:
      WriteTag(TValueTag::kNull);
      return;
    case TVarType::kShortInt:
    case TVarType::kSmallInt:
    case TVarType::kInteger:
    case TVarType::kByte:
    case TVarType::kWord:
      WriteInteger(value.IntegerValue());
      return;
    case TVarType::kSingle: {
      WriteTag(TValueTag::kSingle);
      WriteFloatBits(stream_, static_cast<float>(value.FloatValue()));
      return;
    }
    case TVarType::kDouble:
      WriteFloat(value.FloatValue());
      return;
    case TVarType::kCurrency:
      WriteTag(TValueTag::kCurrency);
      WriteLittleEndian<int64_t>(stream_, value.CurrencyValue().units);
      return;
    case TVarType::kDate:
      WriteTag(TValueTag::kDate);
      WriteDoubleBits(stream_, value.FloatValue());
      return;
    case TVarType::kWideString:
      WriteWideString(value.WideStringValue());
      return;
    case TVarType::kBoolean:
      WriteTag(value.BooleanValue() ? TValueTag::kTrue : TValueTag::kFalse);
      return;
    // These values can pass 2147483647, where WriteInteger would wrap them to negative numbers;
    // WriteInt64 sends 3000000000 with kInt64.
    case TVarType::kLongWord:
    case TVarType::kInt64:
      WriteInt64(value.IntegerValue());
      return;
    case TVarType::kString:
      WriteString(value.StringValue());
      return;
    case TVarType::kArray:
      throw EWriteError("Stream write error");
  }
  throw EWriteError("Stream write error");
}

// ---- TComponentReader ----

std::string TComponentReader::ReadShortString() {
  return stream_.ReadString(stream_.ReadByte());
}

// Takes the tag and then as many bytes as it announces. The signed types extend the sign, so FE
// after kInt8 gives -2. A kInt64 tag is refused here, even when its value would fit.
int32_t TComponentReader::ReadInteger() {
  switch (ReadTag()) {
    case TValueTag::kInt8:
      return ReadLittleEndian<int8_t>(stream_);
    case TValueTag::kInt16:
      return ReadLittleEndian<int16_t>(stream_);
    case TValueTag::kInt32:
      return ReadLittleEndian<int32_t>(stream_);
    default:
      InvalidValue();
  }
}

int64_t TComponentReader::ReadInt64() {
  if (PeekTag() == TValueTag::kInt64) {
    ReadTag();
    return ReadLittleEndian<int64_t>(stream_);
  }
  return ReadInteger();
}

std::string TComponentReader::ReadIdent() {
  const auto tag = static_cast<TValueTag>(stream_.ReadByte() & 0x7F);
  if (tag == TValueTag::kIdent) return ReadShortString();
  if (const std::optional<const char*> name = SpecialIdentName(tag)) return *name;
  InvalidValue();
}

std::string TComponentReader::ReadUtf8Bytes(TValueTag tag) {
  if (tag == TValueTag::kUtf8String) return stream_.ReadString(ReadLittleEndian<uint32_t>(stream_));
  // WideString
  const uint64_t count = ReadLittleEndian<uint32_t>(stream_);
  // Checked before the text is allocated, and in 64 bits: a count of 0x80000000 doubled in 32 bits
  // would wrap to 0 and pass.
  if (count * 2 > stream_.Remaining()) throw EReadError(kStreamReadError);
  std::u16string text(static_cast<size_t>(count), u'\0');
  for (auto& unit : text) unit = static_cast<char16_t>(ReadLittleEndian<uint16_t>(stream_));
  return Utf16ToUtf8(text);
}

std::string TComponentReader::ReadString() {
  const TValueTag tag = ReadTag();
  switch (tag) {
    case TValueTag::kString:
      return Cp1251ToUtf8(stream_.ReadString(stream_.ReadByte()));
    case TValueTag::kLongString:
      return Cp1251ToUtf8(stream_.ReadString(ReadLittleEndian<uint32_t>(stream_)));
    case TValueTag::kWideString:
    case TValueTag::kUtf8String:
      // The text passes through the 8-bit code page: what 1251 cannot hold becomes "?".
      return ToCp1251RoundTrip(ReadUtf8Bytes(tag));
    default:
      InvalidValue();
  }
}

// Unlike in ReadString, Unicode input does not go through code page 1251, so characters outside it
// survive.
std::u16string TComponentReader::ReadWideString() {
  const TValueTag tag = ReadTag();
  switch (tag) {
    case TValueTag::kString:
      return Utf8ToUtf16(Cp1251ToUtf8(stream_.ReadString(stream_.ReadByte())));
    case TValueTag::kLongString:
      return Utf8ToUtf16(Cp1251ToUtf8(stream_.ReadString(ReadLittleEndian<uint32_t>(stream_))));
    case TValueTag::kWideString:
    case TValueTag::kUtf8String:
      return Utf8ToUtf16(ReadUtf8Bytes(tag));
    default:
      InvalidValue();
  }
}

// Whole numbers are accepted as well, so a float property may arrive in any integer form. A
// kSingle, kCurrency or kDate tag is refused as an invalid value; ReadVariant handles those.
double TComponentReader::ReadFloat() {
  if (PeekTag() == TValueTag::kExtended) {
    ReadTag();
    TExtended80 bytes;
    stream_.ReadBuffer(bytes.data(), bytes.size());
    return ExtendedToDouble(bytes);
  }
  return static_cast<double>(ReadInt64());
}

std::vector<uint8_t> TComponentReader::ReadBinary() {
  if (ReadTag() != TValueTag::kBinary) InvalidValue();
  const uint32_t count = ReadLittleEndian<uint32_t>(stream_);
  if (count > stream_.Remaining()) throw EReadError(kStreamReadError);
  std::vector<uint8_t> bytes(count);
  stream_.ReadBuffer(bytes.data(), count);
  return bytes;
}

Variant TComponentReader::ReadVariant() {
  // The tag is only peeked at, since ReadInteger, ReadFloat, ReadString and their like read it
  // themselves; branches that read raw bytes consume it first.
  const TValueTag tag = PeekTag();
  switch (tag) {
    case TValueTag::kNull:
      ReadTag();
      return Variant::Null();
    case TValueTag::kNil:
      ReadTag();
      return Variant();
    case TValueTag::kInt8:
      return Variant::ShortInt(static_cast<int8_t>(ReadInteger()));
    case TValueTag::kInt16:
      return Variant::SmallInt(static_cast<int16_t>(ReadInteger()));
    case TValueTag::kInt32:
      return Variant::Integer(ReadInteger());
    case TValueTag::kExtended:
      return Variant::Double(ReadFloat());
    case TValueTag::kString:
    case TValueTag::kLongString:
      return Variant::String(ReadString());
    case TValueTag::kFalse:
    case TValueTag::kTrue:
      ReadTag();
      return Variant::Boolean(tag == TValueTag::kTrue);
    case TValueTag::kSingle:
      ReadTag();
      return Variant::Single(ReadFloatBits(stream_));
    case TValueTag::kCurrency:
      ReadTag();
      return Variant::FromCurrency(TCurrency{ReadLittleEndian<int64_t>(stream_)});
    case TValueTag::kDate:
      ReadTag();
      return Variant::Date(TDateTime{ReadDoubleBits(stream_)});
    // kUtf8String becomes a WideString too, so non-ASCII text written from a kString variant comes
    // back wide, while nonempty ASCII text from a wide one comes back as a String.
    case TValueTag::kWideString:
    case TValueTag::kUtf8String:
      return Variant::WideString(ReadWideString());
    case TValueTag::kInt64:
      return Variant::Int64(ReadInt64());
    default:
      // Custom variant types (Binary) are not used by any message.
      throw EReadError(kStreamReadError);
  }
}

void TComponentReader::SkipValue() {
  SkipValue(0);
}

// Steps over one value without decoding it, leaving the stream at whatever follows. Lists and
// collections nest, so depth limits the recursion that input can cause; the public form starts at
// 0.
void TComponentReader::SkipValue(int depth) {
  if (depth > kMaxNesting) throw EReadError(kStreamReadError);
  const auto skip = [this](uint64_t count) {
    if (count > stream_.Remaining()) throw EReadError(kStreamReadError);
    stream_.SetPosition(stream_.Position() + static_cast<size_t>(count));
  };
  switch (ReadTag()) {
    case TValueTag::kNull:
    case TValueTag::kFalse:
    case TValueTag::kTrue:
    case TValueTag::kNil:
      return;
    case TValueTag::kList:
      while (!EndOfList()) SkipValue(depth + 1);
      ReadTag();
      return;
    case TValueTag::kInt8:
      return skip(1);
    case TValueTag::kInt16:
      return skip(2);
    case TValueTag::kInt32:
    case TValueTag::kSingle:
      return skip(4);
    case TValueTag::kExtended:
      return skip(10);
    case TValueTag::kString:
    case TValueTag::kIdent:
      return skip(stream_.ReadByte());
    case TValueTag::kBinary:
    case TValueTag::kLongString:
    case TValueTag::kUtf8String:
      return skip(ReadLittleEndian<uint32_t>(stream_));
    case TValueTag::kWideString:
      return skip(uint64_t{ReadLittleEndian<uint32_t>(stream_)} * 2);
    // A set is a run of short strings closed by an empty one: lengths 3, 2 and 0 skip five name
    // bytes and stop.
    case TValueTag::kSet:
      for (;;) {
        const uint8_t length = stream_.ReadByte();
        if (length == 0) return;
        skip(length);
      }
    // Each item is an optional integer, one marker byte, then name/value pairs up to an end mark;
    // a further end mark closes the collection.
    case TValueTag::kCollection:
      while (!EndOfList()) {
        const TValueTag next = PeekTag();
        if (next == TValueTag::kInt8 || next == TValueTag::kInt16 || next == TValueTag::kInt32) {
          SkipValue(depth + 1);
        }
        skip(1);  // the item's list marker
        while (!EndOfList()) {
          ReadShortString();
          SkipValue(depth + 1);
        }
        ReadTag();
      }
      ReadTag();
      return;
    case TValueTag::kCurrency:
    case TValueTag::kDate:
    case TValueTag::kInt64:
      return skip(8);
  }
  // A tag outside the cases above lands here, because nothing tells how long its value is.
  throw EReadError(kStreamReadError);
}

// ---- Encoding ----

namespace {

// Writes custom properties as the object declares them. A property without data or without a write
// callback leaves no trace in the stream, not even its name.
class TWritingFiler : public TCustomPropertyFiler {
 public:
  explicit TWritingFiler(TComponentWriter& writer) : writer_(writer) {}

  void DefineProperty(std::string_view name, std::function<void(TComponentReader&)>,
                      std::function<void(TComponentWriter&)> write, bool has_data) override {
    if (!has_data || !write) return;
    writer_.WriteShortString(name);
    write(writer_);
  }

  void DefineBinaryProperty(std::string_view name, std::function<void(TMemoryStream&)>,
                            std::function<void(TMemoryStream&)> write, bool has_data) override {
    if (!has_data || !write) return;
    writer_.WriteShortString(name);
    // The length comes before the bytes, so they are collected in a buffer of their own first.
    TMemoryStream bytes;
    write(bytes);
    writer_.WriteBinary(bytes.Bytes());
  }

 private:
  TComponentWriter& writer_;
};

// Omits a property that equals its declared default or, for the 64-bit, string and floating kinds,
// is zero or empty. The decoded object then keeps whatever its factory set, so constructor
// defaults have to agree with these rules. An integer without a declared default is written even
// at 0, and so are enumerations and Booleans.
void WriteProperty(TComponentWriter& w, const TComponent& object, const TPropertyInfo& p) {
  const TPropertyValue value = p.get(object);
  switch (p.kind) {
    case TPropertyKind::kInteger: {
      const int64_t v = std::get<int64_t>(value);
      if (p.default_value && *p.default_value == v) return;
      w.WriteShortString(p.name);
      w.WriteInteger(v);
      return;
    }
    case TPropertyKind::kInt64: {
      const int64_t v = std::get<int64_t>(value);
      if (v == 0) return;
      w.WriteShortString(p.name);
      w.WriteInt64(v);
      return;
    }
    case TPropertyKind::kEnumeration:
    case TPropertyKind::kBoolean: {
      const int64_t v = std::get<int64_t>(value);
      if (v < 0 || static_cast<uint64_t>(v) >= p.enum_type->identifiers.size()) {
        throw EWriteError("Stream write error");
      }
      w.WriteShortString(p.name);
      w.WriteIdent(p.enum_type->identifiers[static_cast<size_t>(v)]);
      return;
    }
    case TPropertyKind::kString: {
      const auto& v = std::get<std::string>(value);
      if (v.empty()) return;
      w.WriteShortString(p.name);
      w.WriteString(v);
      return;
    }
    case TPropertyKind::kWideString: {
      const auto& v = std::get<std::u16string>(value);
      if (v.empty()) return;
      w.WriteShortString(p.name);
      w.WriteWideString(v);
      return;
    }
    case TPropertyKind::kFloat:
    case TPropertyKind::kDateTime: {
      const double v = std::get<double>(value);
      if (v == 0) return;
      w.WriteShortString(p.name);
      w.WriteFloat(v);
      return;
    }
  }
}

}  // namespace

// Replaces the whole content of the buffer and leaves it positioned at 0. Children are not
// written; their list is closed empty. If a value cannot be written, the exception leaves a
// partial message in the buffer.
void EncodeMessage(TMemoryStream& buffer, const TComponent& object) {
  buffer.Clear();
  TComponentWriter w(buffer);
  w.WriteRaw(kSignature, sizeof kSignature);
  w.WriteShortString(object.ClassName());
  w.WriteShortString(Utf8ToCp1251(object.Name));
  for (const TPropertyInfo* p : object.Class().PublishedProperties()) {
    if (p->name == "Name" || !p->get || !p->set) continue;
    WriteProperty(w, object, *p);
  }
  TWritingFiler filer(w);
  // The writing filer calls only the write callbacks, which do not change the object.
  const_cast<TComponent&>(object).DefineCustomProperties(filer);
  w.WriteTag(TValueTag::kNull);  // end of properties
  w.WriteTag(TValueTag::kNull);  // end of children
  buffer.SetPosition(0);
}

// ---- Decoding ----

namespace {

std::mutex& DecodeLock() {
  static std::mutex lock;
  return lock;
}

// Once a declaration has taken the value, later ones of the same name are ignored. name_ is a
// view, so the caller's string has to outlive the filer.
class TReadingFiler : public TCustomPropertyFiler {
 public:
  TReadingFiler(TComponentReader& reader, std::string_view name) : reader_(reader), name_(name) {}

  void DefineProperty(std::string_view name, std::function<void(TComponentReader&)> read,
                      std::function<void(TComponentWriter&)>, bool) override {
    if (consumed_ || !read || !SameTextAscii(name, name_)) return;
    consumed_ = true;
    read(reader_);
  }

  void DefineBinaryProperty(std::string_view name, std::function<void(TMemoryStream&)> read,
                            std::function<void(TMemoryStream&)>, bool) override {
    if (consumed_ || !read || !SameTextAscii(name, name_)) return;
    consumed_ = true;
    if (reader_.PeekTag() != TValueTag::kBinary) {
      reader_.SkipValue();
      InvalidValue();
    }
    TMemoryStream bytes(reader_.ReadBinary());
    read(bytes);
  }

  bool Consumed() const { return consumed_; }

 private:
  TComponentReader& reader_;
  std::string_view name_;
  bool consumed_ = false;
};

void ReadPropertyValue(TComponentReader& r, TComponent& object, const TPropertyInfo& p) {
  switch (p.kind) {
    case TPropertyKind::kInteger:
      if (r.PeekTag() == TValueTag::kIdent) {
        r.ReadTag();
        r.ReadShortString();
        InvalidValue();  // integer types here have no identifier map
      }
      p.set(object, int64_t{r.ReadInteger()});
      return;
    case TPropertyKind::kInt64:
      p.set(object, r.ReadInt64());
      return;
    case TPropertyKind::kEnumeration:
    case TPropertyKind::kBoolean: {
      const std::string ident = r.ReadIdent();
      const auto& ids = p.enum_type->identifiers;
      // Identifiers match without regard to ASCII case, and the position found is the ordinal:
      // with False and True, "true" gives 1.
      for (size_t i = 0; i < ids.size(); ++i) {
        if (SameTextAscii(ids[i], ident)) {
          p.set(object, static_cast<int64_t>(i));
          return;
        }
      }
      InvalidValue();
    }
    case TPropertyKind::kString:
      p.set(object, r.ReadString());
      return;
    case TPropertyKind::kWideString:
      p.set(object, r.ReadWideString());
      return;
    case TPropertyKind::kFloat:
    case TPropertyKind::kDateTime:
      p.set(object, r.ReadFloat());
      return;
  }
}

// Reads one name and its value, trying published properties before custom ones. An Exception on
// the way is raised again as an EReadError naming object and property, such as "Error reading
// TComponent.Tag: Invalid property value" for a nameless TComponent. The variable name is declared
// outside the try for that, and is empty if reading it failed.
void ReadProperty(TComponentReader& r, TComponent& object) {
  std::string name;
  try {
    name = Cp1251ToUtf8(r.ReadShortString());
    const size_t dot = name.find('.');
    if (dot != std::string::npos) {
      const std::string first = name.substr(0, dot);
      if (object.Class().FindProperty(first) != nullptr) throw EReadError("Invalid property path");
      throw EReadError("Property " + first + " does not exist");
    }
    if (const TPropertyInfo* p = object.Class().FindProperty(name)) {
      ReadPropertyValue(r, object, *p);
      return;
    }
    TReadingFiler filer(r, name);
    object.DefineCustomProperties(filer);
    if (!filer.Consumed()) {
      r.SkipValue();
      throw EReadError("Property " + name + " does not exist");
    }
  } catch (const Exception& e) {
    const std::string owner = object.Name.empty() ? object.ClassName() : object.Name;
    throw EReadError("Error reading " + owner + "." + name + ": " + e.what());
  }
}

// Reads an optional prefix, class name, object name, properties and children in that order; the
// root has depth 0 and each child level adds one. If anything raises, the unique_ptr frees the
// partly built object with the children already added.
std::unique_ptr<TComponent> ReadObject(TComponentReader& r, int depth) {
  if (depth > kMaxNesting) throw EReadError("Invalid stream format");
  // A first byte of 0xF0 or more is a prefix, not a name length: 0xF2 has flag 0x02, so an integer
  // follows and is dropped. The length byte of a class name therefore has to stay below 240.
  if (r.Stream().PeekByte() >= 0xF0) {
    const uint8_t flags = r.Stream().ReadByte() & 0x0F;
    if ((flags & 0x02) != 0) r.ReadInteger();  // child position: not used
  }
  const std::string class_name = Cp1251ToUtf8(r.ReadShortString());
  const TClassInfo* info = ClassRegistry::Find(class_name);
  if (info == nullptr) throw EClassNotFound("Class " + class_name + " not found");
  std::unique_ptr<TComponent> object = info->Create();
  const std::string name = r.ReadShortString();
  if (!IsValidComponentName(name)) {
    throw EReadError("''" + Cp1251ToUtf8(name) + "'' is not a valid component name");
  }
  // Set before the properties are read, because their error messages quote it. A name that passed
  // the check is plain ASCII and needs no conversion.
  object->Name = name;
  while (!r.EndOfList()) ReadProperty(r, *object);
  r.ReadTag();
  while (!r.EndOfList()) object->AddChild(ReadObject(r, depth + 1));
  r.ReadTag();
  return object;
}

}  // namespace

// Rewinds the buffer, so its position on entry does not matter. Bytes after the root object are
// left unread.
std::unique_ptr<TComponent> DecodeMessage(TMemoryStream& buffer) {
  buffer.SetPosition(0);
  char signature[4];
  buffer.ReadBuffer(signature, sizeof signature);
  if (std::memcmp(signature, kSignature, sizeof kSignature) != 0) {
    throw EReadError("Invalid stream format");
  }
  // Decoding runs one message at a time across the process. Factories, setters and custom readers
  // are called with this lock held, and std::mutex is not recursive, so none of them may call
  // DecodeMessage.
  std::lock_guard lock(DecodeLock());
  TComponentReader reader(buffer);
  return ReadObject(reader, 0);
}

}  // namespace kevrin
