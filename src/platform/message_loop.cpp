#include "platform/message_loop.h"

#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "platform/message_pump_hook.h"
#include "platform/timer.h"

namespace kevrin {

uint32_t TimerIntervalMs(int64_t milliseconds) {
  if (milliseconds <= 0) return 0;
  if (milliseconds > std::numeric_limits<uint32_t>::max()) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(milliseconds);
}

TTimer::TTimer(TMessageLoop& loop, std::function<void()> on_timer, uint32_t interval_ms,
               bool enabled)
    : loop_(loop), id_(loop.AddTimer(std::move(on_timer), interval_ms, enabled)) {}

TTimer::~TTimer() {
  loop_.RemoveTimer(id_);
}

bool TTimer::Enabled() const {
  return loop_.TimerEnabled(id_);
}
void TTimer::SetEnabled(bool enabled) {
  loop_.SetTimerEnabled(id_, enabled);
}
uint32_t TTimer::Interval() const {
  return loop_.TimerInterval(id_);
}
void TTimer::SetInterval(uint32_t interval_ms) {
  loop_.SetTimerInterval(id_, interval_ms);
}
bool TTimer::FireNow() {
  return loop_.MakeTimerDue(id_);
}

TMessageLoop::TMessageLoop() = default;
TMessageLoop::~TMessageLoop() = default;

void TMessageLoop::SetErrorHandler(TErrorHandler handler) {
  std::lock_guard lock(mutex_);
  error_handler_ = std::move(handler);
}

uint64_t TMessageLoop::AddTimer(std::function<void()> on_timer, uint32_t interval_ms,
                                bool enabled) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_timer_id_++;
  TTimerSlot& slot = timers_[id];
  slot.on_timer = std::move(on_timer);
  slot.interval_ms = interval_ms;
  slot.enabled = enabled;
  slot.due = TClock::now() + std::chrono::milliseconds(interval_ms);
  wake_.notify_all();
  return id;
}

void TMessageLoop::RemoveTimer(uint64_t id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

bool TMessageLoop::TimerEnabled(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = timers_.find(id);
  return it != timers_.end() && it->second.enabled;
}

void TMessageLoop::SetTimerEnabled(uint64_t id, bool enabled) {
  std::lock_guard lock(mutex_);
  auto it = timers_.find(id);
  if (it == timers_.end() || it->second.enabled == enabled) return;
  it->second.enabled = enabled;
  if (enabled) {
    it->second.due = TClock::now() + std::chrono::milliseconds(it->second.interval_ms);
    wake_.notify_all();
  }
}

uint32_t TMessageLoop::TimerInterval(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = timers_.find(id);
  return it == timers_.end() ? 0 : it->second.interval_ms;
}

void TMessageLoop::SetTimerInterval(uint64_t id, uint32_t interval_ms) {
  std::lock_guard lock(mutex_);
  auto it = timers_.find(id);
  if (it == timers_.end() || it->second.interval_ms == interval_ms) return;
  it->second.interval_ms = interval_ms;
  it->second.due = TClock::now() + std::chrono::milliseconds(interval_ms);
  wake_.notify_all();
}

bool TMessageLoop::MakeTimerDue(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  TTimerSlot& slot = it->second;
  if (!slot.enabled || slot.ticking || slot.interval_ms == 0) return false;
  slot.due = TClock::now();
  wake_.notify_all();
  return true;
}

void TMessageLoop::Post(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(call));
  wake_.notify_all();
}

void TMessageLoop::Quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  wake_.notify_all();
}

bool TMessageLoop::NextDue(TClock::time_point& due) const {
  bool found = false;
  for (const auto& [id, slot] : timers_) {
    if (!slot.enabled || slot.ticking || slot.interval_ms == 0) continue;
    if (!found || slot.due < due) {
      due = slot.due;
      found = true;
    }
  }
  return found;
}

void TMessageLoop::RunGuarded(const std::function<void()>& call) {
  std::string error;
  try {
    call();
    return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Unknown error";
  }
  TErrorHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = error_handler_;
  }
  if (handler) handler(error);
}

void TMessageLoop::ProcessPending() {
  std::deque<std::function<void()>> calls;
  std::vector<uint64_t> due_timers;
  {
    std::lock_guard lock(mutex_);
    calls.swap(posted_);
    TClock::time_point now = TClock::now();
    for (const auto& [id, slot] : timers_) {
      if (slot.enabled && !slot.ticking && slot.interval_ms != 0 && slot.due <= now) {
        due_timers.push_back(id);
      }
    }
  }
  for (auto& call : calls) RunGuarded(call);

  for (uint64_t id : due_timers) {
    std::function<void()> on_timer;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;
      TTimerSlot& slot = it->second;
      // The timer may have been disabled, restarted or entered by a nested pump meanwhile.
      if (!slot.enabled || slot.ticking || slot.interval_ms == 0 || slot.due > TClock::now()) {
        continue;
      }
      slot.ticking = true;
      slot.due = TClock::now() + std::chrono::milliseconds(slot.interval_ms);
      on_timer = slot.on_timer;
    }
    if (on_timer) RunGuarded(on_timer);
    std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    TTimerSlot& slot = it->second;
    slot.ticking = false;
    TClock::time_point now = TClock::now();
    // A tick that outlasted its interval does not queue up a burst of ticks.
    if (slot.due <= now) slot.due = now + std::chrono::milliseconds(slot.interval_ms);
    wake_.notify_all();
  }
}

void TMessageLoop::Run() {
  SetPendingMessagesHandler(std::this_thread::get_id(), [this] { ProcessPending(); });
  struct TUnregister {
    ~TUnregister() { SetPendingMessagesHandler(std::thread::id(), nullptr); }
  } unregister;

  std::unique_lock lock(mutex_);
  while (!quit_) {
    TClock::time_point due;
    bool has_timer = NextDue(due);
    if (!posted_.empty() || (has_timer && due <= TClock::now())) {
      lock.unlock();
      ProcessPending();
      lock.lock();
      continue;
    }
    if (has_timer) {
      wake_.wait_until(lock, due);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace kevrin
