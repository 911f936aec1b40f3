#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "protocol/component.h"
#include "protocol/memory_stream.h"
#include "protocol/order_customer.h"
#include "protocol/variant.h"

namespace kevrin {

// The message classes exchanged with the central server: commands under
// TPharmServerCommand, results under TPharmServerCommandResult. Published properties are
// listed in wire order; the constructor values are the member initialisers.

enum TNomObjectType : int32_t {
  notArticle,
  notArticleGroup,
  notSupplier,
  notProducer,
  notMeasureName,
  notSQLDataPack,
};

enum TNomObjectActualizationType : int32_t { noatInsert, noatUpdate, noatDelete };

enum TCentralSyncAction : int32_t {
  csaUnknown,
  csaNomRequestResponse,
  csaNoData,
  csaLock,
  csaCheck,
  csaUnlock,
  csaDataReceiving,
};

enum TNomCheckReason : int32_t { ncrNone, ncrInsert, ncrUpdate, ncrDelete };

const TEnumTypeInfo& NomObjectTypeInfo();
const TEnumTypeInfo& NomObjectActualizationTypeInfo();
const TEnumTypeInfo& CentralSyncActionInfo();
const TEnumTypeInfo& NomCheckReasonInfo();

// The nomenclature class of each TNomObjectType, by ordinal.
inline constexpr std::array<const char*, 6> NomObjectClassNames = {
    "TArticle", "TArticleGroup", "TSupplier", "TProducer", "TMeasureName", "TSQLDataPack"};

// ---- commands ----

class TPharmServerCommand : public TComponent {
  KEVRIN_COMPONENT_CLASS()
};

// Carries the credentials block "CustomerInfo" (always written) and its stored size
// "PrivateProperties".
class TPharmServerLoginCommand : public TPharmServerCommand {
  KEVRIN_COMPONENT_CLASS()
 public:
  void DefineCustomProperties(TCustomPropertyFiler& filer) override;

  // Writes the credentials text as a name=value block into CustomerInfo and sets the
  // stored size to the block's size.
  void AssignCustomer(const TOrderCustomer& customer);
  // CustomerInfo is not empty and its size equals the stored size.
  virtual bool IsCustomerInfoValid() const;

  TMemoryStream CustomerInfo;
  int64_t StoredCustomerInfoSize = 0;
};

// Adds the binary payload "Data" and its stated size PacketSize.
class TPharmServerLoginPacketCommand : public TPharmServerLoginCommand {
  KEVRIN_COMPONENT_CLASS()
 public:
  void DefineCustomProperties(TCustomPropertyFiler& filer) override;
  // PacketSize > 0 and the Data size equals it.
  virtual bool IsPacketDataValid() const;

  int64_t PacketSize = 0;
  TMemoryStream Data;
};

class TPharmServerNomActualizationCommand : public TPharmServerLoginPacketCommand {
  KEVRIN_COMPONENT_CLASS()
 public:
  TNomObjectType NomObjectType = notArticle;
  TNomObjectActualizationType NomObjectActualizationType = noatInsert;
  std::string Remark;
};

class TPharmServerNomActualizationCommand1 : public TPharmServerNomActualizationCommand {
  KEVRIN_COMPONENT_CLASS()
};

class TPharmServerPrepareReplicationCommand : public TPharmServerLoginPacketCommand {
  KEVRIN_COMPONENT_CLASS()
 public:
  std::string ArchiveFileName;
};

class TPharmServerReplicationCommand : public TPharmServerLoginPacketCommand {
  KEVRIN_COMPONENT_CLASS()
 public:
  std::string ArchiveFileName;
  TDateTime ArchiveGenDate;
  int64_t PacketStartPosition = 0;
  int64_t PacketEndPosition = 0;
  int64_t WholePacketSize = 0;
};

class TPharmServerRefreshDataCommand : public TPharmServerLoginCommand {
  KEVRIN_COMPONENT_CLASS()
};

class TPharmServerRefreshDataCommand1 : public TPharmServerRefreshDataCommand {
  KEVRIN_COMPONENT_CLASS()
};

class TPharmServerConfirmActionCommand : public TPharmServerLoginCommand {
  KEVRIN_COMPONENT_CLASS()
 public:
  int32_t ActionRequestID = 0;
  TNomCheckReason NomCheckReason = ncrNone;
  bool CheckResult = true;
  TCentralSyncAction CentralSyncAction = csaUnknown;
  std::string ResponseText;
};

class TPharmServerSendFileCommand : public TPharmServerLoginPacketCommand {
  KEVRIN_COMPONENT_CLASS()
 public:
  std::string PacketFileName;
  int32_t StartPosition = -1;
  int32_t FileSize = 0;
};

class TPharmServerDynamicCommand : public TPharmServerLoginPacketCommand {
  KEVRIN_COMPONENT_CLASS()
};

// ---- results ----

class TPharmServerCommandResult : public TComponent {
  KEVRIN_COMPONENT_CLASS()
 public:
  std::string ErrorMessage;
  int32_t NextDataResponseCheckInterval = 0;
};

class TPharmServerLoginResult : public TPharmServerCommandResult {
  KEVRIN_COMPONENT_CLASS()
 public:
  void DefineCustomProperties(TCustomPropertyFiler& filer) override;
  virtual bool IsCustomerInfoValid() const;
  // The CustomerInfo block holds the name CustomerAuthorized (case ignored) with a value
  // that reads as the integer 1. Never raises: an unreadable block gives false.
  bool IsCustomerAuthorized() const;

  TMemoryStream CustomerInfo;
  int64_t StoredCustomerInfoSize = 0;
};

class TPharmServerLoginPacketResult : public TPharmServerLoginResult {
  KEVRIN_COMPONENT_CLASS()
 public:
  void DefineCustomProperties(TCustomPropertyFiler& filer) override;
  virtual bool IsPacketDataValid() const;

  int64_t PacketSize = 0;
  TMemoryStream Data;
};

class TPharmServerLoginCommunicationPacketResult : public TPharmServerLoginPacketResult {
  KEVRIN_COMPONENT_CLASS()
 public:
  bool TransferSuccessful = false;
};

class TPharmServerNomActualizationResult : public TPharmServerLoginCommunicationPacketResult {
  KEVRIN_COMPONENT_CLASS()
 public:
  bool RequestProceeded = false;
  std::string RequestProcessError;
  int64_t ActionRequestID = 0;
  TNomObjectType NomObjectType = notArticle;
  int32_t NomKey = -1;
  TCentralSyncAction CentralSyncAction = csaUnknown;
  TNomCheckReason NomCheckReason = ncrNone;
};

class TPharmServerPrepareReplicationResult : public TPharmServerLoginCommunicationPacketResult {
  KEVRIN_COMPONENT_CLASS()
 public:
  std::string ArchiveFileName;
  int64_t ReceivedDataSize = 0;
};

class TPharmServerReplicationResult : public TPharmServerLoginCommunicationPacketResult {
  KEVRIN_COMPONENT_CLASS()
 public:
  std::string ArchiveFileName;
  int64_t WholeFileCurrentStreamPosition = 0;
  int64_t StartPosition = 0;
  int64_t EndPosition = 0;
};

class TPharmServerDynamicResult : public TPharmServerLoginCommunicationPacketResult {
  KEVRIN_COMPONENT_CLASS()
};

class TPharmServerConfirmActionResult : public TPharmServerLoginResult {
  KEVRIN_COMPONENT_CLASS()
};

class TPharmServerSendFileResult : public TPharmServerLoginResult {
  KEVRIN_COMPONENT_CLASS()
 public:
  std::string PacketFileName;
  int64_t StartPosition = 0;
  bool IsTransfered = false;
};

// Registers the 22 message classes (and their base object class) with ClassRegistry, in
// the protocol's order. Safe to call more than once.
void RegisterProtocolClasses();

}  // namespace kevrin
