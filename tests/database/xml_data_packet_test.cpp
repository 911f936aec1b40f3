/*
 * Checks the writer of XML data packets by itself, below the paged export. The escaping routine is
 * tried on plain strings first. After that the fixture's Save runs a select in the module's
 * session, writes the result to a single packet file, and the tests either compare the raw text or
 * parse it back. Together they fix how column types are described, how values, NULL and empty
 * texts are written, how a row limit works, and what is left on disk after an error.
 */
#include "database/xml_data_packet.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text_encoding.h"
#include "database/data_module.h"
#include "database/db_session.h"
#include "database/xml_packet_reader.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

using testkit::ParsePacketFile;
using testkit::ReadFile;
using testkit::RowValue;
using testkit::TTempFolder;
using testkit::TTestDatabase;

TEST(XmlEscapeTest, EntitiesAndByteReferences) {
  struct TCase {
    std::string in;
    std::string out;
    size_t replaced = 0;
  };
  // Strings containing a zero byte are given with their length, since they would otherwise end
  // there. Characters from 127 up become the decimal number of their Windows-1251 byte, not of
  // their Unicode character: byte C0 gives 192, and a reader has to map it back.
  const TCase cases[] = {
      {"", ""},
      {"plain text 0-9 ~!@#$%^*()_+{}|:?/.,;[]\\=`", "plain text 0-9 ~!@#$%^*()_+{}|:?/.,;[]\\=`"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"\r\n\t", "&#013;&#010;&#009;"},
      // XML 1.0 has no form for the other control characters, not even a reference.
      {std::string("\0\x01\x1f", 3), "???", 3},
      {std::string("a\x08\tb\x0b\x0c\r\x0e", 8), "a?&#009;b??&#013;?", 4},
      {"\x7f", "&#127;"},
      // Windows-1251: "Аж" and "яЁ" and the euro sign.
      {"\xC0\xE6", "&#192;&#230;"},
      {"\xFF\xA8\x88", "&#255;&#168;&#136;"},
      {"x\xC0y", "x&#192;y"},
  };
  for (const TCase& c : cases) {
    // The leading character shows that the function appends: what is already in the string must be
    // neither replaced nor escaped.
    std::string out = "<";
    // The result counts only characters replaced by a question mark. In the mixed case that is
    // four, as the tab and the carriage return survive as references.
    EXPECT_EQ(AppendXmlEscaped(out, c.in), c.replaced) << c.in;
    EXPECT_EQ(out, "<" + c.out) << c.in;
  }
}

class XmlDataPacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dm_ = std::make_unique<TDM>(db_.Settings());
    ASSERT_TRUE(dm_->Connected()) << dm_->ConnectionError().value_or("");
  }

  void Exec(const std::string& sql) {
    dm_->ExecSQL(sql);
    dm_->CommitRetaining();
  }

  // Writes `select` into a packet file and returns its path.
  std::string Save(const std::string& select, int64_t max_rows = -1, int64_t* rows = nullptr) {
    detail::TDbSession& s = dm_->Session();
    fb::TStatement st(s.db);
    // The statement is used directly here, below the module's own query calls, so the UTF-8 source
    // text has to be converted to Windows-1251 first.
    st.Prepare(s.main, Utf8ToCp1251(select));
    st.Execute(s.main);
    // The path is the same on each call, so a second Save in a test replaces the first file.
    std::string path = folder_ / "packet.xml";
    // The default of -1 sets no limit. The returned number is that of the rows written.
    int64_t n = SaveDataSetAsXml(st, s.main, path, max_rows);
    if (rows != nullptr) *rows = n;
    return path;
  }

  TTestDatabase db_;
  TTempFolder folder_;
  std::unique_ptr<TDM> dm_;
};

TEST_F(XmlDataPacketTest, GoldenTextOfASmallTable) {
  Exec(
      "CREATE TABLE GOLD (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(10), "
      "PRICE NUMERIC(15,2), CODE CHAR(3) NOT NULL, DT DATE)");
  Exec("INSERT INTO GOLD VALUES (1, 'Аб&\"c', 12.50, 'x', '2024-02-29')");
  Exec("INSERT INTO GOLD VALUES (2, NULL, -0.05, 'йй', NULL)");
  std::string path = Save("SELECT * FROM GOLD ORDER BY ID");
  // CHAR values keep their padding, so x is followed by two blanks, while 12.50 loses its trailing
  // zero. NUMERIC(15,2) is described with width 18, not 15. Row 2 has no NAME or DT attribute
  // because both are NULL.
  EXPECT_EQ(ReadFile(path),
            "<?xml version=\"1.0\" standalone=\"yes\"?>  <DATAPACKET Version=\"2.0\"><METADATA>"
            "<FIELDS><FIELD attrname=\"ID\" fieldtype=\"i4\" required=\"true\"/>"
            "<FIELD attrname=\"NAME\" fieldtype=\"string\" WIDTH=\"10\"/>"
            "<FIELD attrname=\"PRICE\" fieldtype=\"fixed\" DECIMALS=\"2\" WIDTH=\"18\"/>"
            "<FIELD attrname=\"CODE\" fieldtype=\"string\" required=\"true\" SUBTYPE=\"FixedChar\" "
            "WIDTH=\"3\"/>"
            "<FIELD attrname=\"DT\" fieldtype=\"date\"/></FIELDS><PARAMS/></METADATA><ROWDATA>"
            "<ROW ID=\"1\" NAME=\"&#192;&#225;&amp;&quot;c\" PRICE=\"12.5\" CODE=\"x  \" "
            "DT=\"20240229\"/>"
            "<ROW ID=\"2\" PRICE=\"-0.05\" CODE=\"&#233;&#233; \"/></ROWDATA></DATAPACKET>");
}

TEST_F(XmlDataPacketTest, EveryColumnTypeParsedBackByAnXmlParser) {
  Exec(
      "CREATE TABLE ALLTYPES (ID INTEGER NOT NULL PRIMARY KEY, SI SMALLINT, BI BIGINT NOT NULL, "
      "N41 NUMERIC(4,1), N93 NUMERIC(9,3), N152 NUMERIC(15,2), D184 DECIMAL(18,4), "
      "N186 NUMERIC(18,6), DP DOUBLE PRECISION, FL FLOAT, VC VARCHAR(40), CH CHAR(5), "
      "DT DATE, TM TIME, TS TIMESTAMP, TB BLOB SUB_TYPE 1, BB BLOB SUB_TYPE 0, BO BOOLEAN)");
  // Row 1 takes the ends of the SMALLINT and BIGINT ranges, and texts with quotes, markup
  // characters, line breaks and a tab.
  Exec(
      "INSERT INTO ALLTYPES VALUES (1, -32768, 9223372036854775807, -12.5, 123456.789, "
      "1234567890123.45, -0.0001, 1.234567, 0.1, 2.5, 'Аспирин & <таблетки> \"500\" ''мг''', "
      "'ab', '2024-02-29', '13:45:07.1234', '1999-12-31 23:59:58.1234', "
      "'Ред 1' || ASCII_CHAR(13) || ASCII_CHAR(10) || 'Ред 2' || ASCII_CHAR(9) || 'Ё', "
      "x'0001FFC02062696E617279', TRUE)");
  Exec(
      "INSERT INTO ALLTYPES (ID, BI, VC, CH, TB, BB, BO) VALUES "
      "(2, -9223372036854775808, '', 'абвгд', '', x'', FALSE)");
  Exec("INSERT INTO ALLTYPES (ID, BI, DP, TS) VALUES (3, 0, 1e20, '2001-01-01 00:00:00')");
  // DECIMAL(18,4) holds 18 significant digits; each must reach the packet as stored, which a
  // double (15 digits) cannot carry.
  const char* const exact_d184[] = {
      "12345678901234.5678",   "-12345678901234.5678", "922337203685477.5807",
      "-922337203685477.5808", "99999999999999.9999",  "-99999999999999.9999",
      "100000000000000.0001",
  };
  // Adds rows 4 to 10, one value each. 922337203685477.5807 is the largest signed 64-bit integer,
  // 9223372036854775807, read with four decimals.
  for (size_t i = 0; i < std::size(exact_d184); ++i) {
    Exec("INSERT INTO ALLTYPES (ID, BI, D184) VALUES (" + std::to_string(4 + i) + ", 0, " +
         exact_d184[i] + ")");
  }
  std::string path = Save("SELECT * FROM ALLTYPES ORDER BY ID");

  // The file is pure ASCII on one line.
  std::string text = ReadFile(path);
  for (unsigned char c : text) {
    // The stored line breaks and tab fall under this check as well: written raw instead of as
    // references, they would be below 32.
    ASSERT_TRUE(c >= 32 && c < 127) << "byte " << int(c);
  }

  testkit::TParsedPacket p = ParsePacketFile(path);
  EXPECT_EQ(p.version, "2.0");
  // The log lists element paths in the order the parser met them, which fixes the nesting at the
  // top of the packet.
  EXPECT_EQ(p.path_log.front(), "/DATAPACKET");
  EXPECT_EQ(p.path_log[1], "/DATAPACKET/METADATA");
  EXPECT_EQ(p.path_log[2], "/DATAPACKET/METADATA/FIELDS");

  struct TFieldCase {
    std::string name, type, required, subtype, decimals, width;
  };
  // An empty string means that the attribute must be absent. NUMERIC with four decimals is still
  // fixed, but N186 with six is described as r8. Precision 4 and 9 keep their own width, while 15
  // is given as 18.
  const TFieldCase fields[] = {
      {"ID", "i4", "true", "", "", ""},
      {"SI", "i2", "", "", "", ""},
      {"BI", "i8", "true", "", "", ""},
      {"N41", "fixed", "", "", "1", "4"},
      {"N93", "fixed", "", "", "3", "9"},
      {"N152", "fixed", "", "", "2", "18"},
      {"D184", "fixed", "", "", "4", "18"},
      {"N186", "r8", "", "", "", ""},
      {"DP", "r8", "", "", "", ""},
      {"FL", "r8", "", "", "", ""},
      {"VC", "string", "", "", "", "40"},
      {"CH", "string", "", "FixedChar", "", "5"},
      {"DT", "date", "", "", "", ""},
      {"TM", "time", "", "", "", ""},
      {"TS", "dateTime", "", "", "", ""},
      {"TB", "bin.hex", "", "Text", "", ""},
      {"BB", "bin.hex", "", "Binary", "", ""},
      {"BO", "boolean", "", "", "", ""},
  };
  // Must hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(p.fields.size(), std::size(fields));
  for (size_t i = 0; i < p.fields.size(); ++i) {
    const TFieldCase& f = fields[i];
    testkit::TXmlAttributes expected{{"attrname", f.name}, {"fieldtype", f.type}};
    if (!f.required.empty()) expected["required"] = f.required;
    if (!f.subtype.empty()) expected["SUBTYPE"] = f.subtype;
    if (!f.decimals.empty()) expected["DECIMALS"] = f.decimals;
    if (!f.width.empty()) expected["WIDTH"] = f.width;
    // The whole attribute set is compared, so an unexpected extra attribute fails as well as a
    // missing one.
    EXPECT_EQ(p.fields[i], expected) << f.name;
  }

  ASSERT_EQ(p.rows.size(), 3u + std::size(exact_d184));
  // Times carry milliseconds directly after the seconds, without a separator: 13:45:07.1234
  // becomes 13:45:07123. CH comes back padded to five characters.
  const testkit::TXmlAttributes row1{
      {"ID", "1"},
      {"SI", "-32768"},
      {"BI", "9223372036854775807"},
      {"N41", "-12.5"},
      {"N93", "123456.789"},
      {"N152", "1234567890123.45"},
      {"D184", "-0.0001"},
      {"N186", "1.234567"},
      {"DP", "0.1"},
      {"FL", "2.5"},
      {"VC", "Аспирин & <таблетки> \"500\" 'мг'"},
      {"CH", "ab   "},
      {"DT", "20240229"},
      {"TM", "13:45:07123"},
      {"TS", "19991231T23:59:58123"},
      {"TB", "Ред 1\r\nРед 2\tЁ"},
      {"BB", "AAH/wCBiaW5hcnk="},
      {"BO", "TRUE"},
  };
  EXPECT_EQ(p.rows[0], row1);
  // NULL leaves the attribute out; an empty text is an empty attribute.
  const testkit::TXmlAttributes row2{{"ID", "2"},    {"BI", "-9223372036854775808"},
                                     {"VC", ""},     {"CH", "абвгд"},
                                     {"TB", ""},     {"BB", ""},
                                     {"BO", "FALSE"}};
  EXPECT_EQ(p.rows[1], row2);
  // Columns not named in the INSERT are NULL and absent. Midnight is still written out in full,
  // with 00 seconds and 000 milliseconds.
  const testkit::TXmlAttributes row3{
      {"ID", "3"}, {"BI", "0"}, {"DP", "1E20"}, {"TS", "20010101T00:00:00000"}};
  EXPECT_EQ(p.rows[2], row3);
  for (size_t i = 0; i < std::size(exact_d184); ++i) {
    const testkit::TXmlAttributes row{
        {"ID", std::to_string(4 + i)}, {"BI", "0"}, {"D184", exact_d184[i]}};
    EXPECT_EQ(p.rows[3 + i], row);
  }
}

TEST_F(XmlDataPacketTest, LargeBinaryBlobIsOneBase64RunThatDecodesToItsBytes) {
  Exec("CREATE TABLE BLOBS (ID INTEGER NOT NULL PRIMARY KEY, BB BLOB SUB_TYPE 0)");
  std::string bytes;
  // The factor 7 is odd, so each block of 256 bytes contains every byte value, and adding i / 256
  // makes neighbouring blocks differ, so a repeated or swapped piece is noticed. 70000 bytes also
  // exceed the 65535 that one Firebird blob segment can hold.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  auto q = dm_->CreateQuery("INSERT INTO BLOBS VALUES (1, :BB)");
  q->ParamByName("BB").SetBlob(bytes);
  q->ExecSQL();
  dm_->CommitRetaining();
  testkit::TParsedPacket p = ParsePacketFile(Save("SELECT * FROM BLOBS"));
  ASSERT_EQ(p.rows.size(), 1u);
  std::string b64 = *RowValue(p.rows[0], "BB");
  EXPECT_EQ(b64.find_first_of("\r\n "), std::string::npos);
  // Decode independently of the writer.
  auto sextet = [](char c) -> int {
    std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t pos = a.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
  };
  std::string decoded;
  // acc collects six bits per character and bits counts those not yet used. After two characters
  // there are 12: the top eight form a byte and four wait for the next character. Older bits left
  // in acc are harmless because of the mask.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    // Padding may stand only at the very end. If pieces of the blob were encoded separately, a
    // padding sign in the middle would stop the decoding early and the comparison below would
    // fail.
    if (c == '=') break;
    int v = sextet(c);
    ASSERT_GE(v, 0) << c;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  EXPECT_EQ(decoded, bytes);
}

TEST_F(XmlDataPacketTest, MaxRowsAndAnEmptyResult) {
  Exec("CREATE TABLE FEW (ID INTEGER NOT NULL PRIMARY KEY)");
  for (int i = 1; i <= 5; ++i) Exec("INSERT INTO FEW VALUES (" + std::to_string(i) + ")");
  int64_t rows = -1;
  // The limit stops after three of five rows, and the packet must still be closed properly for the
  // parser to accept it.
  testkit::TParsedPacket p = ParsePacketFile(Save("SELECT * FROM FEW ORDER BY ID", 3, &rows));
  EXPECT_EQ(rows, 3);
  ASSERT_EQ(p.rows.size(), 3u);
  EXPECT_EQ(p.rows[2].at("ID"), "3");

  // An empty result still gives a file with its field descriptions. Leaving such a file out is the
  // work of the paged export, not of this writer.
  p = ParsePacketFile(Save("SELECT * FROM FEW WHERE ID > 100", -1, &rows));
  EXPECT_EQ(rows, 0);
  EXPECT_TRUE(p.rows.empty());
  EXPECT_EQ(p.fields.size(), 1u);
}

TEST_F(XmlDataPacketTest, UnwritableFileRaisesWithItsName) {
  Exec("CREATE TABLE FEW (ID INTEGER NOT NULL PRIMARY KEY)");
  detail::TDbSession& s = dm_->Session();
  fb::TStatement st(s.db);
  st.Prepare(s.main, "SELECT * FROM FEW");
  st.Execute(s.main);
  // Save always writes to a folder that exists, so this test runs the statement itself to choose a
  // path whose folder is missing.
  const std::string path = folder_ / "missing/packet.xml";
  try {
    SaveDataSetAsXml(st, s.main, path);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

TEST_F(XmlDataPacketTest, FailedFetchRemovesThePartFile) {
  // The computed column divides by zero on the row with ID 3.
  Exec("CREATE TABLE BAD (ID INTEGER NOT NULL PRIMARY KEY, Q COMPUTED BY (10 / (ID - 3)))");
  for (int i = 1; i <= 5; ++i) Exec("INSERT INTO BAD (ID) VALUES (" + std::to_string(i) + ")");
  // Rows 1 and 2 can be read before ID 3 raises, so the error arrives while the file is being
  // written. The unfinished file must not remain, since it could be mistaken for a packet.
  EXPECT_THROW(Save("SELECT * FROM BAD ORDER BY ID"), EDatabaseError);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "packet.xml"));
}

}  // namespace
}  // namespace kevrin
