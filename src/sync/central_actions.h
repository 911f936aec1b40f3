#pragma once

#include <cstdint>
#include <string>

#include "database/data_module.h"
#include "nomenclature/nomenklature_object.h"
#include "protocol/message_catalogue.h"
#include "sync/sync_environment.h"

namespace kevrin {

// The central server's actions: asked for with a TPharmServerRefreshDataCommand1, carried
// out on the pharmacy database, confirmed with a TPharmServerConfirmActionCommand on the
// same connection.

inline constexpr const char* kCheckServicesVersionMessage =
    "Проверете версията на централните услуги!";
inline constexpr const char* kNomEditFailedMessage = "Грешка при редактиране на номенклатурата!";

// One ask - act - confirm round. No confirmation is sent for csaNoData or for an action
// whose processing raised. Never raises.
TExchangeOutcome RefreshCentralActions(const TNomSyncEnvironment& env);

// What PerformCentralAction brings back for the confirmation.
struct TActionOutcome {
  bool check_result = true;
  std::string response_text;
};

// Carries out the action of `result` (number `action_request_id`) on a data module of its
// own. Raises when the action cannot be carried out: then it must not be confirmed.
TActionOutcome PerformCentralAction(const TNomSyncEnvironment& env,
                                    const TPharmServerNomActualizationResult& result,
                                    int32_t action_request_id);

// Sets (lock) or clears the central lock of an article and commits it; other types have
// nothing to lock and succeed. A failure (a failed commit included) is written to the log
// with its reason (and to the debug log) and answers false.
bool LockUnlockNom(const TNomSyncEnvironment& env, int32_t type, int32_t key, bool lock);

// Whether the change `reason` of `object` (key `key`) would pass the local rules: an
// update passes unless an article's new measures are inconsistent; any other reason asks
// CanDelete(key). A refusal comes with its reason in `refusal` (one line for the log). An
// answer that cannot be computed raises: a database error of CanDelete, a transient one
// of the measures' dry run (see TArticle::CheckNewMeasuresConsistency).
bool CheckNomObject(int32_t type, TNomCheckReason reason, TNomenklatureObject& object, int32_t key,
                    std::string& refusal);

// Applies received data: deletes the record `key` for ncrDelete, saves the object for
// ncrInsert and ncrUpdate, commits `dm` on success. ncrNone does nothing and answers false.
// A failed save or delete is logged with the object's LastError (a line naming the record
// when that is empty) and raises kNomEditFailedMessage. `response_text` gets an SQL data pack's
// ResponseData.
bool ReceiveNomData(const TNomSyncEnvironment& env, TDM& dm, int32_t type,
                    const std::string& error_message, int32_t action_request_id,
                    TNomenklatureObject& object, int32_t key, TNomCheckReason reason,
                    std::string& response_text);

}  // namespace kevrin
