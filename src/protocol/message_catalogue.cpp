/*
 * Describes the message classes to the streaming layer and checks the blocks they carry. Each
 * StaticClass builds one static TClassInfo from a class name, the parent's info, a factory and the
 * published properties, and RegisterProtocolClasses hands these to ClassRegistry. The binary
 * fields take a second route: DefineCustomProperties runs the parent's version first, then names
 * CustomerInfo, PrivateProperties and Data to the filer. AssignCustomer fills the login block and
 * records its size, the Valid methods compare recorded sizes with actual ones, and
 * IsCustomerAuthorized unpacks the block of a result to read one value from it.
 */
#include "protocol/message_catalogue.h"

#include <charconv>

#include "protocol/class_registry.h"
#include "protocol/component_stream.h"
#include "protocol/misc_helpers.h"
#include "protocol/packed_block.h"
#include "protocol/string_list.h"

namespace kevrin {

// The names stand in the order of the TNomObjectType values, so the index of a name is its
// ordinal: notSupplier is 2 in both. A value added to the enum needs its name at the same place
// here, and NomObjectClassNames follows the same order.
const TEnumTypeInfo& NomObjectTypeInfo() {
  static const TEnumTypeInfo kInfo{"TNomObjectType",
                                   {"notArticle", "notArticleGroup", "notSupplier", "notProducer",
                                    "notMeasureName", "notSQLDataPack"}};
  return kInfo;
}

const TEnumTypeInfo& NomObjectActualizationTypeInfo() {
  static const TEnumTypeInfo kInfo{"TNomObjectActualizationType",
                                   {"noatInsert", "noatUpdate", "noatDelete"}};
  return kInfo;
}

const TEnumTypeInfo& CentralSyncActionInfo() {
  static const TEnumTypeInfo kInfo{"TCentralSyncAction",
                                   {"csaUnknown", "csaNomRequestResponse", "csaNoData", "csaLock",
                                    "csaCheck", "csaUnlock", "csaDataReceiving"}};
  return kInfo;
}

// ncrNone takes ordinal 0, so ncrInsert is 1 while noatInsert is 0. The two enums look alike but
// cannot be cast into each other without shifting by one.
const TEnumTypeInfo& NomCheckReasonInfo() {
  static const TEnumTypeInfo kInfo{"TNomCheckReason",
                                   {"ncrNone", "ncrInsert", "ncrUpdate", "ncrDelete"}};
  return kInfo;
}

namespace {

// "CustomerInfo" (binary) and "PrivateProperties" (its stored size as a variant).
void DefineCustomerInfo(TCustomPropertyFiler& filer, TMemoryStream& info, int64_t& stored_size) {
  // The lambdas keep references to the message's own stream and size, so the message must outlive
  // the filer's use of them. The closing true does not depend on the content, so an empty block is
  // treated like a filled one.
  filer.DefineBinaryProperty(
      "CustomerInfo",
      [&info](TMemoryStream& bytes) {
        info.Assign(bytes.Bytes());
        // Rewinds so that a later sequential read starts at the first byte, wherever the
        // assignment leaves the position.
        info.SetPosition(0);
      },
      [&info](TMemoryStream& bytes) { bytes.Write(info.Bytes()); }, true);
  // A Null variant loads as 0. CustomerInfoValid then fails whatever the block holds, because it
  // also demands a block that is not empty.
  filer.DefineProperty(
      "PrivateProperties",
      [&stored_size](TComponentReader& r) { stored_size = VarToInt64Def(r.ReadVariant(), 0); },
      [&stored_size](TComponentWriter& w) { w.WriteVariant(Variant::Int64(stored_size)); }, true);
}

// Only the bytes pass through here. PacketSize travels separately as a published property, so code
// that fills Data must set PacketSize too or PacketDataValid will fail.
void DefineData(TCustomPropertyFiler& filer, TMemoryStream& data) {
  filer.DefineBinaryProperty(
      "Data",
      [&data](TMemoryStream& bytes) {
        data.Assign(bytes.Bytes());
        data.SetPosition(0);
      },
      [&data](TMemoryStream& bytes) { bytes.Write(data.Bytes()); }, true);
}

// The emptiness test matters for a fresh message: its block size and stored size are both 0 and
// would otherwise count as a match. Only sizes are compared, so true does not mean that the block
// can be unpacked.
bool CustomerInfoValid(const TMemoryStream& info, int64_t stored_size) {
  return info.Size() > 0 && static_cast<int64_t>(info.Size()) == stored_size;
}

// A message without payload (PacketSize 0, Data empty) gives false, so false alone does not tell a
// missing payload from one of the wrong length. A negative size fails the first test.
bool PacketDataValid(const TMemoryStream& data, int64_t packet_size) {
  return packet_size > 0 && static_cast<int64_t>(data.Size()) == packet_size;
}

// StrToIntDef(text, 0): leading blanks, an optional sign and decimal digits.
int64_t IntegerOrZero(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // std::from_chars takes a minus sign but neither blanks nor a plus sign, so these are stripped
  // beforehand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12" gives 12, but "12x" and "12 " give 0. A number outside 32
  // bits also gives 0 instead of wrapping, so "4294967297" does not turn into 1.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

}  // namespace

// ---- class tables ----

#define KEVRIN_SIMPLE_CLASS(T, Base)                                             \
  const TClassInfo& T::StaticClass() {                                           \
    static const TClassInfo kInfo(#T, &Base::StaticClass(), FactoryOf<T>(), {}); \
    return kInfo;                                                                \
  }

// These classes publish no properties of their own. The registered name is the spelling of the C++
// class, so renaming a class here changes the name in its TClassInfo. The parent's StaticClass
// runs inside the initialiser, so the parent's info exists before the child's, whatever the order
// of these lines.
KEVRIN_SIMPLE_CLASS(TPharmServerCommand, TComponent)
KEVRIN_SIMPLE_CLASS(TPharmServerLoginCommand, TPharmServerCommand)
KEVRIN_SIMPLE_CLASS(TPharmServerNomActualizationCommand1, TPharmServerNomActualizationCommand)
KEVRIN_SIMPLE_CLASS(TPharmServerRefreshDataCommand, TPharmServerLoginCommand)
KEVRIN_SIMPLE_CLASS(TPharmServerRefreshDataCommand1, TPharmServerRefreshDataCommand)
KEVRIN_SIMPLE_CLASS(TPharmServerDynamicCommand, TPharmServerLoginPacketCommand)
KEVRIN_SIMPLE_CLASS(TPharmServerLoginResult, TPharmServerCommandResult)
KEVRIN_SIMPLE_CLASS(TPharmServerDynamicResult, TPharmServerLoginCommunicationPacketResult)
KEVRIN_SIMPLE_CLASS(TPharmServerConfirmActionResult, TPharmServerLoginResult)

#undef KEVRIN_SIMPLE_CLASS

const TClassInfo& TPharmServerLoginPacketCommand::StaticClass() {
  using T = TPharmServerLoginPacketCommand;
  // The property list is in wire order and holds only what this class adds; inherited properties
  // are reached through the parent's info. Data is absent because it goes through
  // DefineCustomProperties.
  static const TClassInfo kInfo("TPharmServerLoginPacketCommand",
                                &TPharmServerLoginCommand::StaticClass(), FactoryOf<T>(),
                                {Int64Property("PacketSize", &T::PacketSize)});
  return kInfo;
}

const TClassInfo& TPharmServerNomActualizationCommand::StaticClass() {
  using T = TPharmServerNomActualizationCommand;
  static const TClassInfo kInfo(
      "TPharmServerNomActualizationCommand", &TPharmServerLoginPacketCommand::StaticClass(),
      FactoryOf<T>(),
      {EnumProperty("NomObjectType", &T::NomObjectType, NomObjectTypeInfo()),
       EnumProperty("NomObjectActualizationType", &T::NomObjectActualizationType,
                    NomObjectActualizationTypeInfo()),
       StringProperty("Remark", &T::Remark)});
  return kInfo;
}

const TClassInfo& TPharmServerPrepareReplicationCommand::StaticClass() {
  using T = TPharmServerPrepareReplicationCommand;
  static const TClassInfo kInfo("TPharmServerPrepareReplicationCommand",
                                &TPharmServerLoginPacketCommand::StaticClass(), FactoryOf<T>(),
                                {StringProperty("ArchiveFileName", &T::ArchiveFileName)});
  return kInfo;
}

const TClassInfo& TPharmServerReplicationCommand::StaticClass() {
  using T = TPharmServerReplicationCommand;
  // The order of the entries is part of the format, so a new property must not be slotted in by
  // taste. Each helper has to suit the type of its field: Int64Property for the three positions
  // and sizes, DateTimeProperty for ArchiveGenDate.
  static const TClassInfo kInfo("TPharmServerReplicationCommand",
                                &TPharmServerLoginPacketCommand::StaticClass(), FactoryOf<T>(),
                                {StringProperty("ArchiveFileName", &T::ArchiveFileName),
                                 DateTimeProperty("ArchiveGenDate", &T::ArchiveGenDate),
                                 Int64Property("PacketStartPosition", &T::PacketStartPosition),
                                 Int64Property("PacketEndPosition", &T::PacketEndPosition),
                                 Int64Property("WholePacketSize", &T::WholePacketSize)});
  return kInfo;
}

const TClassInfo& TPharmServerConfirmActionCommand::StaticClass() {
  using T = TPharmServerConfirmActionCommand;
  // The parent is TPharmServerLoginCommand, not the packet command, so a confirmation has no Data
  // and no PacketSize. ActionRequestID is a 32-bit field here but a 64-bit one in
  // TPharmServerNomActualizationResult, which is why the two tables use different helpers.
  static const TClassInfo kInfo(
      "TPharmServerConfirmActionCommand", &TPharmServerLoginCommand::StaticClass(), FactoryOf<T>(),
      {IntegerProperty("ActionRequestID", &T::ActionRequestID),
       EnumProperty("NomCheckReason", &T::NomCheckReason, NomCheckReasonInfo()),
       BooleanProperty("CheckResult", &T::CheckResult),
       EnumProperty("CentralSyncAction", &T::CentralSyncAction, CentralSyncActionInfo()),
       StringProperty("ResponseText", &T::ResponseText)});
  return kInfo;
}

const TClassInfo& TPharmServerSendFileCommand::StaticClass() {
  using T = TPharmServerSendFileCommand;
  // StartPosition and FileSize are 32-bit here, while StartPosition in TPharmServerSendFileResult
  // is 64-bit. StartPosition begins as -1, so an unset value differs from an offset of 0.
  static const TClassInfo kInfo("TPharmServerSendFileCommand",
                                &TPharmServerLoginPacketCommand::StaticClass(), FactoryOf<T>(),
                                {StringProperty("PacketFileName", &T::PacketFileName),
                                 IntegerProperty("StartPosition", &T::StartPosition),
                                 IntegerProperty("FileSize", &T::FileSize)});
  return kInfo;
}

const TClassInfo& TPharmServerCommandResult::StaticClass() {
  using T = TPharmServerCommandResult;
  // Root of the results: ErrorMessage and NextDataResponseCheckInterval are inherited by each
  // result class below, so a change to this list alters the layout of them all.
  static const TClassInfo kInfo(
      "TPharmServerCommandResult", &TComponent::StaticClass(), FactoryOf<T>(),
      {StringProperty("ErrorMessage", &T::ErrorMessage),
       IntegerProperty("NextDataResponseCheckInterval", &T::NextDataResponseCheckInterval)});
  return kInfo;
}

const TClassInfo& TPharmServerLoginPacketResult::StaticClass() {
  using T = TPharmServerLoginPacketResult;
  static const TClassInfo kInfo("TPharmServerLoginPacketResult",
                                &TPharmServerLoginResult::StaticClass(), FactoryOf<T>(),
                                {Int64Property("PacketSize", &T::PacketSize)});
  return kInfo;
}

const TClassInfo& TPharmServerLoginCommunicationPacketResult::StaticClass() {
  using T = TPharmServerLoginCommunicationPacketResult;
  static const TClassInfo kInfo("TPharmServerLoginCommunicationPacketResult",
                                &TPharmServerLoginPacketResult::StaticClass(), FactoryOf<T>(),
                                {BooleanProperty("TransferSuccessful", &T::TransferSuccessful)});
  return kInfo;
}

const TClassInfo& TPharmServerNomActualizationResult::StaticClass() {
  using T = TPharmServerNomActualizationResult;
  // The enum properties share their name tables with the commands, so both directions spell the
  // values alike. NomKey starts at -1 and not 0, which keeps an unset key apart from key 0.
  static const TClassInfo kInfo(
      "TPharmServerNomActualizationResult",
      &TPharmServerLoginCommunicationPacketResult::StaticClass(), FactoryOf<T>(),
      {BooleanProperty("RequestProceeded", &T::RequestProceeded),
       StringProperty("RequestProcessError", &T::RequestProcessError),
       Int64Property("ActionRequestID", &T::ActionRequestID),
       EnumProperty("NomObjectType", &T::NomObjectType, NomObjectTypeInfo()),
       IntegerProperty("NomKey", &T::NomKey),
       EnumProperty("CentralSyncAction", &T::CentralSyncAction, CentralSyncActionInfo()),
       EnumProperty("NomCheckReason", &T::NomCheckReason, NomCheckReasonInfo())});
  return kInfo;
}

const TClassInfo& TPharmServerPrepareReplicationResult::StaticClass() {
  using T = TPharmServerPrepareReplicationResult;
  static const TClassInfo kInfo("TPharmServerPrepareReplicationResult",
                                &TPharmServerLoginCommunicationPacketResult::StaticClass(),
                                FactoryOf<T>(),
                                {StringProperty("ArchiveFileName", &T::ArchiveFileName),
                                 Int64Property("ReceivedDataSize", &T::ReceivedDataSize)});
  return kInfo;
}

const TClassInfo& TPharmServerReplicationResult::StaticClass() {
  using T = TPharmServerReplicationResult;
  static const TClassInfo kInfo(
      "TPharmServerReplicationResult", &TPharmServerLoginCommunicationPacketResult::StaticClass(),
      FactoryOf<T>(),
      {StringProperty("ArchiveFileName", &T::ArchiveFileName),
       Int64Property("WholeFileCurrentStreamPosition", &T::WholeFileCurrentStreamPosition),
       Int64Property("StartPosition", &T::StartPosition),
       Int64Property("EndPosition", &T::EndPosition)});
  return kInfo;
}

const TClassInfo& TPharmServerSendFileResult::StaticClass() {
  using T = TPharmServerSendFileResult;
  // Descends from TPharmServerLoginResult directly, so unlike the replication results it has no
  // PacketSize, Data or TransferSuccessful; the outcome is in IsTransfered.
  static const TClassInfo kInfo("TPharmServerSendFileResult",
                                &TPharmServerLoginResult::StaticClass(), FactoryOf<T>(),
                                {StringProperty("PacketFileName", &T::PacketFileName),
                                 Int64Property("StartPosition", &T::StartPosition),
                                 BooleanProperty("IsTransfered", &T::IsTransfered)});
  return kInfo;
}

// ---- behaviour ----

void TPharmServerLoginCommand::DefineCustomProperties(TCustomPropertyFiler& filer) {
  // The parent's properties are defined first, and each override keeps to this. For a packet
  // command the custom order is therefore CustomerInfo, PrivateProperties, Data; moving the call
  // would change the order on the wire.
  TPharmServerCommand::DefineCustomProperties(filer);
  DefineCustomerInfo(filer, CustomerInfo, StoredCustomerInfoSize);
}

void TPharmServerLoginCommand::AssignCustomer(const TOrderCustomer& customer) {
  TStringList list;
  list.SetText(CustomerText(customer));
  // Clears the stream, converts the text to Windows-1251, compresses it and rewinds, so calling
  // AssignCustomer again replaces the old block.
  StringListToBlock(CustomerInfo, list);
  // Must come after the block is built, since it records the packed size and not the length of the
  // text. Code that changes CustomerInfo directly has to update this value as well.
  StoredCustomerInfoSize = static_cast<int64_t>(CustomerInfo.Size());
}

bool TPharmServerLoginCommand::IsCustomerInfoValid() const {
  return CustomerInfoValid(CustomerInfo, StoredCustomerInfoSize);
}

void TPharmServerLoginPacketCommand::DefineCustomProperties(TCustomPropertyFiler& filer) {
  TPharmServerLoginCommand::DefineCustomProperties(filer);
  DefineData(filer, Data);
}

bool TPharmServerLoginPacketCommand::IsPacketDataValid() const {
  return PacketDataValid(Data, PacketSize);
}

void TPharmServerLoginResult::DefineCustomProperties(TCustomPropertyFiler& filer) {
  TPharmServerCommandResult::DefineCustomProperties(filer);
  DefineCustomerInfo(filer, CustomerInfo, StoredCustomerInfoSize);
}

bool TPharmServerLoginResult::IsCustomerInfoValid() const {
  return CustomerInfoValid(CustomerInfo, StoredCustomerInfoSize);
}

bool TPharmServerLoginResult::IsCustomerAuthorized() const {
  try {
    // Works on a separate stream because BlockToStringList moves the position, which this const
    // method must not do to CustomerInfo. The stored size is not consulted; callers who care about
    // it call IsCustomerInfoValid.
    TMemoryStream block(CustomerInfo.Bytes());
    TStringList list;
    BlockToStringList(list, block);
    if (list.IndexOfName("CustomerAuthorized") < 0) return false;
    // The value is compared as a number, so "1", "+1" and "01" authorise, while "2", "1.0", "true"
    // and an empty value do not.
    return IntegerOrZero(list.Value("CustomerAuthorized")) == 1;
  } catch (const std::exception&) {
    // A block that is cut short or fails to decompress raises an exception on the way, and it ends
    // here as "not authorised".
    return false;
  }
}

void TPharmServerLoginPacketResult::DefineCustomProperties(TCustomPropertyFiler& filer) {
  TPharmServerLoginResult::DefineCustomProperties(filer);
  DefineData(filer, Data);
}

bool TPharmServerLoginPacketResult::IsPacketDataValid() const {
  return PacketDataValid(Data, PacketSize);
}

void RegisterProtocolClasses() {
  // Each call in the list builds that class's info together with its ancestors, so a class may
  // stand before its parent, as TPharmServerNomActualizationResult does. A new message class needs
  // an entry here besides its StaticClass.
  ClassRegistry::Register({
      &TPharmServerCommand::StaticClass(),
      &TPharmServerCommandResult::StaticClass(),
      &TPharmServerLoginCommand::StaticClass(),
      &TPharmServerLoginResult::StaticClass(),
      &TPharmServerLoginPacketCommand::StaticClass(),
      &TPharmServerLoginPacketResult::StaticClass(),
      &TPharmServerNomActualizationCommand::StaticClass(),
      &TPharmServerNomActualizationResult::StaticClass(),
      &TPharmServerPrepareReplicationCommand::StaticClass(),
      &TPharmServerPrepareReplicationResult::StaticClass(),
      &TPharmServerLoginCommunicationPacketResult::StaticClass(),
      &TPharmServerReplicationCommand::StaticClass(),
      &TPharmServerReplicationResult::StaticClass(),
      &TPharmServerRefreshDataCommand::StaticClass(),
      &TPharmServerConfirmActionCommand::StaticClass(),
      &TPharmServerConfirmActionResult::StaticClass(),
      &TPharmServerSendFileCommand::StaticClass(),
      &TPharmServerSendFileResult::StaticClass(),
      &TPharmServerNomActualizationCommand1::StaticClass(),
      &TPharmServerRefreshDataCommand1::StaticClass(),
      &TPharmServerDynamicCommand::StaticClass(),
      &TPharmServerDynamicResult::StaticClass(),
  });
}

}  // namespace kevrin
