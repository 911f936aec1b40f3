#pragma once

// A fresh reference pharmacy database for article tests: one data module (with hooks when
// a test needs them), seed rows, articles built in memory, and readers of rows.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/data_module.h"
#include "nomenclature/article.h"
#include "support/test_database.h"

namespace kevrin::testkit {

class TArticleDatabase {
 public:
  explicit TArticleDatabase(TDMHooks hooks = QuickLocks())
      : dm_(std::make_unique<TDM>(db_.Settings(), std::move(hooks))) {
    if (!dm_->Connected()) throw std::runtime_error("test database did not connect");
    Exec({
        "INSERT INTO PRODUCER (ID, NAME) VALUES (1, 'Актавис')",
        "INSERT INTO PRODUCER (ID, NAME) VALUES (2, 'Софарма')",
        "INSERT INTO SHELF (ID, NAME) VALUES (2, 'Хладилник')",
        "INSERT INTO ARTICLE_GROUP (ID, NAME) VALUES (1, 'Лекарства')",
        "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (10, 'оп.')",
        "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (11, 'бл.')",
        "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (12, 'табл.')",
        "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (13, 'капс.')",
    });
  }

  // One lock attempt without a pause: a busy lock is refused at once.
  static TDMHooks QuickLocks() {
    TDMHooks hooks;
    hooks.lock_attempts = 1;
    hooks.sleep = [](std::chrono::milliseconds) {};
    return hooks;
  }

  TDM& DM() { return *dm_; }
  const TTestDatabase& Database() const { return db_; }

  // Runs statements and commits them.
  void Exec(const std::vector<std::string>& statements) {
    for (const std::string& sql : statements) dm_->ExecSQL(sql);
    dm_->CommitRetaining();
  }

  // Every row of `sql`, each as its values joined by "|" (NULL as "<null>", CHAR blanks
  // trimmed), rows joined by "\n"; "<no row>" when there is none.
  std::string Rows(const std::string& sql) {
    std::unique_ptr<TQuery> q = dm_->OpenQuery(sql);
    if (q->Eof()) return "<no row>";
    std::string rows;
    for (; !q->Eof(); q->Next()) {
      if (!rows.empty()) rows += "\n";
      for (int i = 0; i < q->FieldCount(); ++i) {
        if (i > 0) rows += "|";
        if (q->Field(i).IsNull()) {
          rows += "<null>";
        } else {
          std::string v = q->Field(i).AsString();
          while (!v.empty() && v.back() == ' ') v.pop_back();
          rows += v;
        }
      }
    }
    return rows;
  }

  int Count(const std::string& table, const std::string& where = "") {
    return std::stoi(
        Rows("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
  }

  // LOCKS.IS_LOCKED of lock `id`, read through a connection of its own.
  std::string LockState(int id) {
    TDM other(db_.Settings());
    return other.QueryValues("SELECT IS_LOCKED FROM LOCKS WHERE ID = " + std::to_string(id))[0]
        .AsString();
  }

  // Everything an article save may touch, in a fixed order.
  std::string Snapshot() {
    std::string s;
    for (const char* sql :
         {"SELECT * FROM ARTICLE ORDER BY ID", "SELECT * FROM ARTICLE_NZOK ORDER BY ID",
          "SELECT * FROM ARTICLE_NZOK_HISTORY ORDER BY ID", "SELECT * FROM MEASURE ORDER BY ID",
          "SELECT * FROM SUBSTITUDE_ARTICLE ORDER BY ID",
          "SELECT * FROM ARTICLE_ADDITIONAL_INFO ORDER BY ARTICLE_ID",
          "SELECT * FROM DELIVERY_ITEM ORDER BY ID", "SELECT * FROM SALE_ITEM ORDER BY ID",
          "SELECT * FROM LOCKS ORDER BY ID"}) {
      s += std::string(sql) + "\n" + Rows(sql) + "\n";
    }
    return s;
  }

 private:
  TTestDatabase db_;
  std::unique_ptr<TDM> dm_;
};

inline TMeasureRow MeasureRow(int32_t id, int32_t name_id, int32_t factor, std::string name,
                              std::string atomic = "F") {
  TMeasureRow r;
  r.ID = id;
  r.MEASURE_NAME_ID = name_id;
  r.FACTOR = factor;
  r.IS_ATOMIC = std::move(atomic);
  r.MeasureName = std::move(name);
  return r;
}

// An article as the central server sends it: pack, blister and tablet measures (IDs
// id*10+1..3), producer 1, group 1, and the health-insurance values when `nzok`.
inline void FillArticle(TArticle& a, int32_t id, bool nzok) {
  a.SetID(id);
  a.SetGROUP_ID(1);
  a.SetPRODUCER_ID(1);
  a.SetANAME("Aspirin " + std::to_string(id));
  a.SetCYR_NAME("Аспирин " + std::to_string(id));
  a.SetGENERICA("Acidum acetylsalicylicum");
  a.SetATC_CODE("N02BA01");
  a.SetACTIVE_QUANTITY("500 mg");
  a.SetDESCRIPTION("таблетки");
  a.SetBASE_PRICE(5);
  a.SetMAX_OVERRATE(25);
  a.SetSHELF_ID(2);
  a.SetIS_MEDICINE(true);
  a.SetDIRECT_SALE_MAX_PRICE(6.4);
  a.SetSALE_DEFAULT_MEASURE_ID(id * 10 + 1);
  a.SetMIN_RESERVE_MEASURE_ID(id * 10 + 1);
  a.SetAUTO_DELIVERY_MEASURE_ID(id * 10 + 1);
  a.MeasureList().Append(MeasureRow(id * 10 + 1, 10, 1, "оп."));
  a.MeasureList().Append(MeasureRow(id * 10 + 2, 11, 2, "бл."));
  a.MeasureList().Append(MeasureRow(id * 10 + 3, 12, 20, "табл.", "T"));
  a.SetMeasuresModified(true);
  if (nzok) {
    a.SetHasNzokData(true);
    a.SetNZOK_CODE("A0" + std::to_string(id));
    a.SetNZOK_GROUP(15);
    a.SetQUANTITY_PER_PACK(20);
    a.SetREINBURSEMENT(2.5);
    a.SetMAX_PRICE(6.25);
    a.SetIS_DIVISIBLE(true);
    a.SetMIN_AGE(2.345);
    a.SetMAX_AGE(2.344);
    a.SetPRODUCT_GROUP_ID(0);
    a.SetMEDICAL_ARTICLE_TYPE_ID(3);
    a.SetIS_FULLY_PAID(true);
    a.SetMIN_RESERVE_NZOK_MEASURE_ID(id * 10 + 1);
    a.SetNZOK_SHELF_ID(2);
  }
}

}  // namespace kevrin::testkit
