#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace kevrin {

class EScriptError : public Exception {
 public:
  using Exception::Exception;
};

// One step of a script in interactive-SQL syntax.
struct TScriptStatement {
  enum class TKind { kSql, kCommit, kRollback };
  TKind kind = TKind::kSql;
  std::string text;  // the statement without its terminator (Sql only)
  int line = 0;      // 1-based line where the statement begins
};

// Splits a script: statements end with the terminator (";" until SET TERM changes it);
// the terminator is not looked for inside string literals, quoted identifiers or comments;
// comments before a statement are dropped; COMMIT [WORK] and ROLLBACK [WORK] become
// transaction steps; the client-side settings SET TERM, SET SQL DIALECT 3, SET NAMES,
// SET AUTODDL and the display settings are consumed here. Text after the last terminator
// is a final statement. Raises EScriptError for a malformed SET TERM, a dialect other
// than 3, or an unterminated comment or literal.
std::vector<TScriptStatement> SplitScript(std::string_view script);

}  // namespace kevrin
