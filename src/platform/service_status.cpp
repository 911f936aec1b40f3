#include "platform/service_status.h"

#include <ctime>
#include <utility>

namespace kevrin {

void TServiceStatus::MarkTick(TClock::time_point when) {
  std::lock_guard lock(mutex_);
  data_.last_tick = when;
}

void TServiceStatus::MarkError(std::string text, TClock::time_point when) {
  std::lock_guard lock(mutex_);
  data_.last_error = std::move(text);
  data_.last_error_time = when;
}

void TServiceStatus::SetFigure(const std::string& name, std::string value) {
  std::lock_guard lock(mutex_);
  for (auto& figure : data_.figures) {
    if (figure.first == name) {
      figure.second = std::move(value);
      return;
    }
  }
  data_.figures.emplace_back(name, std::move(value));
}

TServiceStatus::TSnapshot TServiceStatus::Snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

void TServiceStatus::MarkTickEnd() noexcept {
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    observer = tick_end_observer_;
  }
  if (!observer) return;
  try {
    observer();
  } catch (...) {
  }
}

void TServiceStatus::SetTickEndObserver(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  tick_end_observer_ = std::move(observer);
}

std::string FormatStatusTime(TServiceStatus::TClock::time_point when) {
  std::time_t seconds = TServiceStatus::TClock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return "?";
  return text;
}

}  // namespace kevrin
