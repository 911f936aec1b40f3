#include "check/database_account_check.h"

#include <exception>
#include <string>
#include <vector>

#include "base/string_helpers.h"
#include "database/sql_params.h"

namespace kevrin {

std::optional<TCheckLine> CheckDatabaseAccount(TDM& dm) {
  std::string user;
  std::string role;
  try {
    const std::vector<TValue> values =
        dm.QueryValues("SELECT CURRENT_USER, CURRENT_ROLE FROM RDB$DATABASE");
    user = TrimRight(AsciiUpper(values.at(0).AsString()));
    role = TrimRight(AsciiUpper(values.at(1).AsString()));
  } catch (const std::exception& e) {
    return CheckFailed("Database account", "cannot be read: " + OneLine(e.what()));
  }
  const std::string item = "Database account " + user;
  const std::string risk =
      ": the central server's SQL data packs run with these rights over the whole pharmacy "
      "database; an account with only the grants the service needs is safer (see README)";
  if (user == "SYSDBA") return CheckWarning(item, "SYSDBA" + risk);
  if (role == "RDB$ADMIN") return CheckWarning(item, "role RDB$ADMIN" + risk);
  return std::nullopt;
}

}  // namespace kevrin
