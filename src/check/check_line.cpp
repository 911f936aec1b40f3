#include "check/check_line.h"

namespace kevrin {

TCheckLine CheckOk(std::string item, std::string note) {
  return {std::move(item), TCheckStatus::kOk, std::move(note)};
}

TCheckLine CheckFailed(std::string item, std::string reason) {
  return {std::move(item), TCheckStatus::kFailed, std::move(reason)};
}

TCheckLine CheckWarning(std::string item, std::string reason) {
  return {std::move(item), TCheckStatus::kWarning, std::move(reason)};
}

std::string FormatCheckLine(const TCheckLine& line) {
  std::string text = line.item + ": ";
  switch (line.status) {
    case TCheckStatus::kOk:
      text += "OK";
      if (!line.detail.empty()) text += " (" + line.detail + ")";
      return text;
    case TCheckStatus::kFailed:
      text += "FAILED";
      break;
    case TCheckStatus::kNotChecked:
      text += "NOT CHECKED";
      break;
    case TCheckStatus::kNotUsed:
      text += "NOT USED";
      break;
    case TCheckStatus::kWarning:
      text += "WARNING";
      break;
  }
  if (!line.detail.empty()) text += ": " + line.detail;
  return text;
}

std::string OneLine(std::string_view text) {
  std::string out;
  bool in_break = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      in_break = true;
      continue;
    }
    if (in_break && !out.empty() && out.back() != ' ') out += ' ';
    in_break = false;
    out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

}  // namespace kevrin
