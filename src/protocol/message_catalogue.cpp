#include "protocol/message_catalogue.h"

#include <charconv>

#include "protocol/class_registry.h"
#include "protocol/component_stream.h"
#include "protocol/misc_helpers.h"
#include "protocol/packed_block.h"
#include "protocol/string_list.h"

namespace kevrin {

const EnumTypeInfo& NomObjectTypeInfo() {
  static const EnumTypeInfo info{"TNomObjectType",
                                 {"notArticle", "notArticleGroup", "notSupplier", "notProducer",
                                  "notMeasureName", "notSQLDataPack"}};
  return info;
}

const EnumTypeInfo& NomObjectActualizationTypeInfo() {
  static const EnumTypeInfo info{"TNomObjectActualizationType",
                                 {"noatInsert", "noatUpdate", "noatDelete"}};
  return info;
}

const EnumTypeInfo& CentralSyncActionInfo() {
  static const EnumTypeInfo info{"TCentralSyncAction",
                                 {"csaUnknown", "csaNomRequestResponse", "csaNoData", "csaLock",
                                  "csaCheck", "csaUnlock", "csaDataReceiving"}};
  return info;
}

const EnumTypeInfo& NomCheckReasonInfo() {
  static const EnumTypeInfo info{"TNomCheckReason",
                                 {"ncrNone", "ncrInsert", "ncrUpdate", "ncrDelete"}};
  return info;
}

namespace {

// "CustomerInfo" (binary) and "PrivateProperties" (its stored size as a variant).
void DefineCustomerInfo(CustomPropertyFiler& filer, MemoryStream& info, int64_t& stored_size) {
  filer.DefineBinaryProperty(
      "CustomerInfo",
      [&info](MemoryStream& bytes) {
        info.Assign(bytes.Bytes());
        info.SetPosition(0);
      },
      [&info](MemoryStream& bytes) { bytes.Write(info.Bytes()); }, true);
  filer.DefineProperty(
      "PrivateProperties",
      [&stored_size](ComponentReader& r) { stored_size = VarToInt64Def(r.ReadVariant(), 0); },
      [&stored_size](ComponentWriter& w) { w.WriteVariant(Variant::Int64(stored_size)); }, true);
}

void DefineData(CustomPropertyFiler& filer, MemoryStream& data) {
  filer.DefineBinaryProperty(
      "Data",
      [&data](MemoryStream& bytes) {
        data.Assign(bytes.Bytes());
        data.SetPosition(0);
      },
      [&data](MemoryStream& bytes) { bytes.Write(data.Bytes()); }, true);
}

bool CustomerInfoValid(const MemoryStream& info, int64_t stored_size) {
  return info.Size() > 0 && static_cast<int64_t>(info.Size()) == stored_size;
}

bool PacketDataValid(const MemoryStream& data, int64_t packet_size) {
  return packet_size > 0 && static_cast<int64_t>(data.Size()) == packet_size;
}

// StrToIntDef(text, 0): leading blanks, an optional sign and decimal digits.
int64_t IntegerOrZero(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

}  // namespace

// ---- class tables ----

#define KEVRIN_SIMPLE_CLASS(T, Base)                                           \
  const ClassInfo& T::StaticClass() {                                          \
    static const ClassInfo info(#T, &Base::StaticClass(), FactoryOf<T>(), {}); \
    return info;                                                               \
  }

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

const ClassInfo& TPharmServerLoginPacketCommand::StaticClass() {
  using T = TPharmServerLoginPacketCommand;
  static const ClassInfo info("TPharmServerLoginPacketCommand",
                              &TPharmServerLoginCommand::StaticClass(), FactoryOf<T>(),
                              {Int64Property("PacketSize", &T::PacketSize)});
  return info;
}

const ClassInfo& TPharmServerNomActualizationCommand::StaticClass() {
  using T = TPharmServerNomActualizationCommand;
  static const ClassInfo info(
      "TPharmServerNomActualizationCommand", &TPharmServerLoginPacketCommand::StaticClass(),
      FactoryOf<T>(),
      {EnumProperty("NomObjectType", &T::NomObjectType, NomObjectTypeInfo()),
       EnumProperty("NomObjectActualizationType", &T::NomObjectActualizationType,
                    NomObjectActualizationTypeInfo()),
       StringProperty("Remark", &T::Remark)});
  return info;
}

const ClassInfo& TPharmServerPrepareReplicationCommand::StaticClass() {
  using T = TPharmServerPrepareReplicationCommand;
  static const ClassInfo info("TPharmServerPrepareReplicationCommand",
                              &TPharmServerLoginPacketCommand::StaticClass(), FactoryOf<T>(),
                              {StringProperty("ArchiveFileName", &T::ArchiveFileName)});
  return info;
}

const ClassInfo& TPharmServerReplicationCommand::StaticClass() {
  using T = TPharmServerReplicationCommand;
  static const ClassInfo info("TPharmServerReplicationCommand",
                              &TPharmServerLoginPacketCommand::StaticClass(), FactoryOf<T>(),
                              {StringProperty("ArchiveFileName", &T::ArchiveFileName),
                               DateTimeProperty("ArchiveGenDate", &T::ArchiveGenDate),
                               Int64Property("PacketStartPosition", &T::PacketStartPosition),
                               Int64Property("PacketEndPosition", &T::PacketEndPosition),
                               Int64Property("WholePacketSize", &T::WholePacketSize)});
  return info;
}

const ClassInfo& TPharmServerConfirmActionCommand::StaticClass() {
  using T = TPharmServerConfirmActionCommand;
  static const ClassInfo info(
      "TPharmServerConfirmActionCommand", &TPharmServerLoginCommand::StaticClass(), FactoryOf<T>(),
      {IntegerProperty("ActionRequestID", &T::ActionRequestID),
       EnumProperty("NomCheckReason", &T::NomCheckReason, NomCheckReasonInfo()),
       BooleanProperty("CheckResult", &T::CheckResult),
       EnumProperty("CentralSyncAction", &T::CentralSyncAction, CentralSyncActionInfo()),
       StringProperty("ResponseText", &T::ResponseText)});
  return info;
}

const ClassInfo& TPharmServerSendFileCommand::StaticClass() {
  using T = TPharmServerSendFileCommand;
  static const ClassInfo info("TPharmServerSendFileCommand",
                              &TPharmServerLoginPacketCommand::StaticClass(), FactoryOf<T>(),
                              {StringProperty("PacketFileName", &T::PacketFileName),
                               IntegerProperty("StartPosition", &T::StartPosition),
                               IntegerProperty("FileSize", &T::FileSize)});
  return info;
}

const ClassInfo& TPharmServerCommandResult::StaticClass() {
  using T = TPharmServerCommandResult;
  static const ClassInfo info(
      "TPharmServerCommandResult", &TComponent::StaticClass(), FactoryOf<T>(),
      {StringProperty("ErrorMessage", &T::ErrorMessage),
       IntegerProperty("NextDataResponseCheckInterval", &T::NextDataResponseCheckInterval)});
  return info;
}

const ClassInfo& TPharmServerLoginPacketResult::StaticClass() {
  using T = TPharmServerLoginPacketResult;
  static const ClassInfo info("TPharmServerLoginPacketResult",
                              &TPharmServerLoginResult::StaticClass(), FactoryOf<T>(),
                              {Int64Property("PacketSize", &T::PacketSize)});
  return info;
}

const ClassInfo& TPharmServerLoginCommunicationPacketResult::StaticClass() {
  using T = TPharmServerLoginCommunicationPacketResult;
  static const ClassInfo info("TPharmServerLoginCommunicationPacketResult",
                              &TPharmServerLoginPacketResult::StaticClass(), FactoryOf<T>(),
                              {BooleanProperty("TransferSuccessful", &T::TransferSuccessful)});
  return info;
}

const ClassInfo& TPharmServerNomActualizationResult::StaticClass() {
  using T = TPharmServerNomActualizationResult;
  static const ClassInfo info(
      "TPharmServerNomActualizationResult",
      &TPharmServerLoginCommunicationPacketResult::StaticClass(), FactoryOf<T>(),
      {BooleanProperty("RequestProceeded", &T::RequestProceeded),
       StringProperty("RequestProcessError", &T::RequestProcessError),
       Int64Property("ActionRequestID", &T::ActionRequestID),
       EnumProperty("NomObjectType", &T::NomObjectType, NomObjectTypeInfo()),
       IntegerProperty("NomKey", &T::NomKey),
       EnumProperty("CentralSyncAction", &T::CentralSyncAction, CentralSyncActionInfo()),
       EnumProperty("NomCheckReason", &T::NomCheckReason, NomCheckReasonInfo())});
  return info;
}

const ClassInfo& TPharmServerPrepareReplicationResult::StaticClass() {
  using T = TPharmServerPrepareReplicationResult;
  static const ClassInfo info("TPharmServerPrepareReplicationResult",
                              &TPharmServerLoginCommunicationPacketResult::StaticClass(),
                              FactoryOf<T>(),
                              {StringProperty("ArchiveFileName", &T::ArchiveFileName),
                               Int64Property("ReceivedDataSize", &T::ReceivedDataSize)});
  return info;
}

const ClassInfo& TPharmServerReplicationResult::StaticClass() {
  using T = TPharmServerReplicationResult;
  static const ClassInfo info(
      "TPharmServerReplicationResult", &TPharmServerLoginCommunicationPacketResult::StaticClass(),
      FactoryOf<T>(),
      {StringProperty("ArchiveFileName", &T::ArchiveFileName),
       Int64Property("WholeFileCurrentStreamPosition", &T::WholeFileCurrentStreamPosition),
       Int64Property("StartPosition", &T::StartPosition),
       Int64Property("EndPosition", &T::EndPosition)});
  return info;
}

const ClassInfo& TPharmServerSendFileResult::StaticClass() {
  using T = TPharmServerSendFileResult;
  static const ClassInfo info("TPharmServerSendFileResult", &TPharmServerLoginResult::StaticClass(),
                              FactoryOf<T>(),
                              {StringProperty("PacketFileName", &T::PacketFileName),
                               Int64Property("StartPosition", &T::StartPosition),
                               BooleanProperty("IsTransfered", &T::IsTransfered)});
  return info;
}

// ---- behaviour ----

void TPharmServerLoginCommand::DefineCustomProperties(CustomPropertyFiler& filer) {
  TPharmServerCommand::DefineCustomProperties(filer);
  DefineCustomerInfo(filer, CustomerInfo, StoredCustomerInfoSize);
}

void TPharmServerLoginCommand::AssignCustomer(const TOrderCustomer& customer) {
  TStringList list;
  list.SetText(CustomerText(customer));
  StringListToBlock(CustomerInfo, list);
  StoredCustomerInfoSize = static_cast<int64_t>(CustomerInfo.Size());
}

bool TPharmServerLoginCommand::IsCustomerInfoValid() const {
  return CustomerInfoValid(CustomerInfo, StoredCustomerInfoSize);
}

void TPharmServerLoginPacketCommand::DefineCustomProperties(CustomPropertyFiler& filer) {
  TPharmServerLoginCommand::DefineCustomProperties(filer);
  DefineData(filer, Data);
}

bool TPharmServerLoginPacketCommand::IsPacketDataValid() const {
  return PacketDataValid(Data, PacketSize);
}

void TPharmServerLoginResult::DefineCustomProperties(CustomPropertyFiler& filer) {
  TPharmServerCommandResult::DefineCustomProperties(filer);
  DefineCustomerInfo(filer, CustomerInfo, StoredCustomerInfoSize);
}

bool TPharmServerLoginResult::IsCustomerInfoValid() const {
  return CustomerInfoValid(CustomerInfo, StoredCustomerInfoSize);
}

bool TPharmServerLoginResult::IsCustomerAuthorized() const {
  try {
    MemoryStream block(CustomerInfo.Bytes());
    TStringList list;
    BlockToStringList(list, block);
    if (list.IndexOfName("CustomerAuthorized") < 0) return false;
    return IntegerOrZero(list.Value("CustomerAuthorized")) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

void TPharmServerLoginPacketResult::DefineCustomProperties(CustomPropertyFiler& filer) {
  TPharmServerLoginResult::DefineCustomProperties(filer);
  DefineData(filer, Data);
}

bool TPharmServerLoginPacketResult::IsPacketDataValid() const {
  return PacketDataValid(Data, PacketSize);
}

void RegisterProtocolClasses() {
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
