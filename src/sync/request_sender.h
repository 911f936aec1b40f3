#pragma once

#include <cstdint>
#include <string>

#include "database/data_module.h"
#include "nomenclature/nomenklature_object.h"
#include "sync/sync_environment.h"

namespace kevrin {

// The pending catalogue change requests of NOM_UPDATE_REQUEST and their road to the
// central server. A request leaves the pending state (IS_SEND 'F') only when the central
// server has taken it, or when its stored object cannot be read; every other failure keeps
// it pending for a later pass.

// The log line and the error of a request refused for good.
inline constexpr const char* kRefusedRequestMessage =
    "Отказана заявка! Причина: Променена структура на данните!";

// The width of LAST_ERROR_MESSAGE and DESCRIPTION, in characters.
inline constexpr size_t kRequestTextWidth = 200;

// One exchange carrying a TPharmServerNomActualizationCommand1 with `object` re-encoded
// in its stored form, change kind `kind` (a TNomObjectActualizationType) and `remark`.
// Verdicts: credentials block invalid - sent (ok), not accepted; server error - not sent,
// accepted; not authorised - neither; otherwise both. Never raises.
TExchangeOutcome SendNomRequest(const TNomSyncEnvironment& env, const TNomenklatureObject& object,
                                int32_t kind, const std::string& remark);

// A pending request as the pass read it from NOM_UPDATE_REQUEST: what it sends, and what
// the mark compares the row with (each value as stored, NULL included).
struct TPendingRequest {
  int32_t id = 0;
  TValue nomenclature_id;
  TValue update_action;
  TValue description;
  TValue data;  // NOM_OBJECT_DATA, the object in stored form

  int32_t ObjectType() const;  // NOMENCLATURE_ID - 1
  int32_t ChangeKind() const;  // UPDATE_ACTION - 1
};

// Marks `request` as taken under `action_request_id` and then writes the object's data
// file. The mark is one update under resource lock 16, committed together with the lock's
// release, and it touches the row only while it is still pending with the content that
// was sent; a row rewritten or deleted meanwhile is left as it is, and logged (a pending
// one goes out again with its new content). A database error (of the lock's take too)
// rolls back, is logged and keeps the request pending. A file that cannot be written is
// logged and does not undo the marking. Returns whether the row was marked.
bool MarkRequestSent(const TNomSyncEnvironment& env, TDM& dm, const TPendingRequest& request,
                     int64_t action_request_id, const TNomenklatureObject& object);

// Stores `text` (cut to the column's 200 characters) as the request's LAST_ERROR_MESSAGE
// under resource lock 16, committed with the lock's release; a database error rolls back
// and is logged. Returns whether the text was stored.
bool StoreRequestError(const TNomSyncEnvironment& env, TDM& dm, int32_t id,
                       const std::string& text);

// The object data file of a taken request: NomObjectDataDir + the request number + "." +
// NomDataFileCode(type, kind), e.g. ".../77.PUD".
std::string NomObjectDataFilePath(const TSettingsValues& settings, int64_t action_request_id,
                                  int32_t type, int32_t kind);

// The longest delay of the next tick the central server may set: a day, in milliseconds.
inline constexpr int32_t kMaxNextCheckInterval = 24 * 60 * 60 * 1000;

// One pass: sends the pending requests in order of creation, then asks for the central
// actions until the server has none left (or a stop is asked for). Returns the final
// next-check interval of the server (positive: the delay of the next tick), cut to
// kMaxNextCheckInterval with a log line when it is longer. Raises when
// the pass cannot read the queue, and with kRefusedRequestMessage after refusing a
// request whose stored object cannot be read (the pass ends there; the row is marked sent
// with the refusal and its reason in LAST_ERROR_MESSAGE, and the log line names its ID).
int32_t SendPendingRequests(const TNomSyncEnvironment& env);

}  // namespace kevrin
