#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kevrin {

enum class TEventType { kError, kWarning, kInformation };

// The system event log: syslog, facility daemon, with the given ident. Until opened, the
// ident is "kevrin-service".
void OpenEventLog(std::string ident);

// Writes one entry. While a sink is set, the entry goes to the sink instead.
void ReportEvent(TEventType type, std::string_view text);

// Tests (and the process, to mirror entries) see every entry through a sink. An empty
// sink restores syslog.
using TEventSink = std::function<void(TEventType, std::string_view)>;
void SetEventSink(TEventSink sink);

// Writes the entry to syslog, whatever sink is set.
void ReportEventToSyslog(TEventType type, std::string_view text);

}  // namespace kevrin
