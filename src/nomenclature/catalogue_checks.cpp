/*
 * Answers yes-or-no questions about catalogue records through SQL: the existence checks share one
 * lookup by key that asks only whether a row came back, while the reference check reads its
 * verdict from the query's first column.
 */
#include "nomenclature/catalogue_checks.h"

#include <string>
#include <vector>

#include "base/errors.h"

namespace kevrin {

bool RecordExists(TDM& dm, std::string_view table, int32_t id) {
  return dm.QueryHasRows("SELECT ID FROM " + std::string(table) +
                         " WHERE ID = " + std::to_string(id));
}

bool ProducerExists(TDM& dm, int32_t id) {
  return RecordExists(dm, "PRODUCER", id);
}

bool ShelfExists(TDM& dm, int32_t id) {
  return RecordExists(dm, "SHELF", id);
}

bool NothingRefersTo(TDM& dm, const std::string& sql) {
  const std::vector<TValue> row = dm.QueryValues(sql);
  // The row is tested first, because indexing an empty one is undefined.
  const std::string answer = row.empty() || row[0].IsNull() ? "" : row[0].AsString();
  if (answer != "T" && answer != "F") {
    throw Exception("Проверката дали записът се използва остана без отговор: " + sql);
  }
  return answer == "T";
}

}  // namespace kevrin
