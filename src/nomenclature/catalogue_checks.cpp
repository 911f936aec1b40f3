#include "nomenclature/catalogue_checks.h"

#include <string>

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

}  // namespace kevrin
