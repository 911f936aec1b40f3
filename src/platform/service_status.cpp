#include "platform/service_status.h"

#include <ctime>
#include <utility>

namespace kevrin {

TFigureValue TFigureValue::Text(std::string text) {
  return {TForm::kText, std::nullopt, std::nullopt, std::move(text)};
}

TFigureValue TFigureValue::Number(int64_t number) {
  return {TForm::kNumber, number, std::nullopt, {}};
}

TFigureValue TFigureValue::Bytes(int64_t bytes) {
  return {TForm::kBytes, bytes, std::nullopt, {}};
}

TFigureValue TFigureValue::Time(TClock::time_point when) {
  return {TForm::kTime, std::nullopt, when, {}};
}

TFigureValue TFigureValue::NumberAtTime(int64_t number, TClock::time_point when) {
  return {TForm::kNumberAtTime, number, when, {}};
}

TFigureValue TFigureValue::ArchiveAtTime(int64_t number, TClock::time_point when) {
  return {TForm::kArchiveAtTime, number, when, {}};
}

TFigureValue TFigureValue::TimeAndText(TClock::time_point when, std::string text) {
  return {TForm::kTimeAndText, std::nullopt, when, std::move(text)};
}

std::string TFigureValue::Shown() const {
  const std::string count = number ? std::to_string(*number) : "?";
  const std::string when = time ? FormatStatusTime(*time) : "?";
  switch (form) {
    case TForm::kText:
      return text;
    case TForm::kNumber:
    case TForm::kBytes:
      return count;
    case TForm::kTime:
      return when;
    case TForm::kNumberAtTime:
      return count + " at " + when;
    case TForm::kArchiveAtTime:
      return "archive " + count + " at " + when;
    case TForm::kTimeAndText:
      return when + " " + text;
  }
  return text;
}

void TServiceStatus::MarkTick(TClock::time_point when) {
  std::lock_guard lock(mutex_);
  data_.last_tick = when;
}

void TServiceStatus::MarkError(std::string text, TClock::time_point when) {
  std::lock_guard lock(mutex_);
  data_.last_error = std::move(text);
  data_.last_error_time = when;
}

void TServiceStatus::SetFigure(std::string_view name, TFigureValue value) {
  std::lock_guard lock(mutex_);
  for (auto& figure : data_.figures) {
    if (figure.first == name) {
      figure.second = std::move(value);
      return;
    }
  }
  data_.figures.emplace_back(std::string(name), std::move(value));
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
