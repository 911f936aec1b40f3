/*
 * Checks the message classes down to the bytes they put on the wire: the packed credentials block,
 * the order of properties in the stream, constructor values and class registration. Most tests
 * fill a message, encode it into a memory stream and either examine the bytes or decode them and
 * compare the result. The validity and authorisation checks work on the message object alone, with
 * blocks that are good, empty or damaged. Encoding and decoding rely on the class registry, which
 * the fixture fills before each test.
 */
#include "protocol/message_catalogue.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "protocol/class_registry.h"
#include "protocol/component_stream.h"
#include "protocol/packed_block.h"
#include "protocol/test_bytes.h"

namespace kevrin {
namespace {

using testkit::Hex;

class MessageCatalogue : public ::testing::Test {
 protected:
  void SetUp() override { RegisterProtocolClasses(); }
};

// Unpacks zlib data for comparison. The 16 spare bytes let an output slightly longer than expected
// come back whole and show up as a mismatch; a much longer one fails in uncompress. `expected` is
// therefore only an upper guide.
std::string Inflate(const uint8_t* data, size_t size, size_t expected) {
  std::string out(expected + 16, '\0');
  // Goes in as the room available and comes back as the real length, to which the string is then
  // cut.
  uLongf length = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length, data, size), Z_OK);
  out.resize(length);
  return out;
}

TEST_F(MessageCatalogue, AssignCustomerBlockForEmptyPasswordAndCode1) {
  TOrderCustomer customer;
  customer.CustomerCode = 1;
  TPharmServerRefreshDataCommand1 command;
  command.AssignCustomer(customer);

  // Fields without a value still get a line, and each line, the last included, ends in CR LF.
  const std::string text =
      "CompanyName=\r\nCompanyAddress=\r\nCompanyPhone=\r\nCompanyMOL=\r\n"
      "CompanyManagerEGN=\r\nPharmacyNo=\r\nCompanyLicence=\r\nCompanyTaxNo=\r\n"
      "CompanyBulstat=\r\nPassword=\r\nCustomerCode=1\r\n";
  ASSERT_EQ(text.size(), 168u);
  const auto& b = command.CustomerInfo.Bytes();
  // Stops the test before the fixed positions below are read from a block that is too short.
  ASSERT_GT(b.size(), 8u);
  EXPECT_EQ(b[0], 0x06);
  EXPECT_EQ(b[1], b.size() - 2);  // the packed text's length, below 256
  // The size before packing, four bytes with the lowest first: AA is 170, the 168 bytes of text
  // plus the two bytes in front of it.
  EXPECT_EQ(Hex({b.begin() + 2, b.begin() + 6}), "AA 00 00 00");
  // The zlib data starts at byte 6. Inside it the text has its own tag 06 and length byte A8,
  // which is 168.
  EXPECT_EQ(Inflate(b.data() + 6, b.size() - 6, 170), "\x06\xA8" + text);
  EXPECT_EQ(command.StoredCustomerInfoSize, static_cast<int64_t>(b.size()));
  EXPECT_TRUE(command.IsCustomerInfoValid());
}

TEST_F(MessageCatalogue, AssignCustomerWritesEveryFieldIn1251) {
  TOrderCustomer customer;
  customer.CompanyName = u"Аптека";
  customer.PharmacyNo = u"7";
  customer.Password = u"тайна";
  // A negative code has to keep its sign in the text.
  customer.CustomerCode = -42;
  TPharmServerLoginCommand command;
  command.AssignCustomer(customer);
  TStringList list;
  BlockToStringList(list, command.CustomerInfo);
  ASSERT_EQ(list.Count(), 11u);
  EXPECT_EQ(list.Value("CompanyName"), "Аптека");
  EXPECT_EQ(list.Value("PharmacyNo"), "7");
  EXPECT_EQ(list.Value("Password"), "тайна");
  EXPECT_EQ(list.Value("CustomerCode"), "-42");
  EXPECT_EQ(list[9], "Password=тайна");
  // The inner text is Windows-1251: "Аптека" is six bytes.
  const auto& b = command.CustomerInfo.Bytes();
  // Skips the tag, the length byte and the four-byte size. The 400 is just ample room, as this
  // test does not fix the exact length.
  const std::string inner = Inflate(b.data() + 6, b.size() - 6, 400);
  // Searches for the line because the inner tag and length stand before the text.
  EXPECT_NE(inner.find("CompanyName=\xC0\xEF\xF2\xE5\xEA\xE0\r\n"), std::string::npos);
}

TStringList Lines(std::initializer_list<std::string> lines) {
  return TStringList(lines);
}

struct TAuthorisationCase {
  TStringList lines;
  bool authorised;
};

TEST_F(MessageCatalogue, IsCustomerAuthorized) {
  // The name is matched without regard to case and may stand on any line. The value has to read as
  // the number 1 in full: 01 passes, while 2, 1x, yes and an empty value do not.
  const TAuthorisationCase cases[] = {
      {Lines({"CustomerAuthorized=1"}), true},
      {Lines({"CustomerAuthorized=01"}), true},
      {Lines({"customerauthorized=1"}), true},
      {Lines({"Other=x", "CustomerAuthorized=1"}), true},
      {Lines({"CustomerAuthorized=yes"}), false},
      {Lines({"CustomerAuthorized=2"}), false},
      {Lines({"CustomerAuthorized="}), false},
      {Lines({"CustomerAuthorized=1x"}), false},
      {Lines({"Other=1"}), false},
      {Lines({}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.Text());
    TPharmServerConfirmActionResult result;
    // StoredCustomerInfoSize stays unset here: authorisation is read from the block itself and
    // does not depend on the recorded size.
    StringListToBlock(result.CustomerInfo, c.lines);
    EXPECT_EQ(result.IsCustomerAuthorized(), c.authorised);
  }
  // Unreadable blocks give false, never an error.
  for (const std::string& bytes :
       {std::string(), std::string("\x06\x03xyz"), std::string("\x06\x05\x10\x00\x00\x00\x78")}) {
    TPharmServerLoginResult result;
    result.CustomerInfo.Assign(bytes);
    EXPECT_FALSE(result.IsCustomerAuthorized());
  }
}

// Both checks want a block that is not empty and a recorded size equal to its real one. Two zeros
// agree and are still refused, and five bytes of Data with PacketSize 4 fail while 5 passes.
TEST_F(MessageCatalogue, ValidityChecks) {
  TPharmServerLoginPacketResult result;
  EXPECT_FALSE(result.IsCustomerInfoValid());  // empty
  EXPECT_FALSE(result.IsPacketDataValid());    // PacketSize 0, Data empty
  result.CustomerInfo.Assign("abc");
  EXPECT_FALSE(result.IsCustomerInfoValid());  // stored size still 0
  result.StoredCustomerInfoSize = 3;
  EXPECT_TRUE(result.IsCustomerInfoValid());
  result.Data.Assign("12345");
  result.PacketSize = 4;
  EXPECT_FALSE(result.IsPacketDataValid());
  result.PacketSize = 5;
  EXPECT_TRUE(result.IsPacketDataValid());

  TPharmServerSendFileCommand command;
  EXPECT_FALSE(command.IsPacketDataValid());
  command.Data.Assign("x");
  command.PacketSize = 1;
  EXPECT_TRUE(command.IsPacketDataValid());
}

TEST_F(MessageCatalogue, MissingPrivatePropertiesLeavesStoredSizeZero) {
  TMemoryStream buffer;
  TPharmServerConfirmActionResult result;
  result.CustomerInfo.Assign("abcd");
  // Matches the four bytes of the block and is small enough to be stored in one byte, which gives
  // the 02 04 looked for below.
  result.StoredCustomerInfoSize = 4;
  EncodeMessage(buffer, result);
  // Cut "PrivateProperties" out of the stream: 11 "PrivateProperties" 02 04.
  std::string bytes = buffer.ToString();
  // The first byte, hex 11, is the name's length of 17. With the tag 02 and the value 04 the entry
  // is 1 + 17 + 2 = 20 bytes.
  const std::string entry = std::string("\x11PrivateProperties\x02\x04", 20);
  const size_t at = bytes.find(entry);
  ASSERT_NE(at, std::string::npos);
  // Removing the name together with its value leaves a stream that still decodes, since the
  // properties simply follow one another.
  bytes.erase(at, entry.size());
  TMemoryStream cut(bytes);
  auto decoded = DecodeMessage(cut);
  auto& r = dynamic_cast<TPharmServerConfirmActionResult&>(*decoded);
  // A property absent from the stream keeps its constructor value, so the four-byte block no
  // longer agrees with the recorded size of 0.
  EXPECT_EQ(r.StoredCustomerInfoSize, 0);
  EXPECT_FALSE(r.IsCustomerInfoValid());
}

// These values matter beyond new objects: a decoded message keeps them for properties that its
// stream does not carry.
TEST_F(MessageCatalogue, ConstructorValues) {
  TPharmServerNomActualizationResult r;
  EXPECT_FALSE(r.RequestProceeded);
  EXPECT_EQ(r.NomKey, -1);
  EXPECT_EQ(r.CentralSyncAction, csaUnknown);
  EXPECT_EQ(r.NomCheckReason, ncrNone);
  TPharmServerConfirmActionCommand c;
  EXPECT_TRUE(c.CheckResult);
  EXPECT_EQ(c.StoredCustomerInfoSize, 0);
  TPharmServerSendFileCommand s;
  EXPECT_EQ(s.StartPosition, -1);
  EXPECT_EQ(s.FileSize, 0);
  // The enum value serves as the index into the name table, so an entry missing or added before it
  // would shift the names and fail here.
  EXPECT_EQ(NomObjectClassNames[notSQLDataPack], std::string("TSQLDataPack"));
  EXPECT_EQ(NomObjectClassNames[notArticleGroup], std::string("TArticleGroup"));
  EXPECT_EQ(CentralSyncActionInfo().identifiers[csaDataReceiving], "csaDataReceiving");
  EXPECT_EQ(NomObjectActualizationTypeInfo().identifiers[noatDelete], "noatDelete");
}

TEST_F(MessageCatalogue, WireOrderOfANomActualizationResult) {
  TPharmServerNomActualizationResult r;
  // Values other than zero or empty, so these properties have something to write and can be found
  // in the stream.
  r.Tag = 1;
  r.ErrorMessage = "e";
  r.PacketSize = 1;
  r.RequestProcessError = "p";
  r.ActionRequestID = 1;
  TMemoryStream buffer;
  EncodeMessage(buffer, r);
  const std::string bytes = buffer.ToString();
  const char* order[] = {"Tag",
                         "ErrorMessage",
                         "NextDataResponseCheckInterval",
                         "PacketSize",
                         "TransferSuccessful",
                         "RequestProceeded",
                         "RequestProcessError",
                         "ActionRequestID",
                         "NomObjectType",
                         "NomKey",
                         "CentralSyncAction",
                         "NomCheckReason",
                         "CustomerInfo",
                         "PrivateProperties",
                         "Data"};
  size_t last = 0;
  for (const char* name : order) {
    // A name is stored behind its length byte. Searching for both keeps 04 Data from matching
    // inside NextDataResponseCheckInterval.
    const std::string key = std::string(1, static_cast<char>(std::strlen(name))) + name;
    // The search starts after the previous name, so a property written too early is not found and
    // the test names it.
    const size_t at = bytes.find(key, last);
    ASSERT_NE(at, std::string::npos) << name;
    last = at + key.size();
  }
}

TEST_F(MessageCatalogue, RegistersTheClassesWithTheirBases) {
  const char* names[] = {"TPharmServerCommand",
                         "TPharmServerCommandResult",
                         "TPharmServerLoginCommand",
                         "TPharmServerLoginResult",
                         "TPharmServerLoginPacketCommand",
                         "TPharmServerLoginPacketResult",
                         "TPharmServerNomActualizationCommand",
                         "TPharmServerNomActualizationResult",
                         "TPharmServerPrepareReplicationCommand",
                         "TPharmServerPrepareReplicationResult",
                         "TPharmServerLoginCommunicationPacketResult",
                         "TPharmServerReplicationCommand",
                         "TPharmServerReplicationResult",
                         "TPharmServerRefreshDataCommand",
                         "TPharmServerConfirmActionCommand",
                         "TPharmServerConfirmActionResult",
                         "TPharmServerSendFileCommand",
                         "TPharmServerSendFileResult",
                         "TPharmServerNomActualizationCommand1",
                         "TPharmServerRefreshDataCommand1",
                         "TPharmServerDynamicCommand",
                         "TPharmServerDynamicResult",
                         "TComponent"};
  for (const char* name : names) {
    const TClassInfo* info = ClassRegistry::Find(name);
    ASSERT_NE(info, nullptr) << name;
    EXPECT_EQ(info->Name(), name);
    auto object = info->Create();
    // Compares addresses: an object has to report the very class record the registry holds, not an
    // equal copy.
    EXPECT_EQ(&object->Class(), info);
    // Every class survives its own round trip.
    TMemoryStream buffer;
    EncodeMessage(buffer, *object);
    auto back = DecodeMessage(buffer);
    EXPECT_EQ(&back->Class(), info);
    TMemoryStream again;
    EncodeMessage(again, *back);
    // Comparing the two encodings covers what the stream carries without listing the fields of
    // each class.
    EXPECT_EQ(again.Bytes(), buffer.Bytes()) << name;
  }
  // The base classes decide which replies a caller accepts: a login result is expected where a
  // nomenclature result may stand in, but a confirmation must not pass for one.
  EXPECT_TRUE(TPharmServerNomActualizationResult::StaticClass().InheritsFrom(
      TPharmServerLoginResult::StaticClass()));
  EXPECT_FALSE(TPharmServerConfirmActionResult::StaticClass().InheritsFrom(
      TPharmServerNomActualizationResult::StaticClass()));
}

TEST_F(MessageCatalogue, FilledMessagesRoundTrip) {
  TPharmServerNomActualizationCommand1 command;
  TOrderCustomer customer;
  customer.Password = u"секрет";
  customer.CustomerCode = 77;
  command.AssignCustomer(customer);
  // Too long for a one-byte length, unlike the short blocks in the other tests.
  command.Data.Assign(std::string(1000, 'd'));
  command.PacketSize = 1000;
  command.NomObjectType = notMeasureName;
  command.NomObjectActualizationType = noatDelete;
  command.Remark = "Бележка";
  TMemoryStream buffer;
  EncodeMessage(buffer, command);
  auto decoded = DecodeMessage(buffer);
  auto& c = dynamic_cast<TPharmServerNomActualizationCommand1&>(*decoded);
  EXPECT_EQ(c.NomObjectType, notMeasureName);
  EXPECT_EQ(c.NomObjectActualizationType, noatDelete);
  EXPECT_EQ(c.Remark, "Бележка");
  EXPECT_TRUE(c.IsCustomerInfoValid());
  EXPECT_TRUE(c.IsPacketDataValid());
  EXPECT_EQ(c.CustomerInfo.Bytes(), command.CustomerInfo.Bytes());

  TPharmServerReplicationResult result;
  result.ArchiveFileName = "xml5.rar";
  // The numbers need different widths: 1 << 40 is beyond 32 bits, 70000 beyond 16 bits, and -5 has
  // to keep its sign.
  result.WholeFileCurrentStreamPosition = 1LL << 40;
  result.StartPosition = -5;
  result.EndPosition = 70000;
  result.TransferSuccessful = true;
  // Reuses the buffer that held the command. The old content must be replaced, or the cast below
  // would meet the wrong class.
  EncodeMessage(buffer, result);
  auto back = DecodeMessage(buffer);
  auto& r = dynamic_cast<TPharmServerReplicationResult&>(*back);
  EXPECT_EQ(r.ArchiveFileName, "xml5.rar");
  EXPECT_EQ(r.WholeFileCurrentStreamPosition, 1LL << 40);
  EXPECT_EQ(r.StartPosition, -5);
  EXPECT_EQ(r.EndPosition, 70000);
  EXPECT_TRUE(r.TransferSuccessful);
}

}  // namespace
}  // namespace kevrin
