/*
 * Pins down the bytes of the stored form of nomenclature objects, and checks that they are read
 * back and that damaged forms are refused. A stored form is a 4-byte little-endian length followed
 * by a zlib stream; inflated, it is a run of tagged values without field names, so writer and
 * reader must agree on the order for each class. StoredForm and ValueStreamOf lead from an object
 * to bytes, Load leads back. HandStoredForm builds the frame with zlib alone, so a mistake shared
 * by the project's writer and reader still shows.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "nomenclature/article_group.h"
#include "nomenclature/measure_name.h"
#include "nomenclature/nom_object_registry.h"
#include "nomenclature/producer.h"
#include "nomenclature/sql_data_pack.h"
#include "nomenclature/supplier.h"
#include "protocol/errors.h"
#include "protocol/packed_block.h"
#include "support/catalogue_samples.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using TBytes = std::vector<uint8_t>;

TBytes StoredForm(const TNomenklatureObject& object) {
  TMemoryStream stream;
  SaveToStream(object, stream);
  return stream.Bytes();
}

// Puts the length together byte by byte, so the result does not depend on the machine's byte
// order: 13, 0, 0, 0 gives 13. Each byte is widened before the shift, since shifting a promoted
// int by 24 could reach its sign bit. A form of fewer than four bytes makes at() throw.
uint32_t LengthField(const TBytes& stored) {
  return static_cast<uint32_t>(stored.at(0)) | static_cast<uint32_t>(stored.at(1)) << 8 |
         static_cast<uint32_t>(stored.at(2)) << 16 | static_cast<uint32_t>(stored.at(3)) << 24;
}

// The value stream inside a stored form, inflated with zlib directly.
TBytes Inflate(const TBytes& stored) {
  const uint32_t length = LengthField(stored);
  // The spare 16 bytes let a stream somewhat longer than its length field inflate fully, so that
  // the caller can compare the two sizes; without them zlib would just report a full buffer.
  TBytes out(length + 16);
  uLongf out_size = out.size();
  const int rc = uncompress(out.data(), &out_size, stored.data() + 4, stored.size() - 4);
  EXPECT_EQ(rc, Z_OK);
  // uncompress has replaced out_size with the number of bytes it produced; the rest of the buffer
  // is cut off.
  out.resize(out_size);
  return out;
}

// Checks the frame of a stored form and returns its value stream.
TBytes ValueStreamOf(const TNomenklatureObject& object) {
  const TBytes stored = StoredForm(object);
  EXPECT_GE(stored.size(), 6u);
  EXPECT_EQ(stored[4], 0x78) << "zlib header";
  EXPECT_EQ(stored[5], 0xDA) << "zlib header of level 9";
  const TBytes values = Inflate(stored);
  // The length counts the values before compression, not the compressed bytes that follow it.
  EXPECT_EQ(LengthField(stored), values.size());
  return values;
}

// Reads through a new stream over the bytes. The object may already hold data, which reading
// replaces.
void Load(TNomenklatureObject& object, const TBytes& stored) {
  TMemoryStream stream(stored);
  LoadFromStream(object, stream);
}

// Values written by hand from the value format: tag, then the little-endian payload;
// 8-bit strings are Windows-1251 bytes.
TEST(StoredFormBytes, MeasureNameMatchesHandWrittenValues) {
  TMeasureName m(nullptr);
  // 300 does not fit a signed byte, so it takes tag 0x03 and two bytes, 2C 01 for 0x012C.
  m.SetID(300);
  m.SetANAME("табл.");
  m.SetSHORT_NAME("т");
  // A text is tag 0x06, a byte count and the bytes. The count is taken after conversion: "табл."
  // is 9 bytes in UTF-8 but 5 in Windows-1251.
  const TBytes expected = {
      0x03, 0x2C, 0x01,                          // ID: 16-bit integer 300
      0x06, 0x05, 0xF2, 0xE0, 0xE1, 0xEB, 0x2E,  // ANAME "табл."
      0x06, 0x01, 0xF2,                          // SHORT_NAME "т"
  };
  EXPECT_EQ(ValueStreamOf(m), expected);
  const TBytes stored = StoredForm(m);
  // The values add up to 3 + 7 + 3 = 13 bytes.
  EXPECT_EQ(TBytes(stored.begin(), stored.begin() + 4), (TBytes{13, 0, 0, 0}));
}

TEST(StoredFormBytes, ArticleGroupMatchesHandWrittenValues) {
  TArticleGroup g(nullptr);
  g.SetID(5);
  g.SetNAME("");
  g.SetMAX_OVERRATE(TCurrency{125000});  // 12.5
  g.SetTICKET_GROUP(-2);
  g.SetCUSTOM_CARDS_DISCOUNT(TCurrency{-1});
  // A currency is tag 0x10 and a 64-bit count of ten-thousandths: 125000 is 0x1E848, hence 48 E8
  // 01 and five zero bytes. Zero amounts take all eight bytes as well. Small integers take tag
  // 0x02 and one signed byte, so -2 becomes FE.
  const TBytes expected = {
      0x02, 0x05,                                            // ID
      0x06, 0x00,                                            // NAME ""
      0x10, 0x48, 0xE8, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // MAX_OVERRATE 12.5
      0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // DEFAULT_DISCOUNT 0
      0x02, 0xFE,                                            // TICKET_GROUP -2
      0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // DEFAULT_NZOK_DISCOUNT 0
      0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // CUSTOM_CARDS_DISCOUNT -0.0001
  };
  EXPECT_EQ(ValueStreamOf(g), expected);
}

TEST(StoredFormBytes, SqlDataPackCarriesNoKey) {
  TSQLDataPack p(nullptr);
  // Would appear as 02 4D if the key were written; the expected bytes start with Remark instead.
  p.SetID(77);
  p.SetRemark("r");
  p.SQLFB().Add("a");
  p.SQLFB().Add("б");
  // Each list is written as its line count followed by the lines, so an empty list still leaves 02
  // 00.
  const TBytes expected = {
      0x06, 0x01, 0x72,  // Remark
      0x02, 0x02,        // two SQLFB lines
      0x06, 0x01, 0x61,  // "a"
      0x06, 0x01, 0xE1,  // "б"
      0x02, 0x00,        // no SQLMy lines
  };
  EXPECT_EQ(ValueStreamOf(p), expected);
}

TEST(StoredFormBytes, ProducerAndSupplierValueOrder) {
  TProducer p(nullptr);
  p.SetisActive(true);
  p.SetProdName("P");
  p.SetVatID("V");
  // A boolean is a tag without payload, 0x09 for true and 0x08 for false. The unset ID of -1 is
  // the single byte FF.
  TBytes expected = {0x02, 0xFF, 0x09, 0x06, 0x01, 'P'};  // ID -1, isActive, ProdName
  // The eleven texts from Address to IbanVatAccount are empty but still written; leaving one out
  // would shift every value behind it.
  for (int i = 0; i < 11; ++i) expected.insert(expected.end(), {0x06, 0x00});
  expected.insert(expected.end(), {0x06, 0x01, 'V'});  // VatID
  EXPECT_EQ(ValueStreamOf(p), expected);

  TSupplier s(nullptr);
  s.SetID(1);
  s.SetSticker("S");
  s.SetDiscountMethod(2);
  s.SetBankCode("B");
  s.SetPharmacyCode(1000);
  s.SetEmail("E");
  s.SetIsNZOKSupplier(true);
  // The setters above have marked the supplier, and Modified is part of its stored form, so it is
  // lowered here to make the last byte 0x08.
  s.SetModified(false);
  expected = {0x02, 0x01, 0x06, 0x01, 'S', 0x06, 0x00, 0x02, 0x02};  // ID, Sticker, Name, DM
  for (int i = 0; i < 8; ++i)
    expected.insert(expected.end(), {0x06, 0x00});            // Address..BankAddress
  expected.insert(expected.end(), {0x06, 0x01, 'B'});         // BankCode
  // IsTaxRegistered was not set and shows its default of true. PharmacyCode 1000 is 0x03E8, stored
  // as E8 03.
  expected.insert(expected.end(), {0x09, 0x03, 0xE8, 0x03});  // IsTaxRegistered, PharmacyCode
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {0x06, 0x00});  // Iban..VatID
  expected.insert(expected.end(), {0x06, 0x01, 'E', 0x09, 0x08});  // Email, NZOK, Modified
  EXPECT_EQ(ValueStreamOf(s), expected);
}

TEST(StoredFormRoundTrip, ArticleGroup) {
  TArticleGroup g(nullptr);
  // This ID and the TICKET_GROUP of 70000 are both too large for 16 bits and so exercise the
  // 4-byte integer form.
  g.SetID(123456);
  g.SetNAME("Антибиотици и \"други\"");
  g.SetMAX_OVERRATE(TCurrency{125000});
  g.SetDEFAULT_DISCOUNT(TCurrency{-33});
  g.SetTICKET_GROUP(70000);
  // The extreme values prove that the amount stays a 64-bit integer all the way; a detour through
  // double could not preserve INT64_MAX.
  g.SetDEFAULT_NZOK_DISCOUNT(TCurrency{INT64_MAX});
  g.SetCUSTOM_CARDS_DISCOUNT(TCurrency{INT64_MIN});
  TArticleGroup r(nullptr);
  r.SetLastError("stale");
  Load(r, StoredForm(g));
  EXPECT_EQ(r.ID(), 123456);
  EXPECT_EQ(r.NAME(), g.NAME());
  EXPECT_EQ(r.MAX_OVERRATE(), g.MAX_OVERRATE());
  EXPECT_EQ(r.DEFAULT_DISCOUNT(), g.DEFAULT_DISCOUNT());
  EXPECT_EQ(r.TICKET_GROUP(), 70000);
  EXPECT_EQ(r.DEFAULT_NZOK_DISCOUNT(), g.DEFAULT_NZOK_DISCOUNT());
  EXPECT_EQ(r.CUSTOM_CARDS_DISCOUNT(), g.CUSTOM_CARDS_DISCOUNT());
  EXPECT_EQ(r.LastError(), "") << "reading clears the object first";
}

TEST(StoredFormRoundTrip, MeasureName) {
  TMeasureName m(nullptr);
  m.SetID(-1);
  // A one-byte length reaches 255 at most, which 300 exceeds.
  m.SetANAME(std::string(300, 'x'));  // a long string takes the 4-byte length form
  m.SetSHORT_NAME("бл.");
  TMeasureName r(nullptr);
  Load(r, StoredForm(m));
  EXPECT_EQ(r.ID(), -1);
  EXPECT_EQ(r.ANAME(), m.ANAME());
  EXPECT_EQ(r.SHORT_NAME(), "бл.");
}

TEST(StoredFormRoundTrip, ProducerReadsThroughItsSetters) {
  TProducer p(nullptr);
  p.SetID(9);
  p.SetisActive(true);
  // Setters and getters are listed in the same order, and index i pairs them. Each text carries
  // its index, so a value that lands in a neighbouring field is caught. A new text property has to
  // be added at the same place in both lists.
  const std::vector<void (TProducer::*)(std::string)> setters = {
      &TProducer::SetProdName,     &TProducer::SetAddress,         &TProducer::SetTel,
      &TProducer::SetEmail,        &TProducer::SetTaxNo,           &TProducer::SetBulstat,
      &TProducer::SetBankName,     &TProducer::SetBankAccount,     &TProducer::SetBankCode,
      &TProducer::SetIbanBankCode, &TProducer::SetIbanBankAccount, &TProducer::SetIbanVatAccount,
      &TProducer::SetVatID};
  const std::vector<std::string (*)(const TProducer&)> getters = {
      [](const TProducer& x) { return x.ProdName(); },
      [](const TProducer& x) { return x.Address(); },
      [](const TProducer& x) { return x.Tel(); },
      [](const TProducer& x) { return x.Email(); },
      [](const TProducer& x) { return x.TaxNo(); },
      [](const TProducer& x) { return x.Bulstat(); },
      [](const TProducer& x) { return x.BankName(); },
      [](const TProducer& x) { return x.BankAccount(); },
      [](const TProducer& x) { return x.BankCode(); },
      [](const TProducer& x) { return x.IbanBankCode(); },
      [](const TProducer& x) { return x.IbanBankAccount(); },
      [](const TProducer& x) { return x.IbanVatAccount(); },
      [](const TProducer& x) { return x.VatID(); }};
  for (size_t i = 0; i < setters.size(); ++i) (p.*setters[i])("Стойност " + std::to_string(i));
  TProducer r(nullptr);
  // The producer's stored form holds no Modified value. The flag checked below is raised by the
  // setters that reading goes through.
  Load(r, StoredForm(p));
  EXPECT_EQ(r.ID(), 9);
  EXPECT_TRUE(r.isActive());
  for (size_t i = 0; i < getters.size(); ++i) {
    EXPECT_EQ(getters[i](r), "Стойност " + std::to_string(i)) << i;
  }
  EXPECT_TRUE(r.Modified()) << "values differing from the cleared state mark it";

  TProducer empty(nullptr);
  TProducer e(nullptr);
  Load(e, StoredForm(empty));
  EXPECT_FALSE(e.Modified()) << "all texts empty and isActive false";
}

TEST(StoredFormRoundTrip, SupplierKeepsTheStoredModified) {
  TSupplier s(nullptr);
  s.SetID(31);
  s.SetSticker("ST");
  s.SetName("Фьоникс");
  s.SetDiscountMethod(2);
  s.SetAddress("ул. Първа 1");
  s.SetTel("02/123");
  s.SetTaxNo("T1");
  s.SetBulstat("B1");
  s.SetBankName("Банка");
  s.SetBankAccount("BA");
  s.SetBranchNo("BR");
  s.SetBankAddress("BAD");
  s.SetBankCode("BC");
  // The opposite of the default, so a value that was not read would show.
  s.SetIsTaxRegistered(false);
  s.SetPharmacyCode(4711);
  s.SetIbanBankCode("IBC");
  s.SetIbanBankAccount("IBA");
  s.SetIbanVatAccount("IVA");
  s.SetVatID("BG1");
  s.SetEmail("s@x.bg");
  s.SetIsNZOKSupplier(true);
  // Lowered after the setters have raised it. Reading goes the same way, so the flag ends up false
  // only if the stored value is applied after the other values.
  s.SetModified(false);
  TSupplier r(nullptr);
  Load(r, StoredForm(s));
  EXPECT_EQ(r.ID(), 31);
  EXPECT_EQ(r.Sticker(), "ST");
  EXPECT_EQ(r.Name(), "Фьоникс");
  EXPECT_EQ(r.DiscountMethod(), 2);
  EXPECT_EQ(r.Address(), "ул. Първа 1");
  EXPECT_EQ(r.Tel(), "02/123");
  EXPECT_EQ(r.TaxNo(), "T1");
  EXPECT_EQ(r.Bulstat(), "B1");
  EXPECT_EQ(r.BankName(), "Банка");
  EXPECT_EQ(r.BankAccount(), "BA");
  EXPECT_EQ(r.BranchNo(), "BR");
  EXPECT_EQ(r.BankAddress(), "BAD");
  EXPECT_EQ(r.BankCode(), "BC");
  EXPECT_FALSE(r.IsTaxRegistered());
  EXPECT_EQ(r.PharmacyCode(), 4711);
  EXPECT_EQ(r.IbanBankCode(), "IBC");
  EXPECT_EQ(r.IbanBankAccount(), "IBA");
  EXPECT_EQ(r.IbanVatAccount(), "IVA");
  EXPECT_EQ(r.VatID(), "BG1");
  EXPECT_EQ(r.Email(), "s@x.bg");
  EXPECT_TRUE(r.IsNZOKSupplier());
  EXPECT_FALSE(r.Modified()) << "the stored Modified is read last";
  // The second load, into the same object, shows that the stored value decides; a reader that just
  // lowered the flag at the end would pass the first half.
  s.SetModified(true);
  Load(r, StoredForm(s));
  EXPECT_TRUE(r.Modified());
}

TEST(StoredFormRoundTrip, SqlDataPackRefillsInsteadOfAppending) {
  TSQLDataPack p(nullptr);
  p.SetRemark("бележка");
  // The empty line in the middle counts, which makes three lines. COMMIT may stand here because
  // storing a pack neither screens nor runs its script.
  p.SQLFB().SetText("INSERT INTO X VALUES (1);\r\n\r\nCOMMIT;");
  p.SQLMy().SetText("garbage\r\nmore");
  TSQLDataPack r(nullptr);
  // Has to be gone after the load, or the comparison of the lines fails.
  r.SQLFB().Add("old line");
  Load(r, StoredForm(p));
  EXPECT_EQ(r.Remark(), "бележка");
  EXPECT_EQ(r.SQLFB().Lines(), p.SQLFB().Lines());
  EXPECT_EQ(r.SQLMy().Lines(), p.SQLMy().Lines());
  EXPECT_EQ(r.ID(), -1);
  // Loads into the object that was just filled; appending would leave six lines instead of three.
  Load(r, StoredForm(p));
  EXPECT_EQ(r.SQLFB().Count(), 3u);
}

TEST(StoredFormDamage, RaisesOnAMismatchedOrShortForm) {
  TMeasureName m(nullptr);
  m.SetID(300);
  m.SetANAME("табл.");
  const TBytes good = StoredForm(m);
  struct TCase {
    const char* name;
    TBytes bytes;
  };
  TBytes longer = good;
  // The values take 3 + 7 + 2 = 12 bytes, so the two altered lengths are 13 and 11, and neither
  // change carries into the next byte.
  longer[0] = static_cast<uint8_t>(longer[0] + 1);
  TBytes shorter = good;
  shorter[0] = static_cast<uint8_t>(shorter[0] - 1);
  TBytes huge = good;
  // Sets the highest byte, which makes the length 0x7F00000C, more than two billion.
  huge[3] = 0x7F;
  TBytes corrupt = good;
  // The checksum fills the last four bytes, so this hits the second of them. The compressed data
  // stay intact, and only comparing the checksum can reveal the damage.
  corrupt[good.size() - 3] ^= 0x55;  // the Adler-32 checksum
  // "ends early" drops five bytes, the checksum and one byte of compressed data. In the last case
  // the bytes after the length do not form a zlib header.
  const std::vector<TCase> cases = {
      {"length above the content", longer},
      {"length below the content", shorter},
      {"length beyond any cap", huge},
      {"ends early", TBytes(good.begin(), good.end() - 5)},
      {"only the length", TBytes(good.begin(), good.begin() + 4)},
      {"empty", TBytes{}},
      {"damaged checksum", corrupt},
      {"not zlib", TBytes{3, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TMeasureName r(nullptr);
    EXPECT_THROW(Load(r, c.bytes), EReadError);
  }
}

TEST(StoredFormDamage, RaisesOnValuesOfAnotherClassOrTooFewValues) {
  TMeasureName m(nullptr);
  m.SetANAME("x");
  TArticleGroup g(nullptr);
  // ID reads, then NAME, then a currency where the measure name has a string.
  EXPECT_THROW(Load(g, StoredForm(m)), EInvalidValue);

  // Puts the given values into a correct frame, so that length and checksum agree and the error
  // has to come from reading the values.
  auto pack = [](const TBytes& values) {
    TMemoryStream source(values);
    TMemoryStream stored;
    CompressStream(source, stored);
    return stored.Bytes();
  };
  TMeasureName r(nullptr);
  EXPECT_THROW(Load(r, pack({})), EReadError) << "no values at all";
  // 02 01 is the ID and 06 00 an empty ANAME, after which the stream ends.
  EXPECT_THROW(Load(r, pack({0x02, 0x01, 0x06, 0x00})), EReadError) << "SHORT_NAME missing";
  TSQLDataPack p(nullptr);
  // Remark, then a count of 1000 lines of which only one is there.
  EXPECT_THROW(Load(p, pack({0x06, 0x00, 0x03, 0xE8, 0x03, 0x06, 0x01, 'a'})), EReadError);
}

TEST(StoredFormFile, SaveToFileWritesTheStoredForm) {
  testkit::TTempFolder folder{/*shared=*/true};
  const std::string path = folder.Path() + "AGID";
  {
    // The 500 bytes exceed the form written over them, so any remainder of the old file would show
    // in the comparison. The enclosing block closes this stream before SaveToFile opens the same
    // path.
    std::ofstream old(path);
    old << std::string(500, 'z');  // truncated by the save
  }
  TArticleGroup g(nullptr);
  g.SetID(8);
  g.SetNAME("Група");
  SaveToFile(g, path);
  const std::string content = testkit::ReadTextFile(path);
  const TBytes bytes(content.begin(), content.end());
  EXPECT_EQ(bytes, StoredForm(g));
  TArticleGroup r(nullptr);
  Load(r, bytes);
  EXPECT_EQ(r.NAME(), "Група");
  // The folder does not exist, and saving does not create it but raises.
  EXPECT_THROW(SaveToFile(g, folder.Path() + "missing/AGID"), Exception);
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

TEST(StoredFormStream, WorksAtTheStreamsPositionAndBackToBack) {
  TMeasureName first(nullptr);
  first.SetID(1);
  first.SetANAME("една");
  TArticleGroup second(nullptr);
  second.SetID(2);
  second.SetNAME("втора");
  TMemoryStream stream;
  // Three foreign bytes in front make sure that saving appends at the current position and that
  // reading does not start at 0.
  stream.Write(std::string_view("abc"));
  SaveToStream(first, stream);
  SaveToStream(second, stream);
  stream.SetPosition(3);
  TMeasureName r1(nullptr);
  TArticleGroup r2(nullptr);
  // The frame does not state how long its compressed part is, so the reader has to find the end of
  // the zlib stream itself and leave the position right behind it. One byte too many taken from
  // the stream, and the second object could not be read.
  LoadFromStream(r1, stream);
  LoadFromStream(r2, stream);
  EXPECT_EQ(r1.ANAME(), "една");
  EXPECT_EQ(r2.NAME(), "втора");
  EXPECT_EQ(stream.Remaining(), 0u);
  EXPECT_EQ(stream.ToString().substr(0, 3), "abc");
}

// Stored forms come from outside (the central server, the request queue): damaged value
// streams must end in an error, never in a crash or a hang.
TEST(StoredFormDamage, MutatedValueStreamsRaiseOrLoad) {
  const std::vector<std::unique_ptr<TNomenklatureObject>> samples =
      testkit::SampleCatalogueObjects();
  // A fixed seed makes a build repeat the same damage on every run, so a failure can be
  // reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // A linear congruential step whose unsigned arithmetic wraps at 32 bits. The low bits of such
    // a generator repeat after short periods, so the lowest eight are dropped.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int loaded = 0;
  int refused = 0;
  for (const auto& sample : samples) {
    // Takes the bare value stream, without length or compression. Damage to the compressed form
    // would mostly be caught by zlib and would seldom reach the value reader.
    TMemoryStream values;
    TQvBinWriter writer(&values);
    sample->WriteTo(writer);
    for (int round = 0; round < 400; ++round) {
      TBytes mutated = values.Bytes();
      // One to four changes, each of which overwrites a byte, cuts the end off or inserts a byte.
      const int changes = 1 + static_cast<int>(next() % 4);
      for (int i = 0; i < changes; ++i) {
        switch (next() % 3) {
          case 0:
            mutated[next() % mutated.size()] = static_cast<uint8_t>(next());
            break;
          case 1:
            // The new size is below the old one, so at least one byte goes and nothing may be
            // left.
            mutated.resize(next() % mutated.size());
            break;
          default:
            // The extra 1 lets the byte land behind the last one too.
            mutated.insert(mutated.begin() + next() % (mutated.size() + 1),
                           static_cast<uint8_t>(next()));
            break;
        }
        // With no bytes left, the next change would compute a remainder by zero.
        if (mutated.empty()) break;
      }
      TMemoryStream source(mutated);
      TMemoryStream stored;
      // Compressing after the damage yields a matching length and checksum, so the values
      // themselves are what the reader has to cope with.
      CompressStream(source, stored);
      // Writing left the position at the end, where there would be nothing to read.
      stored.SetPosition(0);
      std::unique_ptr<TNomenklatureObject> target =
          NomObjectClassOf(NomObjectTypeOf(*sample), nullptr);
      try {
        LoadFromStream(*target, stored);
        ++loaded;
      } catch (const Exception&) {
        ++refused;
      }
    }
  }
  // With 400 rounds for each sample, 2000 stands for five sample objects; changing
  // SampleCatalogueObjects changes this total.
  EXPECT_EQ(loaded + refused, 2000);
  // Guards against damage so mild that each round would simply load.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kevrin

namespace kevrin {
namespace {

// A stored form put together by hand: the 4-byte little-endian length, then zlib's own
// level-9 stream of `values`.
TBytes HandStoredForm(const TBytes& values) {
  // compressBound gives the largest size the result can have; compress2 then stores the actual
  // size in the same variable, and the buffer is cut to it.
  uLongf size = compressBound(values.size());
  TBytes stored(4 + size);
  const auto length = static_cast<uint32_t>(values.size());
  // Shifting by 0, 8, 16 and 24 puts the lowest byte first.
  for (int i = 0; i < 4; ++i)
    stored[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
  EXPECT_EQ(compress2(stored.data() + 4, &size, values.data(), values.size(), 9), Z_OK);
  stored.resize(4 + size);
  return stored;
}

// Every value distinct, so that two values trading places shows in the bytes.
const TBytes kProducerValues = {
    0x03, 0x34, 0x12,  // ID 4660
    0x09,              // isActive
    0x06, 0x01, 'P',   // ProdName
    0x06, 0x01, 'A',   // Address
    0x06, 0x01, 'T',   // Tel
    0x06, 0x01, 'E',   // Email
    0x06, 0x01, 'X',   // TaxNo
    0x06, 0x01, 'B',   // Bulstat
    0x06, 0x01, 'N',   // BankName
    0x06, 0x01, 'C',   // BankAccount
    0x06, 0x01, 'K',   // BankCode
    0x06, 0x01, 'I',   // IbanBankCode
    0x06, 0x01, 'J',   // IbanBankAccount
    0x06, 0x01, 'V',   // IbanVatAccount
    0x06, 0x01, 'D',   // VatID
};

// Integers stand in the narrowest form that holds them, because the bytes written back are
// compared with these. 70000 is 0x11170 and needs four bytes, 70 11 01 00; -300 is 0xFED4 in two's
// complement and fits two, D4 FE.
const TBytes kSupplierValues = {
    0x04, 0x70, 0x11, 0x01, 0x00,  // ID 70000
    0x06, 0x01, 's',               // Sticker
    0x06, 0x01, 'n',               // Name
    0x02, 0x02,                    // DiscountMethod 2
    0x06, 0x01, 'a',               // Address
    0x06, 0x01, 't',               // Tel
    0x06, 0x01, 'x',               // TaxNo
    0x06, 0x01, 'b',               // Bulstat
    0x06, 0x01, 'm',               // BankName
    0x06, 0x01, 'c',               // BankAccount
    0x06, 0x01, 'r',               // BranchNo
    0x06, 0x01, 'd',               // BankAddress
    0x06, 0x01, 'k',               // BankCode
    0x08,                          // IsTaxRegistered false
    0x03, 0xD4, 0xFE,              // PharmacyCode -300
    0x06, 0x01, 'i',               // IbanBankCode
    0x06, 0x01, 'j',               // IbanBankAccount
    0x06, 0x01, 'v',               // IbanVatAccount
    0x06, 0x01, 'z',               // VatID
    0x06, 0x01, 'e',               // Email
    0x09,                          // IsNZOKSupplier
    0x09,                          // Modified
};

TEST(StoredFormBytes, ProducerEveryValueInItsPlace) {
  TProducer read(nullptr);
  // Starting from hand-written bytes checks the reader on its own. Two values swapped in both
  // reader and writer would survive a round trip, but not the getters below.
  Load(read, HandStoredForm(kProducerValues));
  EXPECT_EQ(read.ID(), 4660);
  EXPECT_TRUE(read.isActive());
  EXPECT_EQ(read.ProdName(), "P");
  EXPECT_EQ(read.Address(), "A");
  EXPECT_EQ(read.Tel(), "T");
  EXPECT_EQ(read.Email(), "E");
  EXPECT_EQ(read.TaxNo(), "X");
  EXPECT_EQ(read.Bulstat(), "B");
  EXPECT_EQ(read.BankName(), "N");
  EXPECT_EQ(read.BankAccount(), "C");
  EXPECT_EQ(read.BankCode(), "K");
  EXPECT_EQ(read.IbanBankCode(), "I");
  EXPECT_EQ(read.IbanBankAccount(), "J");
  EXPECT_EQ(read.IbanVatAccount(), "V");
  EXPECT_EQ(read.VatID(), "D");
  // The other direction: the object just read must give the same bytes again.
  EXPECT_EQ(ValueStreamOf(read), kProducerValues);
}

TEST(StoredFormBytes, SupplierEveryValueInItsPlace) {
  TSupplier read(nullptr);
  Load(read, HandStoredForm(kSupplierValues));
  EXPECT_EQ(read.ID(), 70000);
  EXPECT_EQ(read.Sticker(), "s");
  EXPECT_EQ(read.Name(), "n");
  EXPECT_EQ(read.DiscountMethod(), 2);
  EXPECT_EQ(read.Address(), "a");
  EXPECT_EQ(read.Tel(), "t");
  EXPECT_EQ(read.TaxNo(), "x");
  EXPECT_EQ(read.Bulstat(), "b");
  EXPECT_EQ(read.BankName(), "m");
  EXPECT_EQ(read.BankAccount(), "c");
  EXPECT_EQ(read.BranchNo(), "r");
  EXPECT_EQ(read.BankAddress(), "d");
  EXPECT_EQ(read.BankCode(), "k");
  EXPECT_FALSE(read.IsTaxRegistered());
  EXPECT_EQ(read.PharmacyCode(), -300);
  EXPECT_EQ(read.IbanBankCode(), "i");
  EXPECT_EQ(read.IbanBankAccount(), "j");
  EXPECT_EQ(read.IbanVatAccount(), "v");
  EXPECT_EQ(read.VatID(), "z");
  EXPECT_EQ(read.Email(), "e");
  EXPECT_TRUE(read.IsNZOKSupplier());
  EXPECT_TRUE(read.Modified());
  // Also holds for the flags, although the setters raise Modified while the object is being read.
  EXPECT_EQ(ValueStreamOf(read), kSupplierValues);
}

TEST(StoredFormBytes, ArticleGroupAndMeasureNameReadFromHandWrittenForms) {
  TArticleGroup group(nullptr);
  // The ID 100000 is 0x186A0, hence A0 86 01 00, and 256 needs the 2-byte form because one signed
  // byte ends at 127.
  Load(group, HandStoredForm({
                  0x04, 0xA0, 0x86, 0x01, 0x00,                          // ID 100000
                  0x06, 0x02, 0xC3, 0xF0,                                // NAME "Гр"
                  0x10, 0x48, 0xE8, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // MAX_OVERRATE 12.5
                  0x02, 0x0C,        // DEFAULT_DISCOUNT: a whole amount, 12
                  0x03, 0x00, 0x01,  // TICKET_GROUP 256
                  0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // -0.0001
                  0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0.0001
              }));
  EXPECT_EQ(group.ID(), 100000);
  EXPECT_EQ(group.NAME(), "Гр");
  EXPECT_EQ(group.MAX_OVERRATE(), TCurrency{125000});
  // The reader accepts an integer where a currency belongs and scales it: 12 becomes 12 * 10000 =
  // 120000. The writer uses the 0x10 form for whole amounts such as 0, so this input differs from
  // what would be written back.
  EXPECT_EQ(group.DEFAULT_DISCOUNT(), TCurrency{120000});
  EXPECT_EQ(group.TICKET_GROUP(), 256);
  EXPECT_EQ(group.DEFAULT_NZOK_DISCOUNT(), TCurrency{-1});
  EXPECT_EQ(group.CUSTOM_CARDS_DISCOUNT(), TCurrency{1});

  TMeasureName measure(nullptr);
  Load(measure, HandStoredForm({0x02, 0x07, 0x06, 0x01, 'k', 0x06, 0x01, 's'}));
  EXPECT_EQ(measure.ID(), 7);
  EXPECT_EQ(measure.ANAME(), "k");
  EXPECT_EQ(measure.SHORT_NAME(), "s");
}

}  // namespace
}  // namespace kevrin
