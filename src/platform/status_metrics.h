#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "platform/service_host.h"

namespace kevrin {

// One number of the status for monitoring: the metric it belongs to and the service it
// tells about.
struct TStatusMetric {
  std::string name;  // "kevrin_service_up", ...
  std::string help;  // what the metric means, one line
  std::string service;
  int64_t value = 0;
};

// The status of the services as numbers, metric by metric in a fixed order and within a
// metric in the order of `services`. Per service: up (1 while Running, else 0), the
// seconds since the last tick and since the last error (absent when there was none); from
// the figures a service shows, read from their values' numbers and times (never from the
// shown text): pending requests and the seconds since the last good exchange, the last
// archive's number and age, the archives waiting and the seconds since the last upload,
// the archive folder's bytes and the free bytes. A figure that is not shown, or has no
// number or time yet (shown as "never", "unknown", "none"), gives no metric. Ages are
// whole seconds before `now`, never below 0.
std::vector<TStatusMetric> StatusMetrics(const std::vector<TServiceHost::TStatus>& services,
                                         TServiceStatus::TClock::time_point now);

// StatusMetrics in the Prometheus text exposition format: per metric with numbers a
// "# HELP" and a "# TYPE ... gauge" line, then one line per service:
//   kevrin_service_up{service="KevrinArcGenService"} 1
std::string StatusPrometheus(const std::vector<TServiceHost::TStatus>& services,
                             TServiceStatus::TClock::time_point now);

// `text` as a label value of the exposition format, quotes included: backslash, double
// quote and line feed escaped.
std::string PrometheusLabelValue(std::string_view text);

// Makes `text` the whole content of `path` for a reader that may look at any moment (a
// collector of text files): it is written to MetricsTemporaryPath(path), created by
// CreateMetricsTemporary (one found at that name, a symbolic link or a file a killed
// process left there, is removed, not followed), flushed, renamed over `path`, and the
// folder (MetricsFileFolder) flushed. Raises kevrin::Exception naming the path and the
// reason.
void WriteMetricsFile(const std::string& path, std::string_view text);

// The name WriteMetricsFile writes the new content of `path` under before the rename:
// "<path>.tmp", in the same folder.
std::string MetricsTemporaryPath(const std::string& path);

// The folder `path` lies in, ending in "/" ("./" for a name without a folder).
std::string MetricsFileFolder(const std::string& path);

// Creates `temporary` for writing as WriteMetricsFile does: exclusively and never through a
// symbolic link (anything at that name, a link included, fails it with EEXIST), mode 0644
// less the umask. An invalid descriptor, with errno set, when it cannot.
TUniqueFd CreateMetricsTemporary(const std::string& temporary);

}  // namespace kevrin
