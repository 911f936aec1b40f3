#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/service_host.h"

namespace kevrin {

// The "status" answer for people: per service a line "<name> <state>", then indented
// lines "  last tick: ...", "  last error: ..." and one per figure of the service, as
// TFigureValue::Shown gives it, line breaks as spaces. A byte count (TForm::kBytes) of 1024
// or more gets its size for people after it: "free bytes: 1610612736 (1.5 GiB)".
std::string StatusText(const std::vector<TServiceHost::TStatus>& services);

// The same for monitoring, one JSON object:
//   {"services":[{"name":"...","display_name":"...","state":"Running",
//     "last_tick":"2026-12-15 08:10:00"|null,
//     "last_error":{"time":"...","text":"..."}|null,
//     "figures":{"<figure>":"<value as Shown() gives it>",...}},...]}
// Text that is not valid UTF-8 has its bad bytes replaced by U+FFFD.
std::string StatusJson(const std::vector<TServiceHost::TStatus>& services);

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

}  // namespace kevrin
