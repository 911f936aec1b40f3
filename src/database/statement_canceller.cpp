#include "database/statement_canceller.h"

#include "database/db_session.h"

namespace kevrin::detail {

TStatementCanceller::TStatementCanceller(TDbSession& session, std::chrono::milliseconds repeat)
    : session_(session), repeat_(repeat) {}

TStatementCanceller::~TStatementCanceller() {
  {
    std::lock_guard lock(session_.call_mutex);
    ending_ = true;
  }
  session_.call_changed.notify_all();
  std::lock_guard start(start_mutex_);
  if (repeater_.joinable()) repeater_.join();
}

void TStatementCanceller::CancelRunning() {
  std::lock_guard start(start_mutex_);
  uint64_t statement = 0;
  {
    std::lock_guard lock(session_.call_mutex);
    if (ending_) return;
    if (session_.db.Cancel()) session_.cancel_sent = true;
    if (!session_.in_statement) return;
    statement = session_.statement_serial;
  }
  // A repeater left from an earlier stop has ended or ends now: its statement has returned.
  if (repeater_.joinable()) repeater_.join();
  {
    std::lock_guard lock(session_.call_mutex);
    repeating_ = true;
  }
  repeater_ = std::thread([this, statement] { Repeat(statement); });
}

bool TStatementCanceller::WaitUntilRepeatingEnds(std::chrono::milliseconds limit) {
  std::unique_lock lock(session_.call_mutex);
  return session_.call_changed.wait_for(lock, limit, [&] { return !repeating_; });
}

void TStatementCanceller::Repeat(uint64_t statement) {
  std::unique_lock lock(session_.call_mutex);
  auto returned = [&] {
    return ending_ || !session_.in_statement || session_.statement_serial != statement;
  };
  while (!session_.call_changed.wait_for(lock, repeat_, returned)) {
    if (session_.db.Cancel()) session_.cancel_sent = true;
  }
  repeating_ = false;
  lock.unlock();
  session_.call_changed.notify_all();
}

}  // namespace kevrin::detail
