/*
 * Writes event entries to a sink when one is set and to syslog otherwise, with one mutex guarding
 * the sink, the ident and the opened flag. The syslog connection is opened by the first entry that
 * needs it, unless OpenEventLog came earlier.
 */
#include "platform/event_log.h"

#include <syslog.h>

#include <mutex>
#include <utility>

namespace kevrin {
namespace {

std::mutex g_mutex;
std::string g_ident = "kevrin-service";  // openlog keeps the pointer: it must stay alive
bool g_opened = false;
TEventSink g_sink;

int Priority(TEventType type) {
  switch (type) {
    case TEventType::kError:
      return LOG_ERR;
    case TEventType::kWarning:
      return LOG_WARNING;
    case TEventType::kInformation:
      return LOG_INFO;
  }
  return LOG_ERR;
}

}  // namespace

void OpenEventLog(std::string ident) {
  std::lock_guard lock(g_mutex);
  if (g_opened) closelog();
  g_ident = std::move(ident);
  openlog(g_ident.c_str(), LOG_PID, LOG_DAEMON);
  g_opened = true;
}

void ReportEventToSyslog(TEventType type, std::string_view text) {
  std::lock_guard lock(g_mutex);
  if (!g_opened) {
    openlog(g_ident.c_str(), LOG_PID, LOG_DAEMON);
    g_opened = true;
  }
  // The precision bounds the output because a string_view need not end in a null character.
  syslog(LOG_DAEMON | Priority(type), "%.*s", static_cast<int>(text.size()), text.data());
}

void ReportEvent(TEventType type, std::string_view text) {
  TEventSink sink;
  {
    std::lock_guard lock(g_mutex);
    // The copy lets the sink run unlocked, so it can call ReportEventToSyslog without deadlocking
    // on g_mutex.
    sink = g_sink;
  }
  if (sink) {
    sink(type, text);
  } else {
    ReportEventToSyslog(type, text);
  }
}

void SetEventSink(TEventSink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace kevrin
