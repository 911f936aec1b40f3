#pragma once

#include <string>
#include <string_view>

namespace kevrin {

// Statements of an SQL script that end, start or cut up a transaction: COMMIT and ROLLBACK
// in every form (WORK, RETAINING, TO SAVEPOINT), SAVEPOINT, RELEASE SAVEPOINT, SET
// TRANSACTION, and work done IN or WITH AUTONOMOUS TRANSACTION (which commits on its own).
// The script is split as the script runner splits it (terminators, SET TERM); inside each
// statement, comments, string literals (also Q'...' ones) and quoted identifiers are read
// as the database reads them, so a keyword in a comment or a literal is no statement and a
// comment between keywords hides none.
//
// Returns "" when the script has none of them, else the first one's description (its line
// and its leading words). Raises EScriptError for a script the runner would refuse.
std::string FindTransactionControl(std::string_view script);

}  // namespace kevrin
