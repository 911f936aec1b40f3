#pragma once

#include <optional>

#include "check/check_line.h"
#include "database/data_module.h"

namespace kevrin {

// The service's database account as the central server's SQL data packs see it: they run
// with this account's rights. A warning line when the account is SYSDBA or holds the
// RDB$ADMIN role (rights over the whole database); nothing when it is an ordinary account.
// A warning fails no check: the service works with such an account, and whether to trust
// the central server that far is the administrator's decision, which CHECK only names.
std::optional<TCheckLine> CheckDatabaseAccount(TDM& dm);

}  // namespace kevrin
