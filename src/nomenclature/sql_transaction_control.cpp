#include "nomenclature/sql_transaction_control.h"

#include <vector>

#include "database/script_runner.h"
#include "database/sql_params.h"

namespace kevrin {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool IsWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// The closing character of a Q'x...x' literal opened with `open`.
char QuoteClose(char open) {
  switch (open) {
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    case '<':
      return '>';
    default:
      return open;
  }
}

// The words of one statement in upper case, outside comments, literals and quoted
// identifiers (each of which separates words like a blank). An unterminated literal or
// comment ends the text.
std::vector<std::string> StatementWords(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? s.size() : close + 2;
    } else if ((c == 'q' || c == 'Q') && i + 2 < s.size() && s[i + 1] == '\'') {
      // Q'x...x': no doubling inside, ends at the closing character followed by a quote.
      const char close = QuoteClose(s[i + 2]);
      size_t j = i + 3;
      while (j + 1 < s.size() && !(s[j] == close && s[j + 1] == '\'')) ++j;
      i = j + 1 < s.size() ? j + 2 : s.size();
    } else if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (; j < s.size(); ++j) {
        if (s[j] != c) continue;
        if (j + 1 < s.size() && s[j + 1] == c) {
          ++j;  // a doubled quote stands for itself
          continue;
        }
        break;
      }
      i = j < s.size() ? j + 1 : s.size();
    } else if (IsWordChar(c)) {
      size_t j = i;
      while (j < s.size() && IsWordChar(s[j])) ++j;
      words.push_back(AsciiUpper(s.substr(i, j - i)));
      i = j;
    } else {
      ++i;  // an operator or punctuation
    }
  }
  return words;
}

std::string Describe(int line, const std::vector<std::string>& words, size_t count) {
  std::string text = "line " + std::to_string(line) + ":";
  for (size_t k = 0; k < count && k < words.size(); ++k) text += " " + words[k];
  return text;
}

}  // namespace

std::string FindTransactionControl(std::string_view script) {
  for (const TScriptStatement& statement : SplitScript(script)) {
    if (statement.kind == TScriptStatement::TKind::kCommit) {
      return "line " + std::to_string(statement.line) + ": COMMIT";
    }
    if (statement.kind == TScriptStatement::TKind::kRollback) {
      return "line " + std::to_string(statement.line) + ": ROLLBACK";
    }
    const std::vector<std::string> words = StatementWords(statement.text);
    if (words.empty()) continue;
    const std::string& first = words[0];
    if (first == "COMMIT" || first == "ROLLBACK" || first == "SAVEPOINT" || first == "RELEASE") {
      return Describe(statement.line, words, 2);
    }
    if (first == "SET" && words.size() > 1 && words[1] == "TRANSACTION") {
      return Describe(statement.line, words, 2);
    }
    for (size_t k = 0; k + 1 < words.size(); ++k) {
      if (words[k] == "AUTONOMOUS" && words[k + 1] == "TRANSACTION") {
        return "line " + std::to_string(statement.line) + ": AUTONOMOUS TRANSACTION";
      }
    }
  }
  return "";
}

}  // namespace kevrin
