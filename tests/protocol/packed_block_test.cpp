/*
 * Checks the packed block format, a four-byte little-endian length followed by a zlib stream, and
 * the layers built on it: packed strings and string lists stored as blocks. Expected bytes are
 * taken apart with zlib itself, so a mistake shared by the packing and unpacking code cannot hide
 * in a round trip. Damaged input has to raise EReadError and leave the destination stream or list
 * as it was. The last test covers how a string list splits and joins its text.
 */
#include "protocol/packed_block.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "protocol/errors.h"
#include "protocol/test_bytes.h"

namespace kevrin {
namespace {

using testkit::Hex;

// Inflates a zlib stream with the library directly, independent of DecompressStream.
std::string Inflate(const uint8_t* data, size_t size, size_t expected) {
  std::string out(expected, '\0');
  // On entry this is the room in the buffer, on return the number of bytes inflated. Data larger
  // than expected makes zlib report an error; smaller data is cut to its real length below.
  uLongf length = expected;
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length, data, size), Z_OK);
  out.resize(length);
  return out;
}

std::string Deflate(std::string_view plain, int level = 9) {
  // The compressed size is unknown beforehand, so the buffer starts at zlib's worst case and is
  // trimmed once compress2 has stored the real length.
  uLongf length = compressBound(plain.size());
  std::string out(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                      reinterpret_cast<const Bytef*>(plain.data()), plain.size(), level),
            Z_OK);
  out.resize(length);
  return out;
}

// The declared length is taken on trust and not compared with the data, which lets the tests build
// blocks that lie about their size. 11 is written as 0B 00 00 00.
std::string Block(uint32_t declared, std::string_view zlib_data) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(declared >> (8 * i)));
  out += zlib_data;
  return out;
}

TEST(CompressStream, WritesLengthWordThenLevel9Zlib) {
  const std::string plain = "hello hello hello hello";
  TMemoryStream source(plain);
  TMemoryStream destination;
  destination.Write("PRE", 3);  // written at the position
  CompressStream(source, destination);
  const auto& bytes = destination.Bytes();
  // Prefix, length word, and the six bytes a zlib stream needs for its header and checksum;
  // stopping here keeps the indexing below within bounds.
  ASSERT_GT(bytes.size(), 3u + 4u + 6u);
  EXPECT_EQ(Hex({bytes.begin() + 3, bytes.begin() + 7}), "17 00 00 00");
  EXPECT_EQ(bytes[7], 0x78);  // zlib header, deflate with 32K window
  EXPECT_EQ(bytes[8], 0xDA);  // FLEVEL 3: maximum compression
  EXPECT_EQ(Inflate(bytes.data() + 7, bytes.size() - 7, plain.size()), plain);
}

TEST(DecompressStream, ReadsABlockAndStopsAfterIt) {
  const std::string plain = "Аз съм текст, 1251? no: raw bytes \x01\x02";
  // The trailing bytes must still be unread afterwards: zlib input fetched past the end of the
  // block has to be given back to the source.
  TMemoryStream source(Block(plain.size(), Deflate(plain, 6)) + "TAIL");
  TMemoryStream destination;
  DecompressStream(source, destination);
  EXPECT_EQ(destination.ToString(), plain);
  EXPECT_EQ(source.Remaining(), 4u);
  // An empty source round-trips too.
  TMemoryStream empty, packed, back;
  CompressStream(empty, packed);
  // Packing leaves the position behind the written block, so it is rewound before reading.
  packed.SetPosition(0);
  DecompressStream(packed, back);
  EXPECT_EQ(back.Size(), 0u);
}

struct TBadBlock {
  const char* what;
  std::string bytes;
  const char* message;  // null: any EReadError
};

TEST(DecompressStream, RefusesDamagedBlocks) {
  // The intact stream inflates to 10 bytes, so a declared 11 is too many, 9 too few, and 10 leaves
  // the zlib data itself as the only possible cause.
  const std::string good = Deflate("0123456789");
  const TBadBlock cases[] = {
      {"no length word", std::string("\x0A\x00", 2), "Stream read error"},
      {"inflates to fewer bytes", Block(11, good), "Stream read error"},
      {"truncated zlib data", Block(10, good.substr(0, good.size() - 3)), "Stream read error"},
      {"nothing after the length", Block(10, ""), "Stream read error"},
      {"inflates to more bytes", Block(9, good), nullptr},
      {"declared length beyond the cap", Block(0x7FFFFFFF, good), "Stream read error"},
      {"declared length beyond any ratio", Block(1000000, good), "Stream read error"},
      {"not zlib", Block(10, "garbage garbage garbage"), "incorrect header check"},
      {"damaged deflate data", Block(10, good.substr(0, 2) + std::string(good.size() - 2, '\xFF')),
       nullptr},
      {"bad checksum", Block(10, good.substr(0, good.size() - 1) + "\x00"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream source(c.bytes);
    TMemoryStream destination;
    try {
      DecompressStream(source, destination);
      ADD_FAILURE() << "accepted";
    } catch (const EReadError& e) {
      if (c.message != nullptr) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    // Nothing may reach the destination before the whole block has proved good, not even bytes
    // that inflated correctly ahead of the damage.
    EXPECT_EQ(destination.Size(), 0u);
  }
}

TEST(PackString, IsLengthWordAndZlibOfAValueString) {
  const std::string packed = PackString("abc");
  // Inner value: 06 03 'a' 'b' 'c' (5 bytes).
  ASSERT_GT(packed.size(), 4u);
  EXPECT_EQ(Hex({packed.begin(), packed.begin() + 4}), "05 00 00 00");
  const auto* z = reinterpret_cast<const uint8_t*>(packed.data()) + 4;
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, "\x03abc" would be read as one oversized character.
  EXPECT_EQ(Inflate(z, packed.size() - 4, 5), std::string("\x06\x03"
                                                          "abc",
                                                          5));
  EXPECT_EQ(UnpackString(packed), "abc");
  // A long run of one character compresses extremely well, so this also shows that the check on
  // implausible declared lengths lets a genuine block through.
  const std::string big(70000, 'x');
  EXPECT_EQ(UnpackString(PackString(big)), big);
}

TEST(StringListToBlock, TwoLinesGoldenStructure) {
  const TStringList list{"A=1", "B=2"};
  TMemoryStream block;
  // Earlier content must vanish completely; a leftover byte would break the length check on b[1]
  // below.
  block.Write("old content", 11);
  StringListToBlock(block, list);
  EXPECT_EQ(block.Position(), 0u);
  const auto& b = block.Bytes();
  // Outer: 06, length byte, then the packed text: length word 0C 00 00 00 + zlib.
  ASSERT_GT(b.size(), 6u);
  EXPECT_EQ(b[0], 0x06);
  // One length byte covers all that follows the first two bytes, which works only while the packed
  // text stays under 256 bytes.
  EXPECT_EQ(b[1], b.size() - 2);
  EXPECT_EQ(Hex({b.begin() + 2, b.begin() + 6}), "0C 00 00 00");
  // The 12 bytes are a tag, a length byte of 0x0A and ten characters: two lines of three, each
  // closed by CR LF.
  EXPECT_EQ(Inflate(b.data() + 6, b.size() - 6, 12), std::string("\x06\x0A"
                                                                 "A=1\r\nB=2\r\n"));

  TStringList back;
  // Loading replaces the list, so this entry must be gone afterwards.
  back.Add("stale");
  BlockToStringList(back, block);
  ASSERT_EQ(back.Count(), 2u);
  EXPECT_EQ(back[0], "A=1");
  EXPECT_EQ(back[1], "B=2");
  // Names match without regard to case, and a missing name gives -1.
  EXPECT_EQ(back.IndexOfName("a"), 0);
  EXPECT_EQ(back.Value("b"), "2");
  EXPECT_EQ(back.IndexOfName("C"), -1);
}

TEST(StringListToBlock, LongTextUsesLongStringTagsAnd1251) {
  TStringList list;
  // Forty lines of at least 13 characters plus a line break pass 255 bytes, so the text needs the
  // four-byte length form.
  for (int i = 0; i < 40; ++i) list.Add("Име" + std::to_string(i) + "=Стойност");
  TMemoryStream block;
  StringListToBlock(block, list);
  TStringList back;
  BlockToStringList(back, block);
  EXPECT_EQ(back.Lines(), list.Lines());
  EXPECT_EQ(back.Value("Име7"), "Стойност");
}

// Text and packed text of 256 bytes or more take the 4-byte-length tag 0x0C, both inside
// the zlib stream and outside it.
TEST(StringListToBlock, LongTextGoldenStructure) {
  TStringList list;
  // Pseudo-random characters hardly compress, which keeps the packed text above 255 bytes as well;
  // repeated text would shrink and take the short tag outside. The fixed seed makes every run
  // produce the same lines.
  uint32_t seed = 12345;
  for (int i = 0; i < 60; ++i) {
    std::string line = "K" + std::to_string(i) + "=";
    for (int j = 0; j < 24; ++j) {
      seed = seed * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short cycles, so the upper half is used.
      line += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[(seed >> 16) % 36];
    }
    list.Add(line);
  }
  const std::string text = list.Text();
  ASSERT_GE(text.size(), 256u);
  TMemoryStream block;
  StringListToBlock(block, list);
  const auto& b = block.Bytes();
  ASSERT_GT(b.size(), 9u);
  // Renders a number the way it lies in the stream, low byte first: 256 becomes "00 01 00 00".
  const auto le32 = [](uint32_t n) {
    return Hex({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
  };
  EXPECT_EQ(b[0], 0x0C);
  // Layout: tag at 0, outer length at 1 to 4, unpacked length at 5 to 8, zlib data from 9. The
  // outer length leaves out its own five bytes of tag and length, and the unpacked length counts
  // the same five bytes of the inner string.
  EXPECT_EQ(Hex({b.begin() + 1, b.begin() + 5}), le32(static_cast<uint32_t>(b.size() - 5)));
  EXPECT_EQ(Hex({b.begin() + 5, b.begin() + 9}), le32(static_cast<uint32_t>(text.size() + 5)));
  const std::string inner = Inflate(b.data() + 9, b.size() - 9, text.size() + 5);
  ASSERT_EQ(inner.size(), text.size() + 5);
  EXPECT_EQ(static_cast<uint8_t>(inner[0]), 0x0C);
  EXPECT_EQ(Hex({inner.begin() + 1, inner.begin() + 5}), le32(static_cast<uint32_t>(text.size())));
  EXPECT_EQ(inner.substr(5), text);
}

TEST(BlockToStringList, FailuresLeaveTheListAlone) {
  // In order: no data, an integer where a string belongs, a string too short to hold the length
  // word, and a length word with no zlib data after it.
  const std::string cases[] = {"", std::string("\x02\x05", 2), std::string("\x06\x03xyz", 5),
                               std::string("\x06\x04\x01\x00\x00\x00", 6)};
  for (const auto& bytes : cases) {
    TMemoryStream block(bytes);
    // The entry survives only if the block is fully decoded before the list is touched.
    TStringList list{"keep=1"};
    EXPECT_THROW(BlockToStringList(list, block), EReadError);
    EXPECT_EQ(list.Count(), 1u);
  }
}

TEST(TStringList, TextAndLineBreaks) {
  TStringList list;
  // CR LF counts as one break, while a lone CR or LF also ends a line. A break at the very end
  // adds no empty line, as the next case shows.
  list.SetText("a\r\nb\rc\nd");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a", "b", "c", "d"}));
  list.SetText("x\r\n\r\ny\r\n");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(list.Text(), "x\r\n\r\ny\r\n");
  list.SetText("");
  EXPECT_EQ(list.Count(), 0u);
  // Only the first equals sign separates name from value.
  list.SetText("k=v=w");
  EXPECT_EQ(list.Value("K"), "v=w");
}

}  // namespace
}  // namespace kevrin
