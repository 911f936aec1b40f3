#pragma once

#include <string>

namespace kevrin {

// What the server says about one parameter or column of a statement.
struct TColumnInfo {
  std::string name;      // alias (UTF-8)
  std::string field;     // underlying column name
  std::string relation;  // table name
  short sql_type = 0;    // without the nullable bit
  short sub_type = 0;
  short scale = 0;
  short length = 0;
  bool nullable = false;
};

}  // namespace kevrin
