#pragma once

// Which columns of a table keep its rows out of the XML data packets: columns of a type the
// packet has no field for (ARRAY; INT128, DECFLOAT and the time-zone types of newer servers)
// and columns whose name the module's connection cannot read (a character without a
// Windows-1251 form makes every statement over the table fail). The export of such a table
// fails on every run, so CHECK names them beforehand.

#include <string>
#include <string_view>
#include <vector>

#include "database/data_module.h"

namespace kevrin {

struct TPacketColumnProblem {
  std::string column;  // the column's name (UTF-8); empty when the table cannot be read
  std::string reason;  // "ARRAY", "a character of its name has no Windows-1251 form", or
                       // the server's error when the table cannot be read (it does not exist)
};

// The columns of `table_name` that the packet cannot hold, in column order; empty when every
// column fits. Reads in a read-only transaction of its own; raises EDatabaseError when the
// catalogue cannot be read.
std::vector<TPacketColumnProblem> PacketColumnProblems(TDM& dm, std::string_view table_name);

}  // namespace kevrin
