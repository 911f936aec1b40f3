/*
 * Checks the component stream format byte by byte: how whole messages and single values are
 * encoded, how they decode into objects, and the exact text of decoding errors. Encoding tests
 * fill a command, pass it through Encoded and compare the hex with bytes assembled by hand.
 * Decoding tests go the other way: Header, Prop, IdentProp, Concat and WithProperties build a
 * message, then Decode returns the object or DecodeError returns the message text. Tests of whole
 * messages use a fixture that registers the classes first; the two variant tests drive the writer
 * and reader directly on a bare stream.
 */
#include "protocol/component_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "protocol/class_registry.h"
#include "protocol/errors.h"
#include "protocol/message_catalogue.h"
#include "protocol/test_bytes.h"

namespace kevrin {
namespace {

using testkit::Append;
using testkit::AppendShort;
using testkit::Bytes;
using testkit::Hex;

class ComponentStream : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so RegisterProtocolClasses is called again and again
  // when the tests share a process and has to tolerate that. Decoding depends on it, because a
  // message names its class only as text.
  void SetUp() override { RegisterProtocolClasses(); }
};

// The buffer starts with five unrelated bytes and its position behind them. EncodeMessage
// therefore has to drop old content, since the golden comparisons would otherwise begin with
// "stale", and has to leave the position at 0 so the message can be read from its start.
std::vector<uint8_t> Encoded(const TComponent& object) {
  TMemoryStream buffer;
  buffer.Write("stale", 5);
  EncodeMessage(buffer, object);
  EXPECT_EQ(buffer.Position(), 0u);
  return buffer.Bytes();
}

// Builds the start of a message: four signature bytes, the class name behind a one-byte length,
// and a zero length for an empty object name. The name is fixed as empty, so tests that need a
// named object assemble these bytes themselves.
std::vector<uint8_t> Header(std::string_view class_name) {
  std::vector<uint8_t> out = Bytes({0x54, 0x50, 0x46, 0x30});
  AppendShort(out, class_name);
  Append(out, {0x00});
  return out;
}

// Gives a block in which neighbouring bytes differ: 3, 10, 17 and so on, wrapping at 256, so index
// 37 gives 262 - 256 = 6. Since 7 is odd, no value repeats within 256 bytes, and a shifted or cut
// block shows up in the comparison.
std::vector<uint8_t> Sequence(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

// StoredCustomerInfoSize travels under the name PrivateProperties, directly after the CustomerInfo
// block. Its value 150 does not fit a signed byte, so it takes tag 03 and two bytes, low byte
// first: 96 00. The last two zeros end the property list and the list of children.
TEST_F(ComponentStream, RefreshCommandGoldenBytes) {
  TPharmServerRefreshDataCommand1 command;
  const auto block = Sequence(150);
  command.CustomerInfo.Assign(block);
  command.StoredCustomerInfoSize = 150;

  std::vector<uint8_t> expected = Bytes({0x54, 0x50, 0x46, 0x30, 0x1F});
  Append(expected, "TPharmServerRefreshDataCommand1");
  Append(expected, {0x00, 0x0C});
  Append(expected, "CustomerInfo");
  Append(expected, {0x0A, 0x96, 0x00, 0x00, 0x00});
  Append(expected, block);
  Append(expected, {0x11});
  Append(expected, "PrivateProperties");
  Append(expected, {0x03, 0x96, 0x00, 0x00, 0x00});
  // Guards the hand-built bytes themselves: 5 + 31 for signature, length and class name, 2 + 12
  // for the empty object name and the first property name, 5 + 150 for the block, 1 + 17 for the
  // second name, 5 for its value and the end markers, together 228.
  ASSERT_EQ(expected.size(), 228u);
  EXPECT_EQ(Hex(Encoded(command)), Hex(expected));
}

// The two block sizes take PrivateProperties through two integer forms: 5 fits one signed byte
// (tag 02), while 300 needs two (tag 03, 2C 01). In the appended groups the last byte is often the
// length of the name that follows, for example 0E before the 14 letters of NomCheckReason.
TEST_F(ComponentStream, ConfirmCommandGoldenBytes) {
  for (size_t n : {5u, 300u}) {
    TPharmServerConfirmActionCommand command;
    command.ActionRequestID = 300;
    command.NomCheckReason = ncrUpdate;
    command.CheckResult = true;
    command.CentralSyncAction = csaLock;
    const auto block = Sequence(n);
    command.CustomerInfo.Assign(block);
    command.StoredCustomerInfoSize = static_cast<int64_t>(n);

    std::vector<uint8_t> expected = Bytes({0x54, 0x50, 0x46, 0x30, 0x20});
    Append(expected, "TPharmServerConfirmActionCommand");
    Append(expected, {0x00, 0x0F});
    Append(expected, "ActionRequestID");
    Append(expected, {0x03, 0x2C, 0x01, 0x0E});
    Append(expected, "NomCheckReason");
    Append(expected, {0x07, 0x09});
    Append(expected, "ncrUpdate");
    Append(expected, {0x0B});
    Append(expected, "CheckResult");
    Append(expected, {0x09, 0x11});
    Append(expected, "CentralSyncAction");
    Append(expected, {0x07, 0x07});
    Append(expected, "csaLock");
    Append(expected, {0x0C});
    Append(expected, "CustomerInfo");
    // A block length takes four bytes, low byte first. Only the lower two are computed here, which
    // is enough below 65536: 300 gives 2C 01 00 00. A larger n in the loop would need the upper
    // bytes too.
    Append(expected, {0x0A, static_cast<int>(n & 0xFF), static_cast<int>(n >> 8), 0x00, 0x00});
    Append(expected, block);
    Append(expected, {0x11});
    Append(expected, "PrivateProperties");
    if (n == 5) {
      Append(expected, {0x02, 0x05});
    } else {
      Append(expected, {0x03, 0x2C, 0x01});
    }
    Append(expected, {0x00, 0x00});
    EXPECT_EQ(Hex(Encoded(command)), Hex(expected)) << n;
  }
}

// The request of a pending catalogue change: the packet size, both enumerations by
// identifier, a Cyrillic remark as UTF-8 (tag 20), then CustomerInfo, PrivateProperties
// and Data.
TEST_F(ComponentStream, NomActualizationCommandGoldenBytes) {
  // The properties are assigned in a different order from the one expected below, where the custom
  // properties come last. The order on the wire therefore comes from the class and not from the
  // order of assignment.
  TPharmServerNomActualizationCommand1 command;
  command.CustomerInfo.Assign(Bytes({0xAA, 0xBB}));
  command.StoredCustomerInfoSize = 2;
  command.Data.Assign(std::string_view("abc"));
  command.PacketSize = 3;
  command.NomObjectType = notProducer;
  command.NomObjectActualizationType = noatUpdate;
  command.Remark = "Бележка";

  std::vector<uint8_t> expected = Bytes({0x54, 0x50, 0x46, 0x30, 0x24});
  Append(expected, "TPharmServerNomActualizationCommand1");
  Append(expected, {0x00, 0x0A});
  Append(expected, "PacketSize");
  Append(expected, {0x02, 0x03, 0x0D});
  Append(expected, "NomObjectType");
  Append(expected, {0x07, 0x0B});
  Append(expected, "notProducer");
  Append(expected, {0x1A});
  Append(expected, "NomObjectActualizationType");
  Append(expected, {0x07, 0x0A});
  Append(expected, "noatUpdate");
  Append(expected, {0x06});
  Append(expected, "Remark");
  // The length after tag 14 counts UTF-8 bytes, not letters: seven Cyrillic letters of two bytes
  // each give 0E. The closing 0C already belongs to the next property, as the length of
  // "CustomerInfo".
  Append(expected, {0x14, 0x0E, 0x00, 0x00, 0x00, 0xD0, 0x91, 0xD0, 0xB5, 0xD0,
                    0xBB, 0xD0, 0xB5, 0xD0, 0xB6, 0xD0, 0xBA, 0xD0, 0xB0, 0x0C});
  Append(expected, "CustomerInfo");
  Append(expected, {0x0A, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0x11});
  Append(expected, "PrivateProperties");
  Append(expected, {0x02, 0x02, 0x04});
  Append(expected, "Data");
  Append(expected, {0x0A, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0x00, 0x00});
  EXPECT_EQ(Hex(Encoded(command)), Hex(expected));
}

// An untouched command still sends StartPosition as -1 (02 FF), FileSize as 0, two empty blocks
// with a zero length and PrivateProperties as 0. A receiver thus finds these names even when there
// is nothing to transfer.
TEST_F(ComponentStream, DefaultsStillCarryCustomProperties) {
  TPharmServerSendFileCommand command;  // first request of an upload: no data
  std::vector<uint8_t> expected = Header("TPharmServerSendFileCommand");
  AppendShort(expected, "StartPosition");
  Append(expected, {0x02, 0xFF});
  AppendShort(expected, "FileSize");
  Append(expected, {0x02, 0x00});
  AppendShort(expected, "CustomerInfo");
  Append(expected, {0x0A, 0, 0, 0, 0});
  AppendShort(expected, "PrivateProperties");
  Append(expected, {0x02, 0x00});
  AppendShort(expected, "Data");
  Append(expected, {0x0A, 0, 0, 0, 0, 0x00, 0x00});
  EXPECT_EQ(Hex(Encoded(command)), Hex(expected));

  // The smallest message: a plain component has no properties to write, so the header is followed
  // directly by the end of the properties and the end of the children.
  TComponent plain;
  EXPECT_EQ(Hex(Encoded(plain)), Hex([] {
              auto v = Header("TComponent");
              Append(v, {0x00, 0x00});
              return v;
            }()));
}

// The encoding of one property value inside a TPharmServerReplicationCommand, found after
// the property's name.
std::vector<uint8_t> ValueAfter(const std::vector<uint8_t>& stream, std::string_view name,
                                size_t length) {
  // The search key includes the length byte in front of the name. Looking for 0A "PacketSize"
  // therefore cannot stop inside "WholePacketSize", where the byte before "PacketSize" is the
  // letter e.
  std::vector<uint8_t> key;
  AppendShort(key, name);
  auto it = std::search(stream.begin(), stream.end(), key.begin(), key.end());
  if (it == stream.end()) return {};
  it += static_cast<long>(key.size());
  // The requested length is cut to what is left in the stream, so a value near the end yields a
  // shorter result and a failed comparison instead of a read past the end.
  return {it, it + static_cast<long>(std::min<size_t>(length, stream.end() - it))};
}

// One row of the encoding table: set changes a single property on a freshly built command, and
// expected holds the leading bytes of its value. Only as many bytes as expected has are compared,
// so the row for 300 characters can stop after the length and the first letter.
struct TPropertyCase {
  const char* what;
  std::function<void(TPharmServerReplicationCommand&)> set;
  const char* property;
  std::vector<uint8_t> expected;  // empty: property absent
};

TEST_F(ComponentStream, PropertyEncodingRules) {
  // The set functions of the table capture these strings by reference, so they have to live until
  // the loop below has finished.
  const std::string ascii300(300, 'x');
  const std::string ascii255(255, 'y');
  const std::string ascii256(256, 'z');
  // Integers are written in the narrowest signed form that holds them: 2147483647 still fits four
  // bytes under tag 04, one more needs eight under tag 13. The packet size 200000 is 0x30D40 and
  // becomes 40 0D 03 00. A date-time takes ten bytes under tag 05: for 1.0 a mantissa with only
  // its top bit set, then the exponent 3FFF, low byte first.
  const TPropertyCase cases[] = {
      {"int64 2147483647", [](auto& c) { c.WholePacketSize = 2147483647; }, "WholePacketSize",
       Bytes({0x04, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"int64 2147483648", [](auto& c) { c.WholePacketSize = 2147483648LL; }, "WholePacketSize",
       Bytes({0x13, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0})},
      {"int64 -1", [](auto& c) { c.WholePacketSize = -1; }, "WholePacketSize", Bytes({0x02, 0xFF})},
      {"int64 0 skipped", [](auto& c) { c.WholePacketSize = 0; }, "WholePacketSize", {}},
      {"tag default skipped", [](auto& c) { c.Tag = 0; }, "Tag", {}},
      {"tag written", [](auto& c) { c.Tag = 1000; }, "Tag", Bytes({0x03, 0xE8, 0x03})},
      {"ascii string", [](auto& c) { c.ArchiveFileName = "xml1.rar"; }, "ArchiveFileName",
       Bytes({0x06, 0x08, 'x', 'm', 'l', '1', '.', 'r', 'a', 'r'})},
      {"300 ascii characters", [&](auto& c) { c.ArchiveFileName = ascii300; }, "ArchiveFileName",
       Bytes({0x0C, 0x2C, 0x01, 0x00, 0x00, 'x'})},
      // The last short form (one length byte, 0xFF) and the first long form (four bytes).
      {"255 ascii characters", [&](auto& c) { c.ArchiveFileName = ascii255; }, "ArchiveFileName",
       [&] {
         std::vector<uint8_t> v = Bytes({0x06, 0xFF});
         Append(v, ascii255);
         return v;
       }()},
      {"256 ascii characters", [&](auto& c) { c.ArchiveFileName = ascii256; }, "ArchiveFileName",
       [&] {
         std::vector<uint8_t> v = Bytes({0x0C, 0x00, 0x01, 0x00, 0x00});
         Append(v, ascii256);
         return v;
       }()},
      {"cyrillic", [](auto& c) { c.ArchiveFileName = "Ая"; }, "ArchiveFileName",
       Bytes({0x14, 0x04, 0, 0, 0, 0xD0, 0x90, 0xD1, 0x8F})},
      {"empty string skipped", [](auto& c) { c.ArchiveFileName = ""; }, "ArchiveFileName", {}},
      {"date-time as extended", [](auto& c) { c.ArchiveGenDate = TDateTime{1.0}; },
       "ArchiveGenDate", Bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {"date-time 0 skipped",
       [](auto& c) { c.ArchiveGenDate = TDateTime{0}; },
       "ArchiveGenDate",
       {}},
      {"packet size", [](auto& c) { c.PacketSize = 200000; }, "PacketSize",
       Bytes({0x04, 0x40, 0x0D, 0x03, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPharmServerReplicationCommand command;
    c.set(command);
    const auto stream = Encoded(command);
    EXPECT_EQ(Hex(ValueAfter(stream, c.property, c.expected.size())), Hex(c.expected));
  }
}

TEST_F(ComponentStream, BooleanFalseIsWritten) {
  // The result is left as constructed, so the check covers a boolean nobody has set. The value is
  // the tag alone: 08 stands for false and no data byte follows.
  TPharmServerSendFileResult result;
  const auto stream = Encoded(result);
  EXPECT_EQ(Hex(ValueAfter(stream, "IsTransfered", 1)), "08");
  // An enumeration at its constructor value too.
  TPharmServerNomActualizationCommand1 command;
  // Twelve bytes are the whole value: tag 07, the length byte 0A and the ten letters of
  // notArticle.
  const auto s2 = Encoded(command);
  EXPECT_EQ(Hex(ValueAfter(s2, "NomObjectType", 12)), Hex([] {
              std::vector<uint8_t> v = Bytes({0x07});
              AppendShort(v, "notArticle");
              return v;
            }()));
}

struct TVariantCase {
  const char* what;
  Variant value;
  std::vector<uint8_t> expected;
};

// WriteVariant emits only tag and data, without signature or names, so no class has to be
// registered and a plain TEST is enough.
TEST(TComponentWriter, VariantRule) {
  // The form follows the value, not only the variant's type: a Byte of 200 exceeds a signed byte
  // and takes two, a Word of 65535 takes four, a LongWord of 4000000000 takes eight, and an Int64
  // of 150 shrinks to two. For wide text, tag 12 counts 16-bit units and tag 14 counts bytes: "яя"
  // needs four bytes either way and goes out as 12, while "я a" needs four in UTF-8 against six in
  // UTF-16 and goes out as 14.
  const TVariantCase cases[] = {
      {"empty", Variant(), Bytes({0x0D})},
      {"null", Variant::Null(), Bytes({0x00})},
      {"byte", Variant::Byte(200), Bytes({0x03, 0xC8, 0x00})},
      {"word", Variant::Word(65535), Bytes({0x04, 0xFF, 0xFF, 0x00, 0x00})},
      {"longword", Variant::LongWord(4000000000u),
       Bytes({0x13, 0x00, 0x28, 0x6B, 0xEE, 0, 0, 0, 0})},
      {"int64 small", Variant::Int64(150), Bytes({0x03, 0x96, 0x00})},
      {"single", Variant::Single(1.0f), Bytes({0x0F, 0x00, 0x00, 0x80, 0x3F})},
      {"double", Variant::Double(-2.5), Bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0})},
      {"currency", Variant::FromCurrency(TCurrency{15000}),
       Bytes({0x10, 0x98, 0x3A, 0, 0, 0, 0, 0, 0})},
      {"date", Variant::Date(TDateTime{1.0}), Bytes({0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"true", Variant::Boolean(true), Bytes({0x09})},
      {"false", Variant::Boolean(false), Bytes({0x08})},
      {"string", Variant::String("ab"), Bytes({0x06, 0x02, 'a', 'b'})},
      {"string of 255 bytes", Variant::String(std::string(255, 'q')),
       [] {
         std::vector<uint8_t> v = Bytes({0x06, 0xFF});
         v.insert(v.end(), 255, 'q');
         return v;
       }()},
      {"string of 256 bytes", Variant::String(std::string(256, 'q')),
       [] {
         std::vector<uint8_t> v = Bytes({0x0C, 0x00, 0x01, 0x00, 0x00});
         v.insert(v.end(), 256, 'q');
         return v;
       }()},
      {"wide ascii", Variant::WideString(u"ab"), Bytes({0x06, 0x02, 'a', 'b'})},
      {"wide cyrillic only", Variant::WideString(u"яя"),
       Bytes({0x12, 0x02, 0, 0, 0, 0x4F, 0x04, 0x4F, 0x04})},
      {"wide mixed", Variant::WideString(u"я a"),
       Bytes({0x14, 0x04, 0, 0, 0, 0xD1, 0x8F, ' ', 'a'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream stream;
    TComponentWriter(stream).WriteVariant(c.value);
    EXPECT_EQ(Hex(stream.Bytes()), Hex(c.expected));
  }
  // An array has no form in the stream, so writing one has to raise EWriteError with exactly this
  // text. Returning normally counts as a failure.
  TMemoryStream stream;
  try {
    TComponentWriter(stream).WriteVariant(Variant::Array({}));
    ADD_FAILURE();
  } catch (const EWriteError& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
}

struct TReadVariantCase {
  std::vector<uint8_t> bytes;
  Variant expected;
};

// Reading is not the exact reverse of writing. The variant type comes from the tag alone, so a
// value written from an Int64 of 150 returns as a SmallInt, a Single keeps its own tag, and tags
// 12 and 14 both give a WideString.
TEST(TComponentReader, VariantRule) {
  // Tags 06 and 0C carry one byte per character in Windows-1251, so E0 becomes the Cyrillic "а".
  // The ten-byte float of tag 05 is narrowed to a Double, whereas a date has its own tag 11 with
  // an eight-byte double.
  const TReadVariantCase cases[] = {
      {Bytes({0x00}), Variant::Null()},
      {Bytes({0x0D}), Variant()},
      {Bytes({0x02, 0xFE}), Variant::ShortInt(-2)},
      {Bytes({0x03, 0x96, 0x00}), Variant::SmallInt(150)},
      {Bytes({0x04, 0x00, 0x00, 0x01, 0x00}), Variant::Integer(65536)},
      {Bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}), Variant::Double(1.0)},
      {Bytes({0x06, 0x01, 0xE0}), Variant::String("а")},
      {Bytes({0x0C, 0x01, 0, 0, 0, 'q'}), Variant::String("q")},
      {Bytes({0x09}), Variant::Boolean(true)},
      {Bytes({0x08}), Variant::Boolean(false)},
      {Bytes({0x0F, 0x00, 0x00, 0x80, 0x3F}), Variant::Single(1.0f)},
      {Bytes({0x10, 1, 0, 0, 0, 0, 0, 0, 0}), Variant::FromCurrency(TCurrency{1})},
      {Bytes({0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), Variant::Date(TDateTime{1.0})},
      {Bytes({0x12, 0x01, 0, 0, 0, 0x4F, 0x04}), Variant::WideString(u"я")},
      {Bytes({0x14, 0x02, 0, 0, 0, 0xD1, 0x8F}), Variant::WideString(u"я")},
      {Bytes({0x13, 0, 0, 0, 0x80, 0, 0, 0, 0}), Variant::Int64(2147483648LL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    TMemoryStream stream(c.bytes);
    TComponentReader reader(stream);
    EXPECT_EQ(reader.ReadVariant(), c.expected);
    // The reader has to consume exactly the value. A byte left over or taken too many would shift
    // the next property name in a real message.
    EXPECT_EQ(stream.Remaining(), 0u);
  }
  // Lists, identifiers, binary blocks, sets and collections are legal in a stream but have no
  // variant, and 15 and FF are no known tags. The zeros behind each tag would complete an empty
  // value of those kinds, so the error is caused by the tag and not by missing data.
  for (int tag : {0x01, 0x07, 0x0A, 0x0B, 0x0E, 0x15, 0xFF}) {
    TMemoryStream stream(Bytes({tag, 0, 0, 0, 0, 0}));
    TComponentReader reader(stream);
    try {
      reader.ReadVariant();
      ADD_FAILURE() << tag;
    } catch (const EReadError& e) {
      EXPECT_STREQ(e.what(), "Stream read error");
    }
  }
}

// ---- decoding ----

std::vector<uint8_t> WithProperties(std::string_view class_name,
                                    const std::vector<uint8_t>& properties) {
  // The first closing zero stands where the next property name would start and ends the list; the
  // second does the same for the children.
  auto bytes = Header(class_name);
  Append(bytes, properties);
  Append(bytes, {0x00, 0x00});
  return bytes;
}

// The stream ends with this function while callers go on to inspect the object's blocks, so a
// decoded object has to hold its own bytes.
std::unique_ptr<TComponent> Decode(const std::vector<uint8_t>& bytes) {
  TMemoryStream stream(bytes);
  return DecodeMessage(stream);
}

// Only EReadError is caught, so format, class and property errors all have to be of that type or
// the exception fails the test. The text "(decoded)" matches no expected message, which makes an
// unexpected success visible.
std::string DecodeError(const std::vector<uint8_t>& bytes) {
  try {
    Decode(bytes);
  } catch (const EReadError& e) {
    return e.what();
  }
  return "(decoded)";
}

std::vector<uint8_t> Prop(std::string_view name, std::initializer_list<int> value) {
  std::vector<uint8_t> out;
  AppendShort(out, name);
  Append(out, value);
  return out;
}

// Builds a property whose value is an identifier, tag 07 with a short string. Enumerations travel
// this way, and the error tests also use it to give a number property the wrong kind of value.
std::vector<uint8_t> IdentProp(std::string_view name, std::string_view ident) {
  std::vector<uint8_t> out;
  AppendShort(out, name);
  Append(out, {0x07});
  AppendShort(out, ident);
  return out;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) Append(out, p);
  return out;
}

TEST_F(ComponentStream, DecodesClassNamesIgnoringCase) {
  auto object = Decode(WithProperties("tpharmserverREFRESHdatacommand1", {}));
  ASSERT_NE(object, nullptr);
  // Class descriptors are compared by address, which works because the registry hands out the same
  // descriptor that StaticClass returns.
  EXPECT_EQ(&object->Class(), &TPharmServerRefreshDataCommand1::StaticClass());
  EXPECT_EQ(ClassRegistry::Find("TPHARMSERVERCOMMAND"), &TPharmServerCommand::StaticClass());
  EXPECT_EQ(ClassRegistry::Find("TComponent"), &TComponent::StaticClass());  // a base class
  EXPECT_EQ(ClassRegistry::Find("TArticle"), nullptr);
}

TEST_F(ComponentStream, DecodesANomActualizationResult) {
  // The list departs from the encoder's habits on purpose of the checks below: property names and
  // enumeration identifiers in other letter case, and PacketSize after Data. Tag 89 is read as 09
  // once its top bit is dropped, and the eight bytes of ActionRequestID give 0x100000001, which
  // would lose its upper half in 32 bits.
  auto bytes = WithProperties(
      "TPharmServerNomActualizationResult",
      Concat({Prop("ErrorMessage", {0x06, 0x02, 0xC0, 0xE1}),
              Prop("nextdataresponsecheckinterval", {0x02, 0xFF}),
              Prop("TransferSuccessful", {0x09}),
              Prop("RequestProceeded", {0x89}),  // tag high bit ignored
              Prop("ActionRequestID", {0x13, 1, 0, 0, 0, 1, 0, 0, 0}),
              IdentProp("NomObjectType", "NOTPRODUCER"), IdentProp("CentralSyncAction", "csaCheck"),
              IdentProp("NomCheckReason", "ncrDelete"),
              Prop("CustomerInfo", {0x0A, 0x02, 0, 0, 0, 0xAB, 0xCD}),
              Prop("PrivateProperties", {0x02, 0x02}), Prop("Data", {0x0A, 0x01, 0, 0, 0, 0x7F}),
              Prop("PacketSize", {0x02, 0x01}), Prop("Left", {0x02, 0x10}),
              Prop("Top", {0x03, 0x00, 0x01})}));
  auto object = Decode(bytes);
  auto* r = dynamic_cast<TPharmServerNomActualizationResult*>(object.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ErrorMessage, "Аб");
  EXPECT_EQ(r->NextDataResponseCheckInterval, -1);
  EXPECT_TRUE(r->TransferSuccessful);
  EXPECT_TRUE(r->RequestProceeded);
  EXPECT_EQ(r->ActionRequestID, 0x100000001LL);
  EXPECT_EQ(r->NomObjectType, notProducer);
  EXPECT_EQ(r->CentralSyncAction, csaCheck);
  EXPECT_EQ(r->NomCheckReason, ncrDelete);
  EXPECT_EQ(r->NomKey, -1);  // not listed: constructor value
  EXPECT_EQ(Hex(r->CustomerInfo.Bytes()), "AB CD");
  // A decoded block is left at its start, so a consumer can read it without seeking first.
  EXPECT_EQ(r->CustomerInfo.Position(), 0u);
  // PrivateProperties fills this size. It equals the two bytes received in CustomerInfo, and Data
  // has one byte for a PacketSize of 1, so both validity checks below can succeed.
  EXPECT_EQ(r->StoredCustomerInfoSize, 2);
  EXPECT_TRUE(r->IsCustomerInfoValid());
  EXPECT_EQ(Hex(r->Data.Bytes()), "7F");
  EXPECT_TRUE(r->IsPacketDataValid());
  EXPECT_EQ(r->DesignLeft, 16);
  EXPECT_EQ(r->DesignTop, 256);
}

TEST_F(ComponentStream, FloatSentAsIntegerIsConverted) {
  // The same date property arrives in each integer width: 7 in one byte, 256 in two, 65536 in four
  // and 4294967296 in eight. All are positive, so a value cut to its lower 32 bits would turn the
  // last one into 0 and be noticed.
  for (const auto& value :
       {Bytes({0x02, 0x07}), Bytes({0x03, 0x00, 0x01}), Bytes({0x04, 0x00, 0x00, 0x01, 0x00}),
        Bytes({0x13, 0, 0, 0, 0, 1, 0, 0, 0})}) {
    std::vector<uint8_t> props;
    AppendShort(props, "ArchiveGenDate");
    Append(props, value);
    auto object = Decode(WithProperties("TPharmServerReplicationCommand", props));
    auto& c = dynamic_cast<TPharmServerReplicationCommand&>(*object);
    EXPECT_GT(c.ArchiveGenDate.ole, 0) << Hex(value);
  }
  auto object = Decode(
      WithProperties("TPharmServerReplicationCommand", Prop("ArchiveGenDate", {0x02, 0x07})));
  EXPECT_EQ(dynamic_cast<TPharmServerReplicationCommand&>(*object).ArchiveGenDate.ole, 7.0);
}

struct TDecodeErrorCase {
  const char* what;
  std::vector<uint8_t> bytes;
  std::string message;
};

TEST_F(ComponentStream, DecodingErrors) {
  // Unlike WithProperties this adds no end markers, so a row can break off in the middle of a
  // value or between the two markers.
  const auto header_then = [](std::string_view cls, std::initializer_list<int> rest) {
    auto v = Header(cls);
    Append(v, rest);
    return v;
  };
  // Once an object exists, errors in its properties read "Error reading object.path: reason". The
  // object is called by its name if it has one and by its class otherwise, so a Name property
  // changes the text for errors after it, as in c_2.Nope. Errors in the signature, the class name,
  // the component name or the end markers carry no such prefix. In the row for a binary beyond the
  // end, a length of FFFFFFFF meets a single remaining byte and has to end in a read error.
  const TDecodeErrorCase cases[] = {
      {"empty", {}, "Stream read error"},
      {"short signature", Bytes({0x54, 0x50}), "Stream read error"},
      {"bad signature", Bytes({0x54, 0x50, 0x46, 0x31, 0x00}), "Invalid stream format"},
      {"unknown class", WithProperties("TNoSuchClass", {}), "Class TNoSuchClass not found"},
      {"unknown property",
       WithProperties("TPharmServerSendFileResult", Prop("Bogus", {0x02, 0x01})),
       "Error reading TPharmServerSendFileResult.Bogus: Property Bogus does not exist"},
      {"bad StartPosition",
       WithProperties("TPharmServerSendFileResult", Prop("StartPosition", {0x06, 0x01, 'x'})),
       "Error reading TPharmServerSendFileResult.StartPosition: Invalid property value"},
      {"integer as identifier",
       WithProperties("TPharmServerSendFileCommand", IdentProp("FileSize", "abc")),
       "Error reading TPharmServerSendFileCommand.FileSize: Invalid property value"},
      {"unknown enumeration identifier",
       WithProperties("TPharmServerNomActualizationResult", IdentProp("NomObjectType", "notX")),
       "Error reading TPharmServerNomActualizationResult.NomObjectType: Invalid property value"},
      {"enumeration from integer",
       WithProperties("TPharmServerNomActualizationResult", Prop("NomObjectType", {0x02, 0x01})),
       "Error reading TPharmServerNomActualizationResult.NomObjectType: Invalid property value"},
      {"string from integer",
       WithProperties("TPharmServerCommandResult", Prop("ErrorMessage", {0x02, 0x01})),
       "Error reading TPharmServerCommandResult.ErrorMessage: Invalid property value"},
      {"binary with other tag",
       WithProperties("TPharmServerLoginResult", Prop("CustomerInfo", {0x06, 0x01, 'x'})),
       "Error reading TPharmServerLoginResult.CustomerInfo: Invalid property value"},
      {"binary beyond end",
       header_then("TPharmServerLoginResult", {0x0C, 'C', 'u', 's', 't', 'o', 'm', 'e', 'r', 'I',
                                               'n', 'f', 'o', 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}),
       "Error reading TPharmServerLoginResult.CustomerInfo: Stream read error"},
      {"private properties not a number",
       WithProperties("TPharmServerLoginResult", Prop("PrivateProperties", {0x06, 0x01, 'x'})),
       "Error reading TPharmServerLoginResult.PrivateProperties: Could not convert variant of "
       "type (String) into type (Int64)"},
      {"custom property of another class",
       WithProperties("TPharmServerCommandResult", Prop("Data", {0x0A, 0, 0, 0, 0})),
       "Error reading TPharmServerCommandResult.Data: Property Data does not exist"},
      {"path into a plain property",
       WithProperties("TPharmServerCommandResult", Prop("ErrorMessage.X", {0x02, 0x01})),
       "Error reading TPharmServerCommandResult.ErrorMessage.X: Invalid property path"},
      {"path from an unknown property",
       WithProperties("TPharmServerCommandResult", Prop("Font.Size", {0x02, 0x01})),
       "Error reading TPharmServerCommandResult.Font.Size: Property Font does not exist"},
      {"bad component name",
       [] {
         // Written out by hand because Header would put an empty name here. The name is checked
         // before any property is read, so the message has no "Error reading" prefix.
         auto v = Bytes({0x54, 0x50, 0x46, 0x30});
         AppendShort(v, "TPharmServerCommand");
         AppendShort(v, "1abc");
         Append(v, {0x00, 0x00});
         return v;
       }(),
       "''1abc'' is not a valid component name"},
      {"named object in error",
       [] {
         auto v = Bytes({0x54, 0x50, 0x46, 0x30});
         AppendShort(v, "TPharmServerCommand");
         AppendShort(v, "cmd1");
         Append(v, Prop("Nope", {0x08}));
         Append(v, {0x00, 0x00});
         return v;
       }(),
       "Error reading cmd1.Nope: Property Nope does not exist"},
      {"Name property not an identifier",
       WithProperties("TPharmServerCommand", Prop("Name", {0x06, 0x02, '1', 'x'})),
       "Error reading TPharmServerCommand.Name: ''1x'' is not a valid component name"},
      {"Name property names the object",
       WithProperties("TPharmServerCommand",
                      Concat({Prop("Name", {0x06, 0x03, 'c', '_', '2'}), Prop("Nope", {0x08})})),
       "Error reading c_2.Nope: Property Nope does not exist"},
      {"truncated value",
       header_then("TPharmServerCommandResult", {0x03, 'T', 'a', 'g', 0x04, 0x01}),
       "Error reading TPharmServerCommandResult.Tag: Stream read error"},
      {"missing end markers", Header("TPharmServerCommand"), "Stream read error"},
      {"missing end of children", header_then("TPharmServerCommand", {0x00}), "Stream read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeError(c.bytes), c.message);
  }
}

TEST_F(ComponentStream, PrefixAndChildRecords) {
  // A root with a prefix (inherited, child position 3) and one child with its own child.
  auto bytes = Bytes({0x54, 0x50, 0x46, 0x30, 0xF3, 0x02, 0x03});
  // The prefix byte F3 stands between the signature and the class name, followed by the child
  // position as an ordinary tagged integer, 02 03. The class name starts only after both.
  AppendShort(bytes, "TPharmServerCommandResult");
  Append(bytes, {0x00});
  Append(bytes, Prop("NextDataResponseCheckInterval", {0x02, 0x05}));
  // Ends the root's properties. From here each record starts with a class name, and a zero length
  // in that place ends the list of children, so every level needs its own closing zero.
  Append(bytes, {0x00});
  AppendShort(bytes, "TPharmServerCommand");
  AppendShort(bytes, "child");
  Append(bytes, Prop("Tag", {0x02, 0x09}));
  Append(bytes, {0x00});
  AppendShort(bytes, "TComponent");
  Append(bytes, {0x00, 0x00, 0x00});  // grandchild: no name, no properties, no children
  Append(bytes, {0x00});              // end of the child's children
  Append(bytes, {0x00});              // end of the root's children
  auto object = Decode(bytes);
  auto& root = dynamic_cast<TPharmServerCommandResult&>(*object);
  EXPECT_EQ(root.NextDataResponseCheckInterval, 5);
  // An assertion rather than an expectation, because the lines below index the first child and
  // must not run on an empty list.
  ASSERT_EQ(root.Children().size(), 1u);
  EXPECT_EQ(root.Children()[0]->Name, "child");
  EXPECT_EQ(root.Children()[0]->Tag, 9);
  EXPECT_EQ(root.Children()[0]->Children().size(), 1u);
}

TEST_F(ComponentStream, NestingIsBounded) {
  auto bytes = Bytes({0x54, 0x50, 0x46, 0x30});
  for (int i = 0; i < 100; ++i) {
    AppendShort(bytes, "TComponent");
    Append(bytes, {0x00, 0x00});  // name, end of properties; children follow
  }
  // One zero per level is enough to close the hundred open components, so the message is complete
  // and the error can only come from the depth. A hundred levels are already too many, while the
  // grandchild in the test above is accepted.
  for (int i = 0; i < 200; ++i) Append(bytes, {0x00});
  EXPECT_EQ(DecodeError(bytes), "Invalid stream format");
}

TEST_F(ComponentStream, UnknownPropertyValuesOfEveryKindAreSkippedBeforeTheError) {
  // A list holding a set and a collection: skipped whole, then the error names the property.
  std::vector<uint8_t> value = Bytes({0x01, 0x0B, 0x01, 'a', 0x00, 0x0E, 0x02, 0x01, 0x01});
  // Continues the collection's item: after its index (02 01) and a list start (01) comes property
  // P with the value 1. The three zeros then close the item, the collection and the outer list. If
  // skipping lost count here, the error would not be the one about the missing property.
  AppendShort(value, "P");
  Append(value, {0x02, 0x01, 0x00, 0x00, 0x00});
  std::vector<uint8_t> props;
  AppendShort(props, "Strange");
  Append(props, value);
  EXPECT_EQ(DecodeError(WithProperties("TPharmServerCommand", props)),
            "Error reading TPharmServerCommand.Strange: Property Strange does not exist");
  // Deeply nested lists stop at the bound.
  std::vector<uint8_t> deep;
  AppendShort(deep, "Deep");
  for (int i = 0; i < 1000; ++i) Append(deep, {0x01});
  EXPECT_EQ(DecodeError(WithProperties("TPharmServerCommand", deep)),
            "Error reading TPharmServerCommand.Deep: Stream read error");
}

TEST_F(ComponentStream, StringPropertyFromEveryTextTag) {
  // The same two letters in four forms: one byte each under 06 and 0C, which differ only in the
  // size of the length, UTF-16 under 12 with a count of 2 units, and UTF-8 under 14 with a count
  // of 4 bytes. The property ends up as UTF-8 whichever tag was used.
  const std::vector<std::vector<uint8_t>> values = {
      Bytes({0x06, 0x02, 0xC0, 0xE1}),
      Bytes({0x0C, 0x02, 0, 0, 0, 0xC0, 0xE1}),
      Bytes({0x12, 0x02, 0, 0, 0, 0x10, 0x04, 0x31, 0x04}),
      Bytes({0x14, 0x04, 0, 0, 0, 0xD0, 0x90, 0xD0, 0xB1}),
  };
  for (const auto& v : values) {
    std::vector<uint8_t> props;
    AppendShort(props, "ErrorMessage");
    Append(props, v);
    auto object = Decode(WithProperties("TPharmServerCommandResult", props));
    EXPECT_EQ(dynamic_cast<TPharmServerCommandResult&>(*object).ErrorMessage, "Аб") << Hex(v);
  }
  // Characters without a Windows-1251 form pass through it as "?".
  auto object = Decode(WithProperties(
      "TPharmServerCommandResult", Prop("ErrorMessage", {0x14, 0x03, 0, 0, 0, 0xE2, 0x98, 0x83})));
  // The three UTF-8 bytes are one character, so a single question mark replaces them.
  EXPECT_EQ(dynamic_cast<TPharmServerCommandResult&>(*object).ErrorMessage, "?");
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// The fuzzing seeds stay valid messages, so fuzzing starts from real structure.
TEST_F(ComponentStream, FuzzSeedsDecode) {
  // The build has to define KEVRIN_SOURCE_DIR as a string. If the folder does not exist, the
  // directory iterator throws and the test fails instead of passing over nothing.
  const std::filesystem::path folder =
      std::filesystem::path(KEVRIN_SOURCE_DIR) / "tests/protocol/fuzz_corpus/component_stream";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that
    // cannot be opened yields an empty message, which fails to decode and is reported with its
    // path.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TMemoryStream stream(bytes);
    EXPECT_NO_THROW(DecodeMessage(stream)) << entry.path();
    ++count;
  }
  // Without this minimum an empty folder would pass, since the loop body would not run. Removing
  // seeds until fewer than three remain fails here.
  EXPECT_GE(count, 3);
}

}  // namespace
}  // namespace kevrin
