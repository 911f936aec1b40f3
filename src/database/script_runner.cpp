#include "database/script_runner.h"

#include <cctype>

#include "database/sql_params.h"

namespace kevrin {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsSpace(text[j])) ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// Skips whitespace and comments from `pos`; counts lines. Returns false for an
// unterminated block comment.
bool SkipBlanks(std::string_view s, size_t& pos, int& line) {
  while (pos < s.size()) {
    char c = s[pos];
    if (IsSpace(c)) {
      if (c == '\n') ++line;
      ++pos;
    } else if (c == '-' && pos + 1 < s.size() && s[pos + 1] == '-') {
      while (pos < s.size() && s[pos] != '\n') ++pos;
    } else if (c == '/' && pos + 1 < s.size() && s[pos + 1] == '*') {
      size_t end = s.find("*/", pos + 2);
      if (end == std::string_view::npos) return false;
      for (size_t k = pos; k < end; ++k)
        if (s[k] == '\n') ++line;
      pos = end + 2;
    } else {
      break;
    }
  }
  return true;
}

const char* const kDisplaySettings[] = {
    "ECHO",          "BAIL",    "LIST",        "HEADING",  "COUNT", "PLAN",     "STATS",
    "TIME",          "BLOB",    "BLOBDISPLAY", "WARNINGS", "WNG",   "PLANONLY", "ROWCOUNT",
    "SQLDA_DISPLAY", "AUTODDL", "AUTO",        "NAMES",    "WIDTH", "EXPLAIN",  "TERMINATOR"};

}  // namespace

std::vector<TScriptStatement> SplitScript(std::string_view s) {
  std::vector<TScriptStatement> out;
  std::string terminator = ";";
  size_t pos = 0;
  int line = 1;
  for (;;) {
    if (!SkipBlanks(s, pos, line)) {
      throw EScriptError("Unterminated comment at line " + std::to_string(line));
    }
    if (pos >= s.size()) break;
    const size_t start = pos;
    const int start_line = line;
    size_t end = std::string_view::npos;
    while (pos < s.size()) {
      char c = s[pos];
      if (s.compare(pos, terminator.size(), terminator) == 0) {
        end = pos;
        pos += terminator.size();
        break;
      }
      if (c == '\'' || c == '"') {
        size_t j = pos + 1;
        bool closed = false;
        while (j < s.size()) {
          if (s[j] == '\n') ++line;
          if (s[j] == c) {
            if (j + 1 < s.size() && s[j + 1] == c) {
              j += 2;
              continue;
            }
            closed = true;
            ++j;
            break;
          }
          ++j;
        }
        if (!closed) {
          throw EScriptError("Unterminated string at line " + std::to_string(line));
        }
        pos = j;
      } else if (c == '-' && pos + 1 < s.size() && s[pos + 1] == '-') {
        while (pos < s.size() && s[pos] != '\n') ++pos;
      } else if (c == '/' && pos + 1 < s.size() && s[pos + 1] == '*') {
        size_t close = s.find("*/", pos + 2);
        if (close == std::string_view::npos) {
          throw EScriptError("Unterminated comment at line " + std::to_string(line));
        }
        for (size_t k = pos; k < close; ++k)
          if (s[k] == '\n') ++line;
        pos = close + 2;
      } else {
        if (c == '\n') ++line;
        ++pos;
      }
    }
    if (end == std::string_view::npos) end = s.size();
    std::string_view text = s.substr(start, end - start);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    if (text.empty()) continue;

    std::vector<std::string> words = Words(text);
    std::string w0 = AsciiUpper(words[0]);
    std::string w1 = words.size() > 1 ? AsciiUpper(words[1]) : std::string();
    if (w0 == "SET" && (w1 == "TERM" || w1 == "TERMINATOR")) {
      if (words.size() != 3) {
        throw EScriptError("Malformed SET TERM at line " + std::to_string(start_line));
      }
      terminator = words[2];
      continue;
    }
    if (w0 == "SET" && w1 == "SQL") {
      if (words.size() != 4 || AsciiUpper(words[2]) != "DIALECT" || words[3] != "3") {
        throw EScriptError("Only SQL dialect 3 is supported (line " + std::to_string(start_line) +
                           ")");
      }
      continue;
    }
    if (w0 == "SET") {
      bool client_side = false;
      for (const char* name : kDisplaySettings) client_side = client_side || w1 == name;
      if (client_side) continue;
    }
    if ((w0 == "COMMIT" || w0 == "ROLLBACK") &&
        (words.size() == 1 || (words.size() == 2 && w1 == "WORK"))) {
      out.push_back(
          {w0 == "COMMIT" ? TScriptStatement::TKind::kCommit : TScriptStatement::TKind::kRollback,
           std::string(), start_line});
      continue;
    }
    out.push_back({TScriptStatement::TKind::kSql, std::string(text), start_line});
  }
  return out;
}

}  // namespace kevrin
