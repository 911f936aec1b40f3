#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/data_module.h"

namespace kevrin {

// Checks of the pharmacy catalogue's records. Database errors reach the caller.

// True when "SELECT ID FROM <table> WHERE ID = <id>" returns a row. `table` is one of the
// program's own table names, never outside text.
bool RecordExists(TDM& dm, std::string_view table, int32_t id);

// A producer with key `id` exists (table PRODUCER).
bool ProducerExists(TDM& dm, int32_t id);
// A shelf with key `id` exists (table SHELF).
bool ShelfExists(TDM& dm, int32_t id);

// Whether nothing refers to a record, asked with `sql`, a one-row query over DUMMY whose
// first column answers "T" (nothing refers to it) or "F". Any other answer (DUMMY without
// its row) raises: the question was not answered, and a refusal would be a guess.
bool NothingRefersTo(TDM& dm, const std::string& sql);

}  // namespace kevrin
