/*
 * Pins the binary value-stream form of TArticle against a byte sequence written by hand.
 * FillGolden sets up one article and GoldenStream spells out the bytes it must produce;
 * ValueStream and ReadStream run the real writer and reader over memory streams, so both
 * directions are compared with the same bytes. The stream has no field names, so the order of
 * calls in GoldenStream is itself part of the format. The remaining tests vary that stream:
 * wrapped in the stored block, without the NZOK part, with other salable tags, cut short, damaged,
 * or read into an article already in use.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "nomenclature/article.h"
#include "nomenclature/nom_object_registry.h"
#include "protocol/packed_block.h"

namespace kevrin {
namespace {

using TBytes = std::vector<uint8_t>;

// Value-stream bytes written out by hand: a tag, then the little-endian payload.
struct TGolden {
  TBytes bytes;
  // Keeps the low byte of each value and returns the same object, so calls can be chained in
  // stream order.
  TGolden& Raw(std::initializer_list<int> values) {
    for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  // The mask turns a negative into its two's complement byte: -1 is written as 02 FF.
  TGolden& I8(int v) { return Raw({0x02, v & 0xFF}); }
  // Low byte first: 300 is 0x012C, so it is written as 03 2C 01.
  TGolden& I16(int v) { return Raw({0x03, v & 0xFF, (v >> 8) & 0xFF}); }
  // A Windows-1251 short string.
  TGolden& S(std::initializer_list<int> text) {
    // The length takes one byte and counts encoded characters, so this helper can describe at most
    // 255 of them.
    Raw({0x06, static_cast<int>(text.size())});
    return Raw(text);
  }
  TGolden& T() { return Raw({0x09}); }
  TGolden& F() { return Raw({0x08}); }
  // Tag and ten zero bytes, the 80-bit extended form of 0.
  TGolden& Ext0() { return Raw({0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }
  // Tag and an eight-byte integer that counts ten-thousandths.
  TGolden& Cur0() { return Raw({0x10, 0, 0, 0, 0, 0, 0, 0, 0}); }
};

// The article of the golden stream: health-insurance data, one substitute, two measures,
// not salable.
void FillGolden(TArticle& a) {
  // Only part of the stream is set here. Values such as VAT 20, the -1 keys and the price limits
  // 2.75 and 3.20 have no setter call below, so TArticle has to supply them itself; changing what
  // it supplies breaks the comparison with GoldenStream.
  a.SetAtomicMeasureID(3);
  a.SetAtomicMeasureFactor(20);
  a.SetAtomicMeasureName("т");
  a.SetPackMeasureID(1);
  a.SetID(300);
  a.SetGROUP_ID(2);
  a.SetANAME("Aspirin");
  a.SetATC_CODE("N02");
  a.SetBASE_PRICE(2.5);
  a.SetIS_DRUG(true);
  a.SetDRUG_TYPE_ID(2);
  a.SetBARCODE1("38");
  a.SetWITH_PRESCRIPTION_ONLY(true);
  a.SetDEFAULT_DIRECT_SALE_PRICE(TCurrency::FromUnits(15000));
  a.SetIS_MEDICINE(true);
  a.SetNZOK_CODE("A1");
  a.SetNZOK_GROUP(15);
  a.SetQUANTITY_PER_PACK(20);
  a.SetREINBURSEMENT(1.5);
  a.SetExtraText1("x");
  a.SetHasNzokData(true);
  a.SetIS_SALABLE(false);
  a.Substitudes().Add({7, 8, "Б", true});
  a.MeasureList().Append({1, 300, 10, 1, "F", "оп."});
  a.MeasureList().Append({3, 300, 12, 20, "T", "т"});
  a.SetMeasuresModified(true);
}

TBytes GoldenStream() {
  TGolden g;
  // Each call stands for one value, in the order the writer emits them. Adding, removing or moving
  // a field in TArticle's stream means the same change here. The text "т" appears as the single
  // Windows-1251 byte F2.
  g.I8(3).I8(20).S({0xF2}).I8(1);                        // atomic and pack measure
  g.I16(300).I8(2).I8(0).I8(-1).I8(1);                   // ID .. SHELF_ID
  g.S({'A', 's', 'p', 'i', 'r', 'i', 'n'}).S({}).S({});  // ANAME, CYR_NAME, GENERICA
  g.S({'N', '0', '2'}).S({}).S({});                      // ATC_CODE .. DESCRIPTION
  // The last two bytes, 0x4003, are the exponent: 16387 - 16383 = 4. The mantissa byte A0 stands
  // for 1.25, and 1.25 * 2^4 = 20.
  g.Raw({0x05, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x03, 0x40});  // VAT 20
  g.Ext0();                                              // MAX_OVERRATE
  // Same mantissa as VAT with exponent 0x4000, which is 1, so 1.25 * 2 = 2.5.
  g.Raw({0x05, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0x40});  // BASE_PRICE 2.5
  g.I8(1).I8(1).I8(-1);                                  // reserves
  g.T().I8(2).F().F();                                   // IS_DRUG .. IS_INVENTORISED
  g.S({'3', '8'}).S({}).F().I8(-1);                      // barcodes .. AUTO_DELIVERY
  g.Ext0().Cur0().Ext0().T();                            // DEFAULT_DISCOUNT .. WITH_PRESCRIPTION
  // 0x3A98 is 15000 units of 1/10000, the amount FillGolden passes to FromUnits.
  g.Raw({0x10, 0x98, 0x3A, 0, 0, 0, 0, 0, 0});           // DEFAULT_DIRECT_SALE_PRICE 1.5
  g.Cur0().T().Ext0();                                   // .. DIRECT_SALE_MAX_PRICE
  g.S({'A', '1'});                                       // NZOK_CODE
  // The 27 values from here to the end of the IS_CONTRACT_DISCOUNTED line are present only because
  // NZOK_CODE before them is not empty.
  g.I8(1).I8(15).I8(20);                                 // PRESCRIPTION_TYPE_ID ..
  g.Ext0().Raw({0x05, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F}).Ext0().Ext0();  // prices
  g.I8(1).I8(1).I8(-1).I8(1);                             // NZOK reserves, shelf
  g.F().T().F().Cur0();                                   // IS_FREE .. DAY_DOSE_ALLOWED
  g.T().F().F();                                          // IS_ACTIVE .. IS_CONTROLLED_DOSE
  g.Ext0().Ext0().Ext0();                                 // ages, DEFAULT_DISCOUNT_NZOK
  g.I8(0).I8(1).I8(0).F().Ext0().F();                     // .. IS_CONTRACT_DISCOUNTED
  g.F().T().F().T();                                      // MeasureNamesOnlyChanged .. Modified
  g.S({'2', '.', '7', '5'}).S({'3', '.', '2', '0'}).F();  // price limits, HasDeliveries
  g.S({'x'}).S({});                                       // ExtraText1, ExtraText2
  g.I8(1).I8(0);                                          // HasNzokData, NzokRowExists
  g.S({}).F().F();                                        // additional information
  // A count comes first, then the fields of each entry; the measures below follow the same pattern
  // with a count of 2.
  g.I8(1).I8(7).I8(8).S({0xC1}).T();                      // substitutes
  g.I8(2);                                                // measures
  g.I8(1).I16(300).I8(10).I8(1).S({'F'}).S({0xEE, 0xEF, 0x2E});
  g.I8(3).I16(300).I8(12).I8(20).S({'T'}).S({0xF2});
  // Five characters behind a tag and a length byte make 7 bytes, a size that TheSalableTag relies
  // on when it strips them.
  g.S({'S', 'A', 'L', '_', '0'});  // salable tag
  return g.bytes;
}

TBytes ValueStream(const TArticle& a) {
  TMemoryStream stream;
  TQvBinWriter writer(&stream);
  a.WriteTo(writer);
  return stream.Bytes();
}

// Read errors pass through to the caller, which the tests for short and damaged streams depend on.
void ReadStream(TArticle& a, const TBytes& bytes) {
  TMemoryStream stream(bytes);
  TQvBinReader reader(&stream);
  a.ReadFrom(reader);
}

TEST(ArticleStoredForm, MatchesHandWrittenBytesBothWays) {
  TArticle a(nullptr);
  FillGolden(a);
  EXPECT_EQ(ValueStream(a), GoldenStream());

  TArticle read(nullptr);
  // Starts from the opposite value, so the false expected below can only have come from the
  // salable tag.
  read.SetIS_SALABLE(true);
  ReadStream(read, GoldenStream());
  EXPECT_EQ(ValueStream(read), GoldenStream());
  EXPECT_EQ(read.ID(), 300);
  EXPECT_FALSE(read.IS_SALABLE());
  EXPECT_EQ(read.REINBURSEMENT(), 1.5);
  EXPECT_EQ(read.DeliveryPriceLimit(), "2.75");
  EXPECT_TRUE(read.Modified()) << "Modified comes from the stream";
  ASSERT_TRUE(read.HasSubstitudes());
  EXPECT_EQ(read.Substitudes().Item(0), (TArticleSubstitude{7, 8, "Б", true}));
  EXPECT_EQ(read.MeasureList().Count(), 2);
}

TEST(ArticleStoredForm, ThroughTheCompressedBlockAndTheRegistry) {
  TArticle a(nullptr);
  FillGolden(a);
  TMemoryStream stored;
  SaveToStream(a, stored);
  // Saving leaves the position behind the written bytes, so loading has to start again from the
  // beginning.
  stored.SetPosition(0);
  std::unique_ptr<TNomenklatureObject> object = NomObjectClassOf(notArticle, nullptr);
  LoadFromStream(*object, stored);
  // The cast to a reference throws std::bad_cast if the registry built some other class, which
  // fails the test.
  EXPECT_EQ(ValueStream(dynamic_cast<TArticle&>(*object)), GoldenStream());
}

TEST(ArticleStoredForm, WithoutHealthInsuranceCodeTheBlockIsAbsentAndReadsAsDefaults) {
  TArticle a(nullptr);
  a.SetID(4);
  a.SetNZOK_GROUP(15);  // not carried without a code
  a.SetIS_ACTIVE(false);
  const TBytes bytes = ValueStream(a);
  TArticle read(nullptr);
  // IS_ACTIVE was set to false and the group to 15, yet the reader ends up with true and 0,
  // because neither value is in the stream when the code is empty.
  ReadStream(read, bytes);
  EXPECT_EQ(read.NZOK_CODE(), "");
  EXPECT_EQ(read.NZOK_GROUP(), 0);
  EXPECT_EQ(read.PRESCRIPTION_TYPE_ID(), 1);
  EXPECT_EQ(read.QUANTITY_PER_PACK(), 1);
  EXPECT_TRUE(read.IS_ACTIVE());
  EXPECT_TRUE(read.HAS_STICKER());
  // Nothing of the block: one article with a code is 27 values longer.
  TArticle with_code(nullptr);
  with_code.SetID(4);
  with_code.SetNZOK_CODE("A");
  // The one-character code adds 1 byte and each of the 27 values needs at least its tag byte, so
  // the difference is at least 28.
  EXPECT_GT(ValueStream(with_code).size(), bytes.size() + 27);
}

TEST(ArticleStoredForm, TheSalableTag) {
  TArticle a(nullptr);
  FillGolden(a);
  TBytes body = GoldenStream();
  body.resize(body.size() - 7);  // without "SAL_0"
  struct TCase {
    const char* what;
    TBytes tail;
    bool salable;
  };
  // Only a readable SAL_0 makes the article not salable. A missing, unknown, mistyped or cut tag
  // reads as salable and must not raise, since by then the article itself is complete.
  const TCase cases[] = {
      {"no tag", {}, true},
      {"SAL_1", {0x06, 5, 'S', 'A', 'L', '_', '1'}, true},
      {"SAL_0", {0x06, 5, 'S', 'A', 'L', '_', '0'}, false},
      {"SAL_x", {0x06, 5, 'S', 'A', 'L', '_', 'x'}, true},
      {"another text", {0x06, 3, 'a', 'b', 'c'}, true},
      {"a value of another kind", {0x02, 0x00}, true},
      {"a cut string", {0x06, 5, 'S', 'A'}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TBytes bytes = body;
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    TArticle read(nullptr);
    ReadStream(read, bytes);
    EXPECT_EQ(read.IS_SALABLE(), c.salable);
    EXPECT_EQ(read.MeasureList().Count(), 2);
  }
}

TEST(ArticleStoredForm, AShortStreamRaises) {
  TBytes bytes = GoldenStream();
  // Half the length falls before the measure block, so required values are missing and the reader
  // has to raise.
  bytes.resize(bytes.size() / 2);
  TArticle read(nullptr);
  EXPECT_THROW(ReadStream(read, bytes), Exception);
}

// Damaged forms from outside: every cut and many single-byte changes of the golden stream
// either read or raise a read error; none crashes or reads past the stream.
TEST(ArticleStoredForm, DamagedStreamsReadOrRaise) {
  const TBytes golden = GoldenStream();
  size_t read_whole = 0;
  for (size_t length = 0; length < golden.size(); ++length) {
    TArticle read(nullptr);
    try {
      // Lengths run from 0 to one byte short of the whole stream, so the intact form is not
      // counted in read_whole.
      ReadStream(read, TBytes(golden.begin(), golden.begin() + static_cast<long>(length)));
      ++read_whole;
    } catch (const Exception&) {
    }
  }
  // The cut right after the measure block and the six cuts inside the salable tag (a tag that
  // cannot be read is ignored) read; every other cut raises.
  EXPECT_EQ(read_whole, 7u);
  for (size_t at = 0; at < golden.size(); ++at) {
    // Either outcome is accepted, so a value that happens to equal the byte it replaces does no
    // harm. An exception not derived from Exception would escape the catch and fail the test.
    for (int value : {0x00, 0x04, 0x06, 0x0C, 0x13, 0x7F, 0xFF}) {
      TBytes damaged = golden;
      damaged[at] = static_cast<uint8_t>(value);
      TArticle read(nullptr);
      try {
        ReadStream(read, damaged);
      } catch (const Exception&) {
      }
    }
  }
}

TEST(ArticleStoredForm, ReadingRefillsAnUsedObject) {
  TArticle a(nullptr);
  FillGolden(a);
  // These extra rows would show up in the output if reading appended to the lists instead of
  // replacing their contents.
  a.Substitudes().Add({9, 9, "", false});
  a.MeasureList().Append({9, 9, 9, 9, "F", ""});
  ReadStream(a, GoldenStream());
  EXPECT_EQ(ValueStream(a), GoldenStream());
}

}  // namespace
}  // namespace kevrin
