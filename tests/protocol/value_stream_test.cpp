/*
 * Fixes the byte format of the tagged value stream from both sides. Writer cases compare the
 * output with bytes spelled out by hand, and reader cases feed such bytes in and check the value,
 * the bytes consumed or the error raised. Most values start with a one-byte tag that tells the
 * reader which form follows; short strings have just a length byte. A final round trip sends every
 * kind of value through one stream, where reads must follow the order of the writes.
 */
#include "protocol/value_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/errors.h"
#include "protocol/test_bytes.h"

namespace kevrin {
namespace {

using testkit::Bytes;
using testkit::Hex;

// Gives each case a fresh stream and returns a copy of its bytes. The writer works through a
// pointer, so the stream is declared first and outlives it.
std::vector<uint8_t> Written(const std::function<void(TQvBinWriter&)>& write) {
  TMemoryStream stream;
  TQvBinWriter writer(&stream);
  write(writer);
  return stream.Bytes();
}

// One call on the writer and the exact bytes it must produce, tag included.
struct TWriteCase {
  const char* what;
  std::function<void(TQvBinWriter&)> write;
  std::vector<uint8_t> expected;
};

TEST(TQvBinWriter, WritesTheDocumentedBytes) {
  // Integers take the narrowest form that holds them: tag 02 with one byte for -128 to 127, 03
  // with two bytes, 04 with four, and 13 with eight only beyond 32 bits. So 128 already needs 03
  // 80 00, and WriteInt64(5) gives the same 02 05 as WriteInteger would. Multi-byte numbers are
  // stored low byte first: currency 1.5 is 15000 units, hex 3A98, written 98 3A. WriteFloat stores
  // a ten-byte extended number, while WriteDate stores an eight-byte double.
  const TWriteCase cases[] = {
      {"true", [](auto& w) { w.WriteBoolean(true); }, Bytes({0x09})},
      {"false", [](auto& w) { w.WriteBoolean(false); }, Bytes({0x08})},
      {"char", [](auto& w) { w.WriteChar('Z'); }, Bytes({0x06, 0x01, 'Z'})},
      {"int 0", [](auto& w) { w.WriteInteger(0); }, Bytes({0x02, 0x00})},
      {"int -128", [](auto& w) { w.WriteInteger(-128); }, Bytes({0x02, 0x80})},
      {"int 127", [](auto& w) { w.WriteInteger(127); }, Bytes({0x02, 0x7F})},
      {"int 128", [](auto& w) { w.WriteInteger(128); }, Bytes({0x03, 0x80, 0x00})},
      {"int -32768", [](auto& w) { w.WriteInteger(-32768); }, Bytes({0x03, 0x00, 0x80})},
      {"int 32768", [](auto& w) { w.WriteInteger(32768); }, Bytes({0x04, 0x00, 0x80, 0, 0})},
      {"int -32769", [](auto& w) { w.WriteInteger(-32769); },
       Bytes({0x04, 0xFF, 0x7F, 0xFF, 0xFF})},
      {"int64 5", [](auto& w) { w.WriteInt64(5); }, Bytes({0x02, 0x05})},
      {"int64 2147483647", [](auto& w) { w.WriteInt64(2147483647); },
       Bytes({0x04, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"int64 2147483648", [](auto& w) { w.WriteInt64(2147483648LL); },
       Bytes({0x13, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0})},
      {"int64 -2147483649", [](auto& w) { w.WriteInt64(-2147483649LL); },
       Bytes({0x13, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"float 1", [](auto& w) { w.WriteFloat(1.0); },
       Bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {"single 1", [](auto& w) { w.WriteSingle(1.0f); }, Bytes({0x0F, 0x00, 0x00, 0x80, 0x3F})},
      {"currency 1.5", [](auto& w) { w.WriteCurrency(TCurrency{15000}); },
       Bytes({0x10, 0x98, 0x3A, 0, 0, 0, 0, 0, 0})},
      {"date 1.0", [](auto& w) { w.WriteDate(TDateTime{1.0}); },
       Bytes({0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"ident False", [](auto& w) { w.WriteIdent("FALSE"); }, Bytes({0x08})},
      {"ident True", [](auto& w) { w.WriteIdent("true"); }, Bytes({0x09})},
      {"ident Null", [](auto& w) { w.WriteIdent("null"); }, Bytes({0x00})},
      {"ident nil", [](auto& w) { w.WriteIdent("NIL"); }, Bytes({0x0D})},
      {"ident other", [](auto& w) { w.WriteIdent("csaLock"); },
       Bytes({0x07, 0x07, 'c', 's', 'a', 'L', 'o', 'c', 'k'})},
      {"string", [](auto& w) { w.WriteString("ab"); }, Bytes({0x06, 0x02, 'a', 'b'})},
      {"string cyrillic to 1251", [](auto& w) { w.WriteString("Ая"); },
       Bytes({0x06, 0x02, 0xC0, 0xFF})},
      {"string unknown char", [](auto& w) { w.WriteString("€\xE2\x98\x83"); },
       Bytes({0x06, 0x02, 0x88, '?'})},
      {"wide", [](auto& w) { w.WriteWideString(u"Aя"); },
       Bytes({0x12, 0x02, 0, 0, 0, 0x41, 0x00, 0x4F, 0x04})},
      {"binary 3", [](auto& w) { w.WriteBinary("xyz", 3); },
       Bytes({0x0B, 0x02, 0x03, 'x', 'y', 'z'})},
      {"short string", [](auto& w) { w.WriteShortString("hi"); }, Bytes({0x02, 'h', 'i'})},
      {"variant empty", [](auto& w) { w.WriteVariant(Variant()); }, Bytes({0x0D})},
      {"variant null", [](auto& w) { w.WriteVariant(Variant::Null()); }, Bytes({0x00})},
      {"variant smallint", [](auto& w) { w.WriteVariant(Variant::SmallInt(300)); },
       Bytes({0x03, 0x2C, 0x01})},
      {"variant int64 small", [](auto& w) { w.WriteVariant(Variant::Int64(150)); },
       Bytes({0x03, 0x96, 0x00})},
      {"variant bool", [](auto& w) { w.WriteVariant(Variant::Boolean(true)); }, Bytes({0x09})},
      {"variant string", [](auto& w) { w.WriteVariant(Variant::String("q")); },
       Bytes({0x06, 0x01, 'q'})},
      {"variant currency", [](auto& w) { w.WriteVariant(Variant::FromCurrency(TCurrency{1})); },
       Bytes({0x10, 1, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compared as hex text, so a failure prints both byte sequences in readable form.
    EXPECT_EQ(Hex(Written(c.write)), Hex(c.expected));
  }
}

TEST(TQvBinWriter, StringLengthBoundaries) {
  const auto s255 = Written([](auto& w) { w.WriteString(std::string(255, 'a')); });
  // 255 characters plus a tag and one length byte. One character more moves to tag 0C with a
  // four-byte length, so the total jumps to 1 + 4 + 256 = 261.
  ASSERT_EQ(s255.size(), 257u);
  EXPECT_EQ(s255[0], 0x06);
  EXPECT_EQ(s255[1], 0xFF);
  const auto s256 = Written([](auto& w) { w.WriteString(std::string(256, 'a')); });
  ASSERT_EQ(s256.size(), 261u);
  EXPECT_EQ(Hex({s256.begin(), s256.begin() + 5}), "0C 00 01 00 00");
  // A short string is cut to 255 bytes.
  const auto cut = Written([](auto& w) { w.WriteShortString(std::string(300, 'b')); });
  // One length byte and 255 characters; the other 45 are dropped without an error.
  EXPECT_EQ(cut.size(), 256u);
  EXPECT_EQ(cut[0], 0xFF);
}

TEST(TQvBinWriter, RefusesUnsupportedVariants) {
  // These kinds are refused by the writer even where the format has a tag: wide strings can be
  // written directly and read back as a Variant, but not written from one.
  const Variant unsupported[] = {Variant::WideString(u"x"), Variant::Byte(1), Variant::Word(1),
                                 Variant::LongWord(1), Variant::Array({Variant::Integer(1)})};
  for (const auto& v : unsupported) {
    TMemoryStream stream;
    TQvBinWriter writer(&stream);
    try {
      writer.WriteVariant(v);
      // Records the failure and goes on, so that one accepted type does not hide the others.
      ADD_FAILURE() << "written: " << Variant::TypeName(v.Type());
    } catch (const EVariantError& e) {
      EXPECT_STREQ(e.what(), "Unsupported variant type");
    }
  }
}

TEST(TQvStreams, RequireAStream) {
  try {
    TQvBinWriter writer(nullptr);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "Parameter is not assigned");
  }
  // The reader makes the same demand as the writer, already in its constructor.
  EXPECT_THROW(TQvBinReader reader(nullptr), EAssertionFailed);
}

TEST(TQvBinReader, ReadsTheEdgeCases) {
  {
    // The explicit length is needed because the data contains zero bytes, at which a plain literal
    // would end. ReadInt64 must accept the eight-byte form and the one-byte form that follows.
    TMemoryStream s(std::string_view("\x13\x00\x00\x00\x80\x00\x00\x00\x00\x02\x05", 11));
    TQvBinReader r(&s);
    EXPECT_EQ(r.ReadInt64(), 2147483648LL);
    EXPECT_EQ(r.ReadInt64(), 5);
    EXPECT_EQ(s.Remaining(), 0u);
  }
  {
    TMemoryStream s(std::string_view("\x02\x07\x03\x2C\x01", 5));
    // Numeric reads accept integer tags. The second value is 2C 01, or 300, and becomes 300 *
    // 10000 currency units because an integer stands for whole units.
    TQvBinReader r(&s);
    EXPECT_EQ(r.ReadFloat(), 7.0);  // an integer read as a float, both bytes consumed
    EXPECT_EQ(s.Position(), 2u);
    EXPECT_EQ(r.ReadCurrency(), TCurrency{300 * 10000});  // a whole amount
  }
  {
    // A wrong tag reads as false and uses up just that one byte; otherwise the third read would
    // not find the 09.
    TMemoryStream s(std::string_view("\x08\x06\x09", 3));
    TQvBinReader r(&s);
    EXPECT_FALSE(r.ReadBoolean());
    EXPECT_FALSE(r.ReadBoolean());  // any tag other than 0x09
    EXPECT_TRUE(r.ReadBoolean());
  }
  {
    // An empty value is its tag alone, so the integer behind it must still be intact.
    TMemoryStream s(std::string_view("\x0D\x02\x2A", 3));
    TQvBinReader r(&s);
    EXPECT_TRUE(r.ReadVariant().IsEmpty());
    EXPECT_EQ(s.Position(), 1u);
    EXPECT_EQ(r.ReadInteger(), 42);
  }
  {
    // Each width has to extend the sign: FF, FFFE and FFFFFFFD are -1, -2 and -3, not large
    // positive numbers.
    TMemoryStream s(std::string_view("\x02\xFF\x03\xFE\xFF\x04\xFD\xFF\xFF\xFF", 10));
    TQvBinReader r(&s);
    EXPECT_EQ(r.ReadInteger(), -1);
    EXPECT_EQ(r.ReadInteger(), -2);
    EXPECT_EQ(r.ReadInteger(), -3);
  }
}

// One encoded value and the Variant it must become.
struct TVariantCase {
  std::vector<uint8_t> bytes;
  Variant expected;
};

TEST(TQvBinReader, ReadsVariantsByTag) {
  // The tag alone picks the kind of Variant, so a two-byte integer comes back as Integer, not
  // SmallInt. An identifier turns into a boolean only if spelled exactly "True"; the writer, in
  // contrast, recognises such words in any case and stores a bare tag for them.
  const TVariantCase cases[] = {
      {Bytes({0x00}), Variant::Null()},
      {Bytes({0x08}), Variant::Boolean(false)},
      {Bytes({0x09}), Variant::Boolean(true)},
      {Bytes({0x07, 0x04, 'T', 'r', 'u', 'e'}), Variant::Boolean(true)},
      {Bytes({0x07, 0x04, 't', 'r', 'u', 'e'}), Variant::String("true")},  // compared exactly
      {Bytes({0x07, 0x03, 'a', 'b', 'c'}), Variant::String("abc")},
      {Bytes({0x03, 0x96, 0x00}), Variant::Integer(150)},
      {Bytes({0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}), Variant::Double(1.0)},
      {Bytes({0x06, 0x02, 0xC0, 0xFF}), Variant::String("Ая")},
      {Bytes({0x0C, 0x01, 0, 0, 0, 'z'}), Variant::String("z")},
      {Bytes({0x0F, 0x00, 0x00, 0x80, 0x3F}), Variant::Single(1.0f)},
      {Bytes({0x10, 0x98, 0x3A, 0, 0, 0, 0, 0, 0}), Variant::FromCurrency(TCurrency{15000})},
      {Bytes({0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), Variant::Date(TDateTime{1.0})},
      {Bytes({0x12, 0x01, 0, 0, 0, 0x4F, 0x04}), Variant::WideString(u"я")},
      {Bytes({0x13, 0, 0, 0, 0x80, 0, 0, 0, 0}), Variant::Int64(2147483648LL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    TMemoryStream s(c.bytes);
    TQvBinReader r(&s);
    EXPECT_EQ(r.ReadVariant(), c.expected);
    // Leftover bytes would be taken for the tag of the next value.
    EXPECT_EQ(s.Remaining(), 0u);
  }
}

// Input, the read that must fail on it, and the exact message expected.
struct TErrorCase {
  const char* what;
  std::vector<uint8_t> bytes;
  std::function<void(TQvBinReader&)> read;
  const char* message;
};

TEST(TQvBinReader, RaisesTheDocumentedErrors) {
  // The message tells the causes apart: a tag or count that does not suit the call gives
  // "Incorrect value", a non-identifier under ReadIdent gives "Incorrect identifier", and data
  // ending too early gives "Stream read error". Lengths such as 7FFFFFFF with next to nothing
  // behind them must fail as a short stream, not as an attempt to allocate that much.
  const TErrorCase cases[] = {
      {"integer from string", Bytes({0x06, 0x01, 'a'}), [](auto& r) { r.ReadInteger(); },
       "Incorrect value"},
      {"int64 from bool", Bytes({0x09}), [](auto& r) { r.ReadInt64(); }, "Incorrect value"},
      {"float from string", Bytes({0x06, 0x00}), [](auto& r) { r.ReadFloat(); }, "Incorrect value"},
      {"char of two", Bytes({0x06, 0x02, 'a', 'b'}), [](auto& r) { r.ReadChar(); },
       "Incorrect value"},
      {"char wrong tag", Bytes({0x0C, 0x01, 0, 0, 0, 'a'}), [](auto& r) { r.ReadChar(); },
       "Incorrect value"},
      {"string from int", Bytes({0x02, 0x01}), [](auto& r) { r.ReadString(); }, "Incorrect value"},
      {"wide from string", Bytes({0x06, 0x00}), [](auto& r) { r.ReadWideString(); },
       "Incorrect value"},
      {"binary wrong tag", Bytes({0x0A, 0x02, 0x00}),
       [](auto& r) {
         // The announced count is zero and would fit, so the tag is the only thing wrong here.
         char b[4];
         r.ReadBinary(b, 4);
       },
       "Incorrect value"},
      {"binary larger than buffer", Bytes({0x0B, 0x02, 0x05, 1, 2, 3, 4, 5}),
       [](auto& r) {
         // Five bytes are announced for a buffer of four: the read is refused, not cut to fit.
         char b[4];
         r.ReadBinary(b, 4);
       },
       "Incorrect value"},
      {"binary negative count", Bytes({0x0B, 0x02, 0xFF}), [](auto& r) { r.ReadBinaryBytes(); },
       "Incorrect value"},
      {"variant unknown tag", Bytes({0x0A, 0, 0, 0, 0}), [](auto& r) { r.ReadVariant(); },
       "Incorrect value"},
      {"variant list", Bytes({0x01, 0x00}), [](auto& r) { r.ReadVariant(); }, "Incorrect value"},
      {"ident from int", Bytes({0x02, 0x01}), [](auto& r) { r.ReadIdent(); },
       "Incorrect identifier"},
      {"empty", Bytes({}), [](auto& r) { r.ReadInteger(); }, "Stream read error"},
      {"short int32", Bytes({0x04, 0x01, 0x02}), [](auto& r) { r.ReadInteger(); },
       "Stream read error"},
      {"long string beyond end", Bytes({0x0C, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}),
       [](auto& r) { r.ReadString(); }, "Stream read error"},
      {"wide beyond end", Bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}),
       [](auto& r) { r.ReadWideString(); }, "Stream read error"},
      {"binary beyond end", Bytes({0x0B, 0x04, 0xFF, 0xFF, 0xFF, 0x7F}),
       [](auto& r) { r.ReadBinaryBytes(); }, "Stream read error"},
      {"short string beyond end", Bytes({0x05, 'a'}), [](auto& r) { r.ReadShortString(); },
       "Stream read error"},
      {"extended cut", Bytes({0x05, 0, 0, 0}), [](auto& r) { r.ReadFloat(); }, "Stream read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream s(c.bytes);
    TQvBinReader r(&s);
    try {
      c.read(r);
      ADD_FAILURE() << "no error";
    } catch (const EReadError& e) {
      // Every case arrives as EReadError, so callers can catch that one type for wrong values and
      // short data alike.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The kinds are distinguishable.
  TMemoryStream s(Bytes({0x02, 0x01, 0x02, 0x01}));
  TQvBinReader r(&s);
  // However much the failed read consumed, the next byte is 01 or 02 and neither starts a string,
  // so the second read has to fail too.
  EXPECT_THROW(r.ReadIdent(), EInvalidIdentified);
  EXPECT_THROW(r.ReadString(), EInvalidValue);
}

TEST(TQvBinStreams, RoundTripEveryOperation) {
  TMemoryStream stream;
  TQvBinWriter w(&stream);
  // Values are chosen to reach different forms: -70000 needs four bytes, -5000000000 needs eight,
  // and the Cyrillic string has to survive the conversion to 1251 and back.
  w.WriteBoolean(true);
  w.WriteChar('\xC0');
  // The extended format has a longer mantissa than a double, so the value returns exactly and can
  // be compared with equality.
  w.WriteFloat(-1234.5678);
  w.WriteSingle(0.25f);
  w.WriteCurrency(TCurrency{-123456789});
  w.WriteDate(TDateTime{45000.75});
  w.WriteIdent("notArticle");
  w.WriteInteger(-70000);
  w.WriteInt64(-5000000000LL);
  w.WriteString("Аспирин 500");
  // Neither character exists in 1251; they survive because wide strings are stored as 16-bit
  // units.
  w.WriteWideString(u"Ω∑");
  // Raw bytes, including a zero and 98, which 1251 leaves unassigned: they must pass through
  // without text conversion.
  w.WriteStringStream(std::string("\x00\xFF\x98", 3));
  w.WriteBinary("\x01\x02", 2);
  w.WriteVariant(Variant::Int64(1LL << 40));
  // Reading starts where the position stands, so the stream is rewound after the last write.
  stream.SetPosition(0);
  TQvBinReader r(&stream);
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_EQ(r.ReadChar(), '\xC0');
  EXPECT_EQ(r.ReadFloat(), -1234.5678);
  EXPECT_EQ(r.ReadSingle(), 0.25f);
  EXPECT_EQ(r.ReadCurrency(), TCurrency{-123456789});
  EXPECT_EQ(r.ReadDate(), TDateTime{45000.75});
  EXPECT_EQ(r.ReadIdent(), "notArticle");
  EXPECT_EQ(r.ReadInteger(), -70000);
  EXPECT_EQ(r.ReadInt64(), -5000000000LL);
  EXPECT_EQ(r.ReadString(), "Аспирин 500");
  EXPECT_EQ(r.ReadWideString(), u"Ω∑");
  EXPECT_EQ(r.ReadStringStream(), std::string("\x00\xFF\x98", 3));
  char buffer[2];
  // The return value is the stored byte count, which may be smaller than the buffer size passed
  // in.
  EXPECT_EQ(r.ReadBinary(buffer, sizeof buffer), 2u);
  EXPECT_EQ(std::string(buffer, 2), "\x01\x02");
  EXPECT_EQ(r.ReadVariant(), Variant::Int64(1LL << 40));
  // Shows that the reads together took exactly what the writes produced.
  EXPECT_EQ(stream.Remaining(), 0u);
}

}  // namespace
}  // namespace kevrin
