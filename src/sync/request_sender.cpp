#include "sync/request_sender.h"

#include <memory>
#include <string>

#include "base/string_helpers.h"
#include "base/text_encoding.h"
#include "nomenclature/nom_object_registry.h"
#include "protocol/exchange.h"
#include "sync/central_actions.h"

namespace kevrin {
namespace {

// The resource lock that serialises the updates of NOM_UPDATE_REQUEST between processes.
constexpr int32_t kRequestQueueLock = 16;

constexpr const char* kPendingRequestsSql =
    "SELECT * FROM NOM_UPDATE_REQUEST WHERE IS_SEND = 'F' ORDER BY DATE_CREATED";
// Marks only the content that went out: a request the pharmacy application rewrote or
// deleted while it was being sent is not touched (no row affected).
constexpr const char* kMarkSentSql =
    "UPDATE NOM_UPDATE_REQUEST SET ACTION_REQUEST_ID = :ACTION_REQUEST_ID, IS_SEND = :IS_SEND, "
    "LAST_ERROR_MESSAGE = NULL WHERE ID = :ID AND IS_SEND = 'F' "
    "AND NOMENCLATURE_ID = :NOMENCLATURE_ID AND UPDATE_ACTION = :UPDATE_ACTION "
    "AND DESCRIPTION IS NOT DISTINCT FROM :DESCRIPTION AND NOM_OBJECT_DATA = :NOM_OBJECT_DATA;";
constexpr const char* kStoreErrorSql =
    "UPDATE NOM_UPDATE_REQUEST SET LAST_ERROR_MESSAGE = :LAST_ERROR_MESSAGE WHERE ID = :ID;";
constexpr const char* kRefuseSql =
    "UPDATE NOM_UPDATE_REQUEST SET IS_SEND = 'T', LAST_ERROR_MESSAGE = :LAST_ERROR_MESSAGE "
    "WHERE ID = :ID";

// A queued kind of object the pharmacy application writes: article .. measure name.
bool IsQueuedType(int32_t type) {
  return type >= notArticle && type <= notMeasureName;
}

bool IsChangeKind(int32_t kind) {
  return kind >= noatInsert && kind <= noatDelete;
}

// Refuses request `id` for good, `reason` saying why: logged with its ID, marked sent with
// the refusal text as its LAST_ERROR_MESSAGE, committed; then raises.
[[noreturn]] void RefuseRequest(const TNomSyncEnvironment& env, TDM& dm, int32_t id,
                                const std::string& reason) {
  const std::string text = std::string(kRefusedRequestMessage) + " (" + reason + ")";
  env.Log(std::string(kRefusedRequestMessage) + " (NOM_UPDATE_REQUEST.ID = " + std::to_string(id) +
          ": " + reason + ")");
  try {
    std::unique_ptr<TQuery> query = dm.CreateQuery(kRefuseSql);
    query->ParamByName("LAST_ERROR_MESSAGE").SetString(CutToWidth(text, kRequestTextWidth));
    query->ParamByName("ID").SetInteger(id);
    query->ExecSQL();
    dm.CommitRetaining();
  } catch (...) {
    dm.RollbackRetainingQuietly();
    throw;
  }
  throw Exception(kRefusedRequestMessage);
}

// Runs `update` (statements on `dm`) under resource lock 16 and commits it with the
// lock's release; an error of the update or of the commit rolls back and is raised. A lock
// still held then (its commit failed) is released on its own when the guard ends; an error
// of that release is not the update's and is swallowed.
template <typename Update>
void UpdateQueue(TDM& dm, Update update) {
  TResourceLock lock = dm.AcquireResourceLock(kRequestQueueLock);
  try {
    update();
    lock.CommitAndRelease();
  } catch (...) {
    dm.RollbackRetainingQuietly();
    throw;
  }
}

std::string RequestName(int32_t id) {
  return "NOM_UPDATE_REQUEST.ID = " + std::to_string(id);
}

}  // namespace

std::string NomObjectDataFilePath(const TSettingsValues& settings, int64_t action_request_id,
                                  int32_t type, int32_t kind) {
  return IncludeTrailingPathDelimiter(settings.NomObjectDataDir) +
         std::to_string(action_request_id) + "." + NomDataFileCode(type, kind);
}

TExchangeOutcome SendNomRequest(const TNomSyncEnvironment& env, const TNomenklatureObject& object,
                                int32_t kind, const std::string& remark) {
  TExchangeOutcome out;
  std::unique_ptr<TTcpClient> connection;
  try {
    try {
      connection = env.ConnectCommandPort();
    } catch (const EConnectError& e) {
      out.error = e.what();
      return out;
    }
    TOrderCustomer customer;
    FillCustomerFromSettings(customer, env.settings);
    TPharmServerNomActualizationCommand1 command;
    command.AssignCustomer(customer);
    SaveToStream(object, command.Data);
    command.PacketSize = static_cast<int64_t>(command.Data.Size());
    command.NomObjectType = NomObjectTypeOf(object);
    command.NomObjectActualizationType = static_cast<TNomObjectActualizationType>(kind);
    command.Remark = remark;

    std::unique_ptr<TPharmServerNomActualizationResult> result =
        SendCommand<TPharmServerNomActualizationResult>(*connection, command);
    const TReplyJudgement judgement = JudgeReply(*result);
    switch (judgement.verdict) {
      case ReplyVerdict::CustomerInfoInvalid:
        env.Log("Грешка: " + judgement.message);
        out.error = judgement.message;
        out.ok = true;
        out.accepted = false;
        break;
      case ReplyVerdict::ServerError:
        env.Log("Грешка: " + judgement.message);
        out.error = judgement.message;
        out.ok = false;
        out.accepted = true;
        break;
      case ReplyVerdict::NotAuthorized:
        out.error = judgement.message;
        env.Log("Грешка: " + judgement.message);
        out.ok = false;
        out.accepted = false;
        break;
      case ReplyVerdict::Accepted:
        out.ok = true;
        out.accepted = true;
        break;
    }
    if (judgement.verdict == ReplyVerdict::CustomerInfoInvalid ||
        judgement.verdict == ReplyVerdict::Accepted) {
      out.action_request_id = result->ActionRequestID;
      out.next_check_interval = result->NextDataResponseCheckInterval;
      out.request_proceeded = result->RequestProceeded;
    }
  } catch (const std::exception& e) {
    out.ok = false;
    // The message may quote the server's bytes.
    if (out.error.empty()) out.error = "Грешка: " + CutServerText(e.what());
  }
  return out;
}

bool MarkRequestSent(const TNomSyncEnvironment& env, TDM& dm, const TPendingRequest& request,
                     int64_t action_request_id, const TNomenklatureObject& object) {
  int64_t marked = 0;
  try {
    UpdateQueue(dm, [&] {
      std::unique_ptr<TQuery> query = dm.CreateQuery(kMarkSentSql);
      query->ParamByName("ACTION_REQUEST_ID").SetInt64(action_request_id);
      query->ParamByName("IS_SEND").SetString("T");
      query->ParamByName("ID").SetInteger(request.id);
      query->ParamByName("NOMENCLATURE_ID").Set(request.nomenclature_id);
      query->ParamByName("UPDATE_ACTION").Set(request.update_action);
      query->ParamByName("DESCRIPTION").Set(request.description);
      query->ParamByName("NOM_OBJECT_DATA").Set(request.data);
      query->ExecSQL();
      marked = query->RowsAffected();
    });
  } catch (const std::exception& e) {
    // The request stays pending and goes out again on a later pass.
    env.Log("Заявката (" + RequestName(request.id) + ") е приета от централния сървър под номер " +
            std::to_string(action_request_id) + ", но не е отбелязана като изпратена: " + e.what());
    return false;
  }
  if (marked == 0) {
    env.Log("Заявката (" + RequestName(request.id) +
            ") е променена или изтрита, докато се изпращаше: не е отбелязана като изпратена под "
            "номер " +
            std::to_string(action_request_id) +
            "; ако още чака, ще бъде изпратена отново с новото си съдържание.");
    return false;
  }
  try {
    SaveToFile(object, NomObjectDataFilePath(env.settings, action_request_id, request.ObjectType(),
                                             request.ChangeKind()));
  } catch (const std::exception& e) {
    env.Log("Failed to save Nom Object Data for ActionRequestID = " +
            std::to_string(action_request_id) + "\r\nГрешка: " + e.what());
  }
  return true;
}

bool StoreRequestError(const TNomSyncEnvironment& env, TDM& dm, int32_t id,
                       const std::string& text) {
  try {
    UpdateQueue(dm, [&] {
      std::unique_ptr<TQuery> query = dm.CreateQuery(kStoreErrorSql);
      // A longer text would not fit the column and the update would be lost.
      query->ParamByName("LAST_ERROR_MESSAGE").SetString(CutToWidth(text, kRequestTextWidth));
      query->ParamByName("ID").SetInteger(id);
      query->ExecSQL();
    });
    return true;
  } catch (const std::exception& e) {
    env.Log("Грешката на заявката (" + RequestName(id) + ") не е записана: " + e.what());
    return false;
  }
}

namespace {

// Asks for central actions while the server answers -1 and no stop is asked for; returns
// the last interval (0 after a stop).
int32_t RefreshWhileAskedAgain(const TNomSyncEnvironment& env, int32_t interval) {
  while (interval == -1) {
    if (env.StopRequested()) return 0;
    const TExchangeOutcome refresh = RefreshCentralActions(env);
    env.ExchangeEnded(
        refresh.ok && refresh.accepted
            ? TResult::Done()
            : TResult::Failed(refresh.error.empty() ? "refresh failed" : refresh.error));
    interval = refresh.next_check_interval;
  }
  return interval;
}

}  // namespace

int32_t TPendingRequest::ObjectType() const {
  return NomObjectTypeOfNomenclatureId(nomenclature_id.AsInteger());
}

int32_t TPendingRequest::ChangeKind() const {
  return update_action.AsInteger() - 1;
}

namespace {

TPendingRequest PendingRequestAt(const TQuery& query) {
  TPendingRequest request;
  request.id = query.FieldByName("ID").AsInteger();
  request.nomenclature_id = query.FieldByName("NOMENCLATURE_ID").Value();
  request.update_action = query.FieldByName("UPDATE_ACTION").Value();
  request.description = query.FieldByName("DESCRIPTION").Value();
  request.data = query.FieldByName("NOM_OBJECT_DATA").Value();
  return request;
}

// The number of requests still pending, for the service's status; a failure of this
// closing query is not the pass's (the figure stays as it was).
void ReportPending(const TNomSyncEnvironment& env, TDM& dm) {
  if (!env.pass_ended) return;
  try {
    env.pass_ended(dm.QueryValues("SELECT COUNT(*) FROM NOM_UPDATE_REQUEST WHERE IS_SEND = 'F'")[0]
                       .AsInteger());
  } catch (const std::exception& e) {
    env.DebugLog(std::string("Броят на чакащите заявки не е прочетен: ") + e.what());
  }
}

}  // namespace

int32_t SendPendingRequests(const TNomSyncEnvironment& env) {
  std::unique_ptr<TDM> dm = env.OpenDataModule();
  std::unique_ptr<TQuery> query = dm->OpenQuery(kPendingRequestsSql);
  for (; !query->Eof() && !env.StopRequested(); query->Next()) {
    const TPendingRequest request = PendingRequestAt(*query);
    const int32_t type = request.ObjectType();
    const int32_t kind = request.ChangeKind();

    // A kind of object or of change that no pass can ever send would hold up the queue
    // for good: such a request is refused like one whose object no longer decodes.
    if (!IsQueuedType(type)) {
      RefuseRequest(env, *dm, request.id, "непознат вид номенклатура " + std::to_string(type + 1));
    }
    if (!IsChangeKind(kind)) {
      RefuseRequest(env, *dm, request.id, "непознат вид промяна " + std::to_string(kind + 1));
    }
    std::unique_ptr<TNomenklatureObject> object = NomObjectClassOf(type, dm.get());
    try {
      TMemoryStream data(request.data.AsBytes());
      LoadFromStream(*object, data);
    } catch (const std::exception& e) {
      RefuseRequest(env, *dm, request.id, e.what());
    }

    const TExchangeOutcome outcome =
        SendNomRequest(env, *object, kind, request.description.AsString());
    const bool done = outcome.ok && outcome.accepted;
    env.ExchangeEnded(done ? TResult::Done() : TResult::Failed(outcome.error));
    if (!done) {
      StoreRequestError(env, *dm, request.id, outcome.error);
      env.Log("Error Cmd Send: " + outcome.error);
      break;
    }
    if (outcome.action_request_id >= 0) {
      MarkRequestSent(env, *dm, request, outcome.action_request_id, *object);
    }
    RefreshWhileAskedAgain(env, outcome.next_check_interval);
  }
  int32_t interval = env.StopRequested() ? 0 : RefreshWhileAskedAgain(env, -1);
  if (interval > kMaxNextCheckInterval) {
    env.Log("Интервалът до следващата проверка от централния сървър (" + std::to_string(interval) +
            " ms) е намален до " + std::to_string(kMaxNextCheckInterval) + " ms.");
    interval = kMaxNextCheckInterval;
  }
  query->Close();
  ReportPending(env, *dm);
  return interval;
}

}  // namespace kevrin
