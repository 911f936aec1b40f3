// The article's measures: the check of a changed list, the measure save with its
// recalculation of stored quantities, and the repair of default measures.

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/errors.h"
#include "database/transient_error.h"
#include "nomenclature/article.h"
#include "runtime/log.h"

namespace kevrin {

namespace {

// Brings an article's MEASURE rows in line with its list in memory, and has the database convert
// stored quantities when the atomic factor changes. The check tests the rules and the factor
// ratio, then runs the real update save and rolls it back, so the database itself can refuse. An
// update writes the stored rows first, inserts the rest of the list, then recalculates. The steps
// share measure_list_, the MeasureQuery() rows and HasDeliveries_: the rows must be fetched before
// a statement changes MEASURE, and HasDeliveries_ must be set before the recalculation.
constexpr const char* kSender = "TArticle";

constexpr const char* kMeasureDeleteFailed =
    "Грешка при изтриване на мярка от базата данни! Имате направени доставки/продажби от тази "
    "стока в мерната единица.";
constexpr const char* kRecalculationFailed =
    "Програмна грешка при преизчисление на количествата за тази стока в доставки, корекционни "
    "фактури, инвентаризационни протоколи, директни продажби или рецепти!";

// The result is cut at 255 bytes, and a Cyrillic letter takes two of them in UTF-8, so a long
// message or statement does not fit here. Numbers the pattern does not use are ignored.
std::string Format(const char* pattern, long long a, long long b, long long c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

// An article ID as the unsigned decimal the stored-atomic queries are written with.
std::string Unsigned(int32_t id) {
  // An ID of -1 comes out as 4294967295.
  return std::to_string(static_cast<uint32_t>(id));
}

// The FACTOR of the first list row marked atomic; 0 when none is.
int32_t ListAtomicFactor(TMeasureList& list) {
  // Locate leaves the list standing on the found row, so a call from inside a loop over the same
  // list would disturb that loop.
  if (!list.Locate(TMeasureField::IS_ATOMIC, "T")) return 0;
  return list.Current().FACTOR.value_or(0);
}

}  // namespace

// Returns 0 when the query has no row, and each caller decides what that means: the consistency
// check takes it as 1, CanRecalculateDeliveries refuses.
int32_t TArticle::StoredAtomicFactor(TDM& dm, const std::string& sql) {
  std::unique_ptr<TQuery> q = dm.OpenQuery(sql);
  return q->Eof() ? 0 : q->Field(0).AsInteger();
}

// Goes from the cheapest test to the dearest: the rules on the list, the ratio of the factors, the
// database's answer on the quantities, and last a trial save. The first failure fills the message
// and ends the check.
bool TArticle::CheckNewMeasuresConsistency(std::string& message) {
  message.clear();
  WriteLog(kSender, "CheckingNewMeasuresConsistency ArticleID = " + std::to_string(ID()));
  int32_t new_factor = 0;
  if (std::optional<std::string> failed = CheckMeasureRules(measure_list_, new_factor)) {
    message = *failed;
    return false;
  }
  TDM& dm = DM();
  const bool is_new = ID() == -1;
  int32_t old_factor = 1;
  if (!is_new) {
    old_factor = StoredAtomicFactor(dm, "SELECT FACTOR FROM MEASURE WHERE (ARTICLE_ID = " +
                                            std::to_string(ID()) + ") AND (IS_ATOMIC = 'T')");
    // Without a stored atomic row the old factor counts as 1, which divides every new factor and
    // keeps zero out of the remainder below.
    if (old_factor == 0) old_factor = 1;
  }
  const std::vector<TValue> count = dm.QueryValues(
      "SELECT COUNT(*) DICOUNT FROM DELIVERY_ITEM DI, PARCEL P WHERE DI.PARCEL_ID=P.ID AND "
      "P.ARTICLE_ID = " +
      std::to_string(ID()));
  const bool has_deliveries = count.at(0).AsInt64() > 0;
  // The larger factor must be a multiple of the smaller, in either direction: 10 to 20 and 20 to
  // 10 pass, while 10 to 15 leaves 5 and is refused. Without deliveries there is nothing to
  // convert, so any change passes here.
  if (!is_new && has_deliveries && new_factor != old_factor &&
      std::max(new_factor, old_factor) % std::min(new_factor, old_factor) != 0) {
    message = Format(
        "Новото количество в опаковка (%llu) на атомарната мярка не се дели целочислено на "
        "старото (%llu)!",
        static_cast<unsigned long long>(static_cast<uint32_t>(new_factor)),
        static_cast<unsigned long long>(static_cast<uint32_t>(old_factor)));
    return false;
  }
  if (!CanRecalculateDeliveries(false)) {
    message = "CanRecalculateDeliveries Returns False";
    WriteLog(kSender, message);
    return false;
  }
  const bool result = TrySaveMeasures(message);
  WriteLog(kSender, "CheckNewMeasuresConsistency ArticleID = " + std::to_string(ID()) +
                        " RESULT = " + (result ? "T" : "F"));
  return result;
}

// Besides answering, it sets HasDeliveries_, which RecalculateDeliveries relies on. An unmodified
// list returns before that and leaves the flag as it was.
bool TArticle::CanRecalculateDeliveries(bool /*from_save*/) {
  if (!MeasuresModified_) return true;
  TDM& dm = DM();
  const std::vector<TValue> count = dm.QueryValues(
      "SELECT COUNT(*) DELCOUNT FROM DELIVERY_ITEM, PARCEL WHERE "
      "DELIVERY_ITEM.PARCEL_ID=PARCEL.ID AND PARCEL.ARTICLE_ID=" +
      std::to_string(ID()));
  const int64_t deliveries = count.at(0).AsInt64();
  HasDeliveries_ = deliveries > 0;
  if (deliveries == 0) return true;
  const int32_t old_factor = StoredAtomicFactor(
      dm, "SELECT FACTOR FROM MEASURE WHERE ARTICLE_ID=" + Unsigned(ID()) + " AND IS_ATOMIC='T'");
  const int32_t new_factor = ListAtomicFactor(measure_list_);
  // Without an atomic factor on either side no ratio can be formed: the quantities cannot
  // be recalculated.
  if (old_factor <= 0 || new_factor <= 0) return false;
  if (new_factor == old_factor) return true;
  int32_t expand = 1;
  int32_t shrink = 1;
  // From 10 to 20 expand is 2 and shrink 1; from 20 to 10 expand is 1 and shrink 2. At most one of
  // them differs from 1.
  if (old_factor < new_factor && new_factor % old_factor == 0) {
    expand = new_factor / old_factor;
  } else if (new_factor < old_factor && old_factor % new_factor == 0) {
    shrink = old_factor / new_factor;
  } else {
    return false;
  }
  // Names and values pair up by position, with empty values holding the places of the outputs;
  // index 3 of the result is RES.
  const std::vector<TValue> result =
      dm.ExecProcedure("SP_CAN_RECALC_DEL_SALES",
                       {"AARTICLE_ID", "AQNT_EXPAND_RATIO", "AQNT_SHRINK_RATIO", "RES", "DI_ID",
                        "DI_QNT", "DI_QNT_LEFT", "SI_ID", "SI_QNT", "PI_QNT", "ICI_ID", "ICI_QNT"},
                       {ID(), expand, shrink, TValue(), TValue(), TValue(), TValue(), TValue(),
                        TValue(), TValue(), TValue(), TValue()});
  return CharToBool(result.at(3).AsString());
}

// A trial run of SaveMeasures: the outcome is rolled back even on success. Only the database is
// restored, so changes NormalizeAtomicMeasure made to the list remain. An article about to be
// inserted is not tried.
bool TArticle::TrySaveMeasures(std::string& failure) {
  failure.clear();
  if (CheckReason() == ncrInsert) return true;
  TDM& dm = DM();
  // The update path is forced for the trial, and the caller's mode has to be put back on every way
  // out.
  const bool update_mode = UpdateMode_;
  UpdateMode_ = true;
  try {
    SaveMeasures();
  } catch (const std::exception& e) {
    UpdateMode_ = update_mode;
    WriteLog(kSender, e.what());
    if (IsTransientDatabaseError(e)) {
      // No answer about the list: the caller hears the error itself. The rollback may fail
      // as well (the connection is gone); the first error is the one to tell.
      dm.RollbackRetainingQuietly();
      throw;
    }
    failure = e.what();
    dm.RollbackRetaining();
    return false;
  }
  UpdateMode_ = update_mode;
  dm.RollbackRetaining();
  return true;
}

void TArticle::SaveMeasures() {
  WriteLog(kSender, "before Saving Measures...");
  if (!MeasuresModified_) return;
  WriteLog(kSender, "Saving Measures... after MeasuresModifiedCheck");
  TDM& dm = DM();
  TQuery& stored = MeasureQuery();
  stored.ParamByName("ARTICLE_ID").SetInteger(ID());
  stored.Open();
  // All rows are fetched before the first write, because RecalculateDeliveries later reads the old
  // atomic factor from them, when the table already holds the new one.
  stored.FetchAll();
  TQueryCloser closer(stored);
  MeasureNamesOnlyChanged_ = false;
  if (UpdateMode_) {
    SaveMeasuresUpdate(dm);
  } else {
    SaveMeasuresInsert(dm);
  }
  WriteLog(kSender, "after Saving Measures...");
}

// Makes the row with the largest factor the atomic one. With factors 1, 10 and 20 and the mark on
// 10, the mark moves to 20 and the AtomicMeasure fields follow. They stay untouched when that row
// was marked already. A missing factor counts as 0, and when no row has a factor of at least 1,
// none ends up marked.
void TArticle::NormalizeAtomicMeasure() {
  int32_t largest = 1;
  for (measure_list_.First(); !measure_list_.Eof(); measure_list_.Next()) {
    largest = std::max(largest, measure_list_.Current().FACTOR.value_or(0));
  }
  for (measure_list_.First(); !measure_list_.Eof(); measure_list_.Next()) {
    TMeasureRow& row = measure_list_.EditCurrent();
    if (row.IS_ATOMIC == "T" && row.FACTOR != largest) row.IS_ATOMIC = "F";
  }
  if (measure_list_.Locate(TMeasureField::FACTOR, largest)) {
    TMeasureRow& row = measure_list_.EditCurrent();
    if (row.IS_ATOMIC != "T") {
      row.IS_ATOMIC = "T";
      AtomicMeasureID_ = row.ID;
      AtomicMeasureFactor_ = row.FACTOR.value_or(0);
      AtomicMeasureName_ = row.MeasureName;
    }
  }
}

void TArticle::SaveMeasuresUpdate(TDM& dm) {
  NormalizeAtomicMeasure();
  WriteLog(kSender, "Saving Measures... Update and delete measures");
  std::set<int32_t> saved;
  TQuery& stored = MeasureQuery();
  for (stored.First(); !stored.Eof(); stored.Next()) {
    const int32_t stored_id = stored.FieldByName("ID").AsInteger();
    const int32_t stored_factor = stored.FieldByName("FACTOR").AsInteger();
    const int32_t stored_name = stored.FieldByName("MEASURE_NAME_ID").AsInteger();
    // The factor is tried first, then the name, then the ID, and the first hit leaves the list on
    // the row read below. A list row with a new ID but the same factor thus updates the stored
    // row, which keeps its own ID, instead of replacing it.
    const bool found = measure_list_.Locate(TMeasureField::FACTOR, stored_factor) ||
                       measure_list_.Locate(TMeasureField::MEASURE_NAME_ID, stored_name) ||
                       measure_list_.Locate(TMeasureField::ID, stored_id);
    try {
      if (found) {
        const TMeasureRow& row = measure_list_.Current();
        std::unique_ptr<TQuery> q = dm.CreateQuery(
            "UPDATE MEASURE SET MEASURE_NAME_ID=:MEASURE_NAME_ID, FACTOR=:FACTOR, "
            "IS_ATOMIC=:IS_ATOMIC WHERE ID=:ID");
        q->ParamByName("MEASURE_NAME_ID").SetInteger(row.MEASURE_NAME_ID);
        if (row.FACTOR) {
          q->ParamByName("FACTOR").SetInteger(*row.FACTOR);
        } else {
          q->ParamByName("FACTOR").SetNull();
        }
        q->ParamByName("IS_ATOMIC").SetString(row.IS_ATOMIC);
        q->ParamByName("ID").SetInteger(stored_id);
        q->ExecSQL();
        // This is the list row's ID, which may differ from stored_id; the insert pass looks it up
        // to skip rows already written.
        saved.insert(row.ID);
      } else {
        WriteLog(kSender,
                 Format("Saving Measures... Deleting measure (MN_ID = %lld, FACTOR = %lld)",
                        stored_name, stored_factor));
        std::unique_ptr<TQuery> q = dm.CreateQuery("DELETE FROM MEASURE WHERE ID=:ID");
        q->ParamByName("ID").SetInteger(stored_id);
        q->ExecSQL();
      }
    } catch (const std::exception& e) {
      WriteLog(kSender, e.what());
      // A row held elsewhere or a lost connection is not the measure's fault: it goes on as
      // it is, so the caller can tell it from a refusal.
      if (IsTransientDatabaseError(e)) throw;
      // The cause stays in the log; the caller gets this one text.
      throw Exception(kMeasureDeleteFailed);
    }
  }
  WriteLog(kSender, "Saving Measures... Insert new measures (new)");
  for (measure_list_.First(); !measure_list_.Eof(); measure_list_.Next()) {
    const TMeasureRow& row = measure_list_.Current();
    const long long factor = row.FACTOR.value_or(0);
    if (saved.count(row.ID) == 0) {
      WriteLog(kSender,
               Format("Saving Measures... Inserting new measure (ID = %lld, MN_ID = %lld, FACTOR = "
                      "%lld)",
                      row.ID, row.MEASURE_NAME_ID, factor));
      // There is no column list, so the values must follow the column order of MEASURE.
      std::unique_ptr<TQuery> q = dm.CreateQuery(
          "INSERT INTO MEASURE VALUES (:ID,:ARTICLE_ID,:MEASURE_NAME_ID,:FACTOR,:IS_ATOMIC)");
      q->ParamByName("ID").SetInteger(row.ID);
      q->ParamByName("ARTICLE_ID").SetInteger(ID());
      q->ParamByName("MEASURE_NAME_ID").SetInteger(row.MEASURE_NAME_ID);
      if (row.FACTOR) {
        q->ParamByName("FACTOR").SetInteger(*row.FACTOR);
      } else {
        q->ParamByName("FACTOR").SetNull();
      }
      q->ParamByName("IS_ATOMIC").SetString(row.IS_ATOMIC);
      q->ExecSQL();
    } else {
      WriteLog(kSender,
               Format("Saving Measures... Measure Saved (ID = %lld, MN_ID = %lld, FACTOR = %lld)",
                      row.ID, row.MEASURE_NAME_ID, factor));
    }
  }
  WriteLog(kSender, "Saving Measures... After Searching for missing measures");
  // Called for HasDeliveries_ alone. The ratio is worked out anew in RecalculateDeliveries, from
  // the rows fetched before the updates.
  CanRecalculateDeliveries(true);
  RecalculateDeliveries();
}

void TArticle::SaveMeasuresInsert(TDM& dm) {
  WriteLog(kSender, "Saving Measures (new article) ... Insert new measures (new)");
  const bool debug = dm.SettingsValues().UseDebugMode;
  for (measure_list_.First(); !measure_list_.Eof(); measure_list_.Next()) {
    TMeasureRow& row = measure_list_.EditCurrent();
    // The rows take the article's ID here, so it must be assigned before the measures are saved.
    row.ARTICLE_ID = ID();
    std::unique_ptr<TQuery> q = dm.CreateQuery(
        "INSERT INTO MEASURE VALUES (:ID,:ARTICLE_ID,:MEASURE_NAME_ID,:FACTOR,:IS_ATOMIC)");
    q->ParamByName("ID").SetInteger(row.ID);
    q->ParamByName("ARTICLE_ID").SetInteger(row.ARTICLE_ID);
    q->ParamByName("MEASURE_NAME_ID").SetInteger(row.MEASURE_NAME_ID);
    if (row.FACTOR) {
      q->ParamByName("FACTOR").SetInteger(*row.FACTOR);
    } else {
      q->ParamByName("FACTOR").SetNull();
    }
    q->ParamByName("IS_ATOMIC").SetString(row.IS_ATOMIC);
    q->ExecSQL();
    if (debug) {
      WriteLog(kSender, "MEASURE -> " + std::to_string(row.ID) + ", " + std::to_string(ID()) +
                            ", " + std::to_string(row.MEASURE_NAME_ID) + ", " +
                            std::to_string(row.FACTOR.value_or(0)) + ", " + row.IS_ATOMIC);
    }
  }
}

// Compares the atomic row fetched before the save with the one now in the list, and throws when
// the quantities cannot be converted, so that the caller can roll the whole save back.
void TArticle::RecalculateDeliveries() {
  if (!HasDeliveries_) return;
  TDM& dm = DM();
  TQuery& stored = MeasureQuery();
  int32_t old_factor = 0;
  int32_t old_id = 0;
  int32_t old_name = 0;
  for (stored.First(); !stored.Eof(); stored.Next()) {
    if (stored.FieldByName("IS_ATOMIC").AsString() == "T") {
      old_factor = stored.FieldByName("FACTOR").AsInteger();
      old_id = stored.FieldByName("ID").AsInteger();
      old_name = stored.FieldByName("MEASURE_NAME_ID").AsInteger();
      break;
    }
  }
  int32_t new_factor = 0;
  int32_t new_id = 0;
  int32_t new_name = 0;
  if (measure_list_.Locate(TMeasureField::IS_ATOMIC, "T")) {
    new_factor = measure_list_.Current().FACTOR.value_or(0);
    new_id = measure_list_.Current().ID;
    new_name = measure_list_.Current().MEASURE_NAME_ID;
  }
  if (new_factor == old_factor) return;
  // The zero tests stand first: they end the condition before the remainder could divide by zero.
  if (old_factor <= 0 || new_factor <= 0 ||
      std::max(old_factor, new_factor) % std::min(old_factor, new_factor) != 0) {
    throw Exception(Format(
        "Internal error: the atomic factor %lld cannot be recalculated to %lld for article %lld",
        old_factor, new_factor, ID()));
  }
  const int32_t expand = old_factor < new_factor ? new_factor / old_factor : 1;
  const int32_t shrink = new_factor < old_factor ? old_factor / new_factor : 1;
  const std::vector<TValue> result =
      dm.ExecProcedure("SP_RECALC_DEL_SALES",
                       {"AARTICLE_ID", "AQNT_EXPAND_RATIO", "AQNT_SHRINK_RATIO", "RES", "DI_ID",
                        "DI_QNT", "DI_QNT_LEFT", "ICI_ID", "ICI_QNT", "SI_ID", "SI_QNT"},
                       {ID(), expand, shrink, TValue(), TValue(), TValue(), TValue(), TValue(),
                        TValue(), TValue(), TValue()});
  if (!CharToBool(result.at(3).AsString())) throw Exception(kRecalculationFailed);
  if (new_name != old_name) {
    dm.ExecSQL(Format(
        "UPDATE SALE_ITEM SET MEASURE_ID=%llu WHERE (MEASURE_ID=%llu) AND (SALE_ID IN (SELECT ID "
        "FROM SALE WHERE SALE_TYPE_ID = 2))",
        static_cast<long long>(static_cast<uint32_t>(new_id)),
        static_cast<long long>(static_cast<uint32_t>(old_id))));
  }
}

// Points each default that names no stored measure of this article to the article's measure with
// FACTOR 1, or to NULL if it has none. It looks at the MEASURE table, so the measures must be
// written first. Only the database changes; the members keep their values.
void TArticle::RepairDefaultMeasures() {
  TDM& dm = DM();
  struct TRepair {
    int32_t value;
    const char* statement;
  };
  const TRepair repairs[] = {
      {SALE_DEFAULT_MEASURE_ID_,
       "UPDATE ARTICLE A SET A.SALE_DEFAULT_MEASURE_ID = (SELECT M.ID FROM MEASURE M WHERE "
       "M.ARTICLE_ID=A.ID AND M.FACTOR = 1) WHERE (A.ID = %lld)"},
      {MIN_RESERVE_MEASURE_ID_,
       "UPDATE ARTICLE A SET A.MIN_RESERVE_MEASURE_ID = (SELECT M.ID FROM MEASURE M WHERE "
       "M.ARTICLE_ID=A.ID AND M.FACTOR = 1) WHERE (A.ID = %lld)"},
      {MIN_RESERVE_NZOK_MEASURE_ID_,
       "UPDATE ARTICLE_NZOK AN SET AN.MIN_RESERVE_NZOK_MEASURE_ID = (SELECT M.ID FROM MEASURE M "
       "WHERE M.ARTICLE_ID=AN.ID AND M.FACTOR = 1) WHERE (AN.ID = %lld)"},
      {AUTO_DELIVERY_MEASURE_ID_,
       "UPDATE ARTICLE A SET A.AUTO_DELIVERY_MEASURE_ID = (SELECT M.ID FROM MEASURE M WHERE "
       "M.ARTICLE_ID=A.ID AND M.FACTOR = 1) WHERE (A.ID = %lld)"},
  };
  for (const TRepair& r : repairs) {
    if (dm.QueryHasRows(Format("SELECT ID FROM MEASURE WHERE (ARTICLE_ID=%lld) AND (ID = %lld);",
                               ID(), r.value))) {
      continue;
    }
    // The statements take one number; the 0 only fills Format's second argument.
    dm.ExecSQL(Format(r.statement, ID(), 0));
  }
}

}  // namespace kevrin
