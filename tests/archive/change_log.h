#pragma once

// The change log of a test database: what it holds, and a few changes that fill it.

#include <set>
#include <string>

#include "database/data_module.h"

namespace kevrin::testkit {

// The IDs in the change log (REPL_ITEMS).
inline std::set<long long> ChangeLogIds(TDM& dm) {
  std::set<long long> ids;
  for (auto q = dm.OpenQuery("SELECT ID FROM REPL_ITEMS"); !q->Eof(); q->Next()) {
    ids.insert(q->Field(0).AsInt64());
  }
  return ids;
}

// Some committed changes of two replicated tables: three PATIENT rows from ID `base` inserted,
// the first updated and the third deleted, and one CASH_OPERATION row of ID `base` inserted.
inline void MakeChanges(TDM& dm, int base) {
  for (int i = 0; i < 3; ++i) {
    dm.ExecSQL("INSERT INTO PATIENT (ID, NAME) VALUES (" + std::to_string(base + i) +
               ", 'Пациент " + std::to_string(i) + "')");
  }
  dm.ExecSQL("UPDATE PATIENT SET NAME = 'Мария' WHERE ID = " + std::to_string(base));
  dm.ExecSQL("DELETE FROM PATIENT WHERE ID = " + std::to_string(base + 2));
  dm.ExecSQL("INSERT INTO CASH_OPERATION (ID, AMOUNT) VALUES (" + std::to_string(base) + ", 12.5)");
  dm.Commit();
}

}  // namespace kevrin::testkit
