#include "platform/status_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/errors.h"
#include "base/string_helpers.h"
#include "base/unique_fd.h"
#include "platform/status_figures.h"

namespace kevrin {
namespace {

using TClock = TServiceStatus::TClock;

int64_t AgeSeconds(TClock::time_point when, TClock::time_point now) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - when).count());
}

// What a metric reads of a figure's value: its number, or its time as an age.
enum class TFigureReading { kNumber, kAge };

struct TFigureMetric {
  std::string_view figure;
  const char* name;
  const char* help;
  TFigureReading reading;
};

// The figures the services show that a monitor reads, in the order of the metrics.
constexpr TFigureMetric kFigureMetrics[] = {
    {status_figures::kPendingRequests, "kevrin_sync_pending_requests",
     "Requests the exchange with the head office has still to carry out", TFigureReading::kNumber},
    {status_figures::kLastExchange, "kevrin_sync_last_exchange_age_seconds",
     "Seconds since the last good exchange with the head office", TFigureReading::kAge},
    {status_figures::kLastArchive, "kevrin_generator_last_archive_number",
     "Number of the newest archive made", TFigureReading::kNumber},
    {status_figures::kLastArchive, "kevrin_generator_last_archive_age_seconds",
     "Seconds since the newest archive was made", TFigureReading::kAge},
    {status_figures::kArchivesWaiting, "kevrin_sender_archives_waiting",
     "Archives waiting to be uploaded", TFigureReading::kNumber},
    {status_figures::kLastUpload, "kevrin_sender_last_upload_age_seconds",
     "Seconds since the last upload", TFigureReading::kAge},
    {status_figures::kArchiveFolderBytes, "kevrin_archive_folder_bytes",
     "Bytes of the archive folder's files", TFigureReading::kNumber},
    {status_figures::kFreeBytes, "kevrin_free_bytes", "Free bytes on the archive folder's disk",
     TFigureReading::kNumber},
};

std::optional<int64_t> ReadFigure(const TFigureValue& value, TFigureReading reading,
                                  TClock::time_point now) {
  if (reading == TFigureReading::kNumber) return value.number;
  if (!value.time) return std::nullopt;
  return AgeSeconds(*value.time, now);
}

}  // namespace

std::vector<TStatusMetric> StatusMetrics(const std::vector<TServiceHost::TStatus>& services,
                                         TClock::time_point now) {
  std::vector<TStatusMetric> metrics;
  for (const TServiceHost::TStatus& service : services) {
    metrics.push_back({"kevrin_service_up", "1 while the service runs, else 0", service.name,
                       service.state == TServiceState::kRunning ? 1 : 0});
  }
  for (const TServiceHost::TStatus& service : services) {
    if (!service.detail.last_tick) continue;
    metrics.push_back({"kevrin_last_tick_age_seconds", "Seconds since the service's work last ran",
                       service.name, AgeSeconds(*service.detail.last_tick, now)});
  }
  for (const TServiceHost::TStatus& service : services) {
    if (!service.detail.last_error_time) continue;
    metrics.push_back({"kevrin_last_error_age_seconds", "Seconds since the service's last error",
                       service.name, AgeSeconds(*service.detail.last_error_time, now)});
  }
  for (const TFigureMetric& figure : kFigureMetrics) {
    for (const TServiceHost::TStatus& service : services) {
      for (const auto& [name, value] : service.detail.figures) {
        if (name != figure.figure) continue;
        if (std::optional<int64_t> number = ReadFigure(value, figure.reading, now)) {
          metrics.push_back({figure.name, figure.help, service.name, *number});
        }
      }
    }
  }
  return metrics;
}

std::string PrometheusLabelValue(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string StatusPrometheus(const std::vector<TServiceHost::TStatus>& services,
                             TClock::time_point now) {
  std::string out;
  std::string family;
  for (const TStatusMetric& metric : StatusMetrics(services, now)) {
    if (metric.name != family) {
      family = metric.name;
      out += "# HELP " + metric.name + " " + metric.help + "\n";
      out += "# TYPE " + metric.name + " gauge\n";
    }
    out += metric.name + "{service=" + PrometheusLabelValue(metric.service) + "} " +
           std::to_string(metric.value) + "\n";
  }
  return out;
}

void WriteMetricsFile(const std::string& path, std::string_view text) {
  const auto fail = [&path](const std::string& what, int error) {
    throw Exception("Cannot write the metrics file \"" + path + "\": " + what + ": " +
                    std::strerror(error));
  };
  const std::string temporary = MetricsTemporaryPath(path);
  TUniqueFd fd = CreateMetricsTemporary(temporary);
  if (!fd.Valid() && errno == EEXIST) {
    // A name left by a killed writer, or a link planted there: the name goes, whatever
    // it points to stays as it is.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) fail("remove " + temporary, errno);
    fd = CreateMetricsTemporary(temporary);
  }
  if (!fd.Valid()) fail("create " + temporary, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      fail("write " + temporary, error);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.Get()) != 0 || fd.Close() != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("flush " + temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("rename " + temporary, error);
  }
  const std::string folder = MetricsFileFolder(path);
  TUniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid() || ::fsync(dir.Get()) != 0) fail("flush the folder " + folder, errno);
}

std::string MetricsTemporaryPath(const std::string& path) {
  return path + ".tmp";
}

std::string MetricsFileFolder(const std::string& path) {
  const std::string folder = ExtractFilePath(path);
  return folder.empty() ? "./" : folder;
}

TUniqueFd CreateMetricsTemporary(const std::string& temporary) {
  return TUniqueFd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

}  // namespace kevrin
