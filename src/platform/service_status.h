#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kevrin {

// The value of one status figure: the number and the time it is shown from, and how it
// is shown. The text and the JSON status write it as Shown() gives it; the metrics read
// `number` and `time` themselves, never the shown text.
struct TFigureValue {
  using TClock = std::chrono::system_clock;

  enum class TForm {
    kText,           // `text` as it stands: "none", "unknown", "resource lock 4 taken since ..."
    kNumber,         // "3"
    kBytes,          // "48128" (the text for people adds the size, see StatusText)
    kTime,           // "2026-12-15 08:20:10"
    kNumberAtTime,   // "12 at 2026-12-15 08:20:10"
    kArchiveAtTime,  // "archive 12 at 2026-12-15 08:20:10"
    kTimeAndText,    // "2026-12-15 08:20:10 " + `text`
  };

  TForm form = TForm::kText;
  std::optional<int64_t> number;
  std::optional<TClock::time_point> time;
  std::string text;

  static TFigureValue Text(std::string text);
  static TFigureValue Number(int64_t number);
  static TFigureValue Bytes(int64_t bytes);
  static TFigureValue Time(TClock::time_point when);
  static TFigureValue NumberAtTime(int64_t number, TClock::time_point when);
  static TFigureValue ArchiveAtTime(int64_t number, TClock::time_point when);
  static TFigureValue TimeAndText(TClock::time_point when, std::string text);

  // The value as the status shows it (times in local time, as FormatStatusTime).
  std::string Shown() const;

  bool operator==(const TFigureValue&) const = default;
};

// What a service shows an administrator besides its state: when its timer last ticked,
// its last error, and figures of its own work ("last archive", "archives waiting", ...;
// their names are in status_figures.h). The service sets them from its tick; the control
// request handler reads them. Thread-safe.
class TServiceStatus {
 public:
  using TClock = std::chrono::system_clock;

  struct TSnapshot {
    std::optional<TClock::time_point> last_tick;
    std::optional<TClock::time_point> last_error_time;
    std::string last_error;
    // In the order first set.
    std::vector<std::pair<std::string, TFigureValue>> figures;
  };

  void MarkTick(TClock::time_point when = TClock::now());
  void MarkError(std::string text, TClock::time_point when = TClock::now());
  // Sets (or replaces) one figure.
  void SetFigure(std::string_view name, TFigureValue value);
  TSnapshot Snapshot() const;

  // The end of a tick: tells the observer (if one is set), on the ticking thread. An
  // error the observer raises goes no further.
  void MarkTickEnd() noexcept;
  void SetTickEndObserver(std::function<void()> observer);

 private:
  mutable std::mutex mutex_;
  TSnapshot data_;
  std::function<void()> tick_end_observer_;
};

// "2026-12-15 08:10:00" in local time.
std::string FormatStatusTime(TServiceStatus::TClock::time_point when);

}  // namespace kevrin
