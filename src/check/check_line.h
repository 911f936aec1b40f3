#pragma once

#include <string>
#include <string_view>

namespace kevrin {

// The outcome of one item of the administrator's check.
enum class TCheckStatus {
  kOk,
  kFailed,
  kNotChecked,  // an earlier item failed that this one needs
  kNotUsed,     // the settings switch this part off
  kWarning,     // works, but the administrator should know (does not fail the check)
};

struct TCheckLine {
  std::string item;  // what was checked, e.g. "Central server 10.0.0.5:3052"
  TCheckStatus status = TCheckStatus::kOk;
  std::string detail;  // the reason (failed, not checked, not used) or a note (OK)
};

TCheckLine CheckOk(std::string item, std::string note = "");
TCheckLine CheckFailed(std::string item, std::string reason);
TCheckLine CheckWarning(std::string item, std::string reason);

// "<item>: OK", "<item>: OK (<note>)", "<item>: FAILED: <reason>",
// "<item>: NOT CHECKED: <reason>", "<item>: NOT USED: <reason>",
// "<item>: WARNING: <reason>"; one line, no line end.
std::string FormatCheckLine(const TCheckLine& line);

// The text on one line: each run of CR and LF becomes one blank, trailing blanks go.
std::string OneLine(std::string_view text);

}  // namespace kevrin
