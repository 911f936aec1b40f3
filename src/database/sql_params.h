#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kevrin {

// SQL text with its named parameters (":NAME") replaced by "?" markers.
struct TParsedSql {
  std::string sql;
  // The name of each marker in order, upper case; a name may occur several times.
  std::vector<std::string> markers;
};

// Finds ":NAME" outside string literals, quoted identifiers and comments. Names are
// letters, digits, "_" and "$", beginning with a letter or "_", and compared without
// regard to letter case.
TParsedSql ParseNamedParameters(std::string_view sql);

// Upper case of ASCII letters; other bytes unchanged.
std::string AsciiUpper(std::string_view text);

// 'text' with inner single quotes doubled.
std::string QuoteSqlLiteral(std::string_view text);

// "name" with inner double quotes doubled: an identifier exactly as written.
std::string QuoteSqlIdentifier(std::string_view name);

// True for a name the server reads unquoted: [A-Za-z][A-Za-z0-9_$]*.
bool IsPlainIdentifier(std::string_view name);

// A name for SQL text: unchanged when plain, otherwise quoted as an identifier.
std::string SqlName(std::string_view name);

}  // namespace kevrin
