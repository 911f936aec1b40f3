#include "sync/central_actions.h"

#include <limits>
#include <memory>
#include <string>

#include "base/text_encoding.h"
#include "nomenclature/article.h"
#include "nomenclature/nom_object_registry.h"
#include "nomenclature/sql_data_pack.h"
#include "protocol/exchange.h"

namespace kevrin {
namespace {

constexpr const char* kCustomerInfoInvalidMessage =
    "Грешка при получаване на данни за достъпа от централния сървър!";
constexpr const char* kNotAuthorizedMessage =
    "Непозната аптека или грешна парола за достъп до централния сървър!";
constexpr const char* kConnectionClosedMessage = "Connection Closed Gracefully.";

// An action number the confirmation's 32-bit field cannot carry: the action would be
// confirmed under another number, so it is neither carried out nor confirmed.
void RequireConfirmableNumber(int64_t action_request_id) {
  if (action_request_id < std::numeric_limits<int32_t>::min() ||
      action_request_id > std::numeric_limits<int32_t>::max()) {
    throw Exception("Номерът на действието " + std::to_string(action_request_id) +
                    " не се побира в потвърждението! Действието не е изпълнено.");
  }
}

// An error message of a reply that is an error here: not empty and no health-insurance note.
bool IsErrorMessage(const std::string& message) {
  return !message.empty() && !TArticle::IsNzokActualizationNote(message);
}

bool IsRegistryType(int32_t type) {
  return type >= 0 && type < static_cast<int32_t>(NomObjectClassNames.size());
}

// An action must name a kind of object this side knows; any other is refused unconfirmed.
void RequireRegistryType(int32_t type) {
  if (!IsRegistryType(type)) {
    throw Exception("Непознат вид номенклатура (" + std::to_string(type) +
                    ")! Действието не е изпълнено.");
  }
}

// The object of a check or data-receiving action, on `dm`: filled from the action's data
// for an insert or update, with its CheckReason set to the action's reason.
std::unique_ptr<TNomenklatureObject> ActionObject(const TPharmServerNomActualizationResult& result,
                                                  TDM& dm) {
  RequireRegistryType(result.NomObjectType);
  std::unique_ptr<TNomenklatureObject> object = NomObjectClassOf(result.NomObjectType, &dm);
  if (result.NomCheckReason == ncrInsert || result.NomCheckReason == ncrUpdate) {
    TMemoryStream data(result.Data.Bytes());
    LoadFromStream(*object, data);
  }
  object->SetCheckReason(result.NomCheckReason);
  return object;
}

// Why a check asking CanDelete was refused: what still refers to record `key` of `type`.
std::string ReferenceRefusal(int32_t type, int32_t key) {
  const std::string id = std::to_string(key);
  switch (type) {
    case notArticle:
      return "Стока " + id + " се използва в партиди или в заявки за доставка.";
    case notArticleGroup:
      return "Група стоки " + id + " се използва от стоки.";
    case notSupplier:
      return "Доставчик " + id + " се използва в доставки, заявки за доставка или инвентаризация.";
    case notProducer:
      return "Производител " + id + " се използва от стоки.";
    case notMeasureName:
      return "Мерна единица " + id + " се използва в мерки на стоки.";
    default:
      return "Запис " + id + " (вид номенклатура " + std::to_string(type) + ") се използва.";
  }
}

}  // namespace

bool LockUnlockNom(const TNomSyncEnvironment& env, int32_t type, int32_t key, bool lock) {
  if (type != notArticle) return true;
  try {
    std::unique_ptr<TDM> dm = env.OpenDataModule();
    // A lock is a row of its own: for an article this pharmacy does not have it would only
    // stand as if it were valid.
    if (lock && !dm->QueryHasRows("SELECT ID FROM ARTICLE WHERE ID = " + std::to_string(key))) {
      env.Log("Заключване на несъществуваща стока (" + std::to_string(key) +
              ")! Действието не е изпълнено.");
      return false;
    }
    TArticle::UpdateLockInfo(*dm, key, "", lock);
    // Committed here, not by the module's release, which would swallow a failed commit: the
    // answer must say whether the lock state is stored.
    dm->Commit();
    return true;
  } catch (const std::exception& e) {
    env.DebugLog(std::string("LockUnlock Exception: ") + e.what());
    env.Log(std::string(lock ? "Заключването" : "Отключването") + " на стока " +
            std::to_string(key) + " не е записано: " + e.what());
    return false;
  }
}

bool CheckNomObject(int32_t type, TNomCheckReason reason, TNomenklatureObject& object, int32_t key,
                    std::string& refusal) {
  refusal.clear();
  if (reason == ncrUpdate) {
    auto* article = type == notArticle ? dynamic_cast<TArticle*>(&object) : nullptr;
    if (article == nullptr || !article->MeasuresModified()) return true;
    std::string message;
    if (article->CheckNewMeasuresConsistency(message)) return true;
    refusal = "Мерките на стока " + std::to_string(article->ID()) + " не могат да бъдат приети: " +
              (message.empty() ? "проверката им е отрицателна." : message);
    return false;
  }
  if (object.CanDelete(key)) return true;
  refusal = ReferenceRefusal(type, key);
  return false;
}

bool ReceiveNomData(const TNomSyncEnvironment& env, TDM& dm, int32_t type,
                    const std::string& error_message, int32_t action_request_id,
                    TNomenklatureObject& object, int32_t key, TNomCheckReason reason,
                    std::string& response_text) {
  response_text.clear();
  if (reason == ncrNone) {
    env.Log("Получени данни без вид на промяната (ncrNone)! Нищо не е записано.");
    return false;
  }
  object.SetCheckReason(reason);
  auto* article = type == notArticle ? dynamic_cast<TArticle*>(&object) : nullptr;
  bool done = false;
  if (reason == ncrDelete) {
    if (article != nullptr) article->SetActionRequestID(action_request_id);
    done = object.Delete(dm, key);
  } else {
    if (article != nullptr) {
      article->SetActionRequestID(action_request_id);
      article->SetCentralNote(error_message);
    }
    done = object.Save();
    if (const auto* pack = dynamic_cast<const TSQLDataPack*>(&object)) {
      response_text = pack->ResponseData();
    }
  }
  if (!done) {
    const bool deleting = reason == ncrDelete;
    env.Log(object.LastError().empty()
                ? "Запис " + std::to_string(deleting ? key : object.ID()) + " (вид номенклатура " +
                      std::to_string(type) + ") не е " + (deleting ? "изтрит." : "записан.")
                : object.LastError());
    // Nothing of an action that is not confirmed stays: the steps a failed save or delete
    // had done (a barcode taken from another article) are undone, not committed with the
    // action's module when it is released.
    dm.RollbackRetainingQuietly();
    throw Exception(kNomEditFailedMessage);
  }
  dm.CommitRetaining();
  return true;
}

// CheckResult of the actions that compute no check (the confirmation's own default is
// true): csaLock and csaUnlock answer whether the lock state was set (true for kinds of
// object that have no lock, where nothing is to be done); csaUnknown and
// csaNomRequestResponse answer true, the receipt of the action.
TActionOutcome PerformCentralAction(const TNomSyncEnvironment& env,
                                    const TPharmServerNomActualizationResult& result,
                                    int32_t action_request_id) {
  TActionOutcome out;
  std::unique_ptr<TDM> dm = env.OpenDataModule();
  const int32_t type = result.NomObjectType;
  const int32_t key = result.NomKey;
  const int32_t reason = result.NomCheckReason;
  switch (result.CentralSyncAction) {
    case csaLock:
    case csaUnlock: {
      const bool lock = result.CentralSyncAction == csaLock;
      env.DebugLog(lock ? "csaLock" : "csaUnlock");
      RequireRegistryType(type);
      env.DebugLog(std::string(lock ? "lock" : "unlock") + " nom_type: " + std::to_string(type) +
                   ", nom_key: " + std::to_string(key));
      out.check_result = LockUnlockNom(env, type, key, lock);
      break;
    }
    case csaCheck: {
      env.DebugLog("csaCheck");
      std::unique_ptr<TNomenklatureObject> object = ActionObject(result, *dm);
      env.DebugLog("check: nomcheckreason: " + std::to_string(reason) +
                   " nomkey: " + std::to_string(key));
      // A check that could not be computed (a row held elsewhere, a lost connection, any
      // error of the database) raises: it is not confirmed, and the server asks again.
      std::string refusal;
      out.check_result = CheckNomObject(type, result.NomCheckReason, *object, key, refusal);
      if (!out.check_result) env.Log(refusal);
      env.DebugLog(std::string("check result: ") + (out.check_result ? "T" : "F"));
      break;
    }
    case csaDataReceiving: {
      env.DebugLog("csaDataReceiving");
      std::unique_ptr<TNomenklatureObject> object = ActionObject(result, *dm);
      env.DebugLog("data receiving: ncr=" + std::to_string(reason));
      out.check_result = ReceiveNomData(env, *dm, type, result.ErrorMessage, action_request_id,
                                        *object, key, result.NomCheckReason, out.response_text);
      if (out.check_result) LockUnlockNom(env, type, key, false);
      break;
    }
    case csaUnknown:
    case csaNomRequestResponse:
    case csaNoData:
      break;
  }
  return out;
}

namespace {

// Tells the central server how the action of `result` (its request `action_request_id`) went;
// returns the server's reply.
std::unique_ptr<TComponent> SendConfirmation(const TNomSyncEnvironment& env, TTcpClient& connection,
                                             const TOrderCustomer& customer,
                                             const TPharmServerNomActualizationResult& result,
                                             int32_t action_request_id,
                                             const TActionOutcome& action, TMemoryStream& buffer) {
  TPharmServerConfirmActionCommand confirm;
  confirm.AssignCustomer(customer);
  confirm.ActionRequestID = action_request_id;
  confirm.NomCheckReason = result.NomCheckReason;
  confirm.CheckResult = action.check_result;
  confirm.CentralSyncAction = result.CentralSyncAction;
  confirm.ResponseText = action.response_text;
  return SendCommand(connection, confirm, TPharmServerConfirmActionResult::StaticClass(), buffer,
                     [&env] { env.Log("After Confirm..."); });
}

}  // namespace

TExchangeOutcome RefreshCentralActions(const TNomSyncEnvironment& env) {
  TExchangeOutcome out;
  std::unique_ptr<TTcpClient> connection;
  try {
    connection = env.ConnectCommandPort();
  } catch (const EConnectError& e) {
    out.error = e.what();
    return out;
  }
  try {
    TOrderCustomer customer;
    FillCustomerFromSettings(customer, env.settings);
    TMemoryStream buffer;
    TPharmServerRefreshDataCommand1 refresh;
    refresh.AssignCustomer(customer);
    std::unique_ptr<TPharmServerNomActualizationResult> result =
        SendCommand<TPharmServerNomActualizationResult>(*connection, refresh, buffer);

    if (!result->IsCustomerInfoValid()) {
      out.error = kCustomerInfoInvalidMessage;
      env.Log(out.error);
      out.accepted = false;  // the action is carried out all the same
    } else if (IsErrorMessage(result->ErrorMessage)) {
      out.error = CutServerText(result->ErrorMessage);
      env.Log(out.error);
      return out;
    } else if (!result->IsCustomerAuthorized()) {
      out.error = kNotAuthorizedMessage;
      env.Log(out.error);
      out.accepted = false;
      return out;
    } else {
      out.accepted = true;
    }
    if (result->CentralSyncAction == csaNoData) {
      out.ok = true;
      return out;
    }

    RequireConfirmableNumber(result->ActionRequestID);
    const auto action_request_id = static_cast<int32_t>(result->ActionRequestID);
    const TActionOutcome action = PerformCentralAction(env, *result, action_request_id);

    std::unique_ptr<TComponent> reply =
        SendConfirmation(env, *connection, customer, *result, action_request_id, action, buffer);
    const auto& confirmed = dynamic_cast<const TPharmServerLoginResult&>(*reply);

    if (!confirmed.IsCustomerInfoValid()) {
      out.error = kCustomerInfoInvalidMessage;
      out.accepted = false;
    } else if (IsErrorMessage(confirmed.ErrorMessage)) {
      out.error = CutServerText(confirmed.ErrorMessage);
      return out;
    } else if (!confirmed.IsCustomerAuthorized()) {
      out.error = kNotAuthorizedMessage;
      out.accepted = false;
      return out;
    } else {
      out.accepted = true;
    }
    out.next_check_interval = confirmed.NextDataResponseCheckInterval;
    out.ok = true;
  } catch (const std::exception& e) {
    // The message may quote the server's bytes.
    const std::string message = CutServerText(e.what());
    if (SameTextAscii(message, kConnectionClosedMessage)) env.Log(kCheckServicesVersionMessage);
    out.error = out.error.empty() ? "Грешка: " + message : message;
    env.Log(out.error);
    out.ok = false;
    out.next_check_interval = 0;
  }
  return out;
}

}  // namespace kevrin
