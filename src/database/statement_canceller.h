#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Internal to src/database, like fb_api.h: only the .cpp files of this folder include it.

namespace kevrin::detail {

struct TDbSession;

// Ends the statement a data module waits in when its work is asked to stop.
//
// One cancel is not enough: a cancel that reaches the server before the statement does (the
// stop came as the statement was going out) is dropped there, and the statement then waits
// for a row another program keeps locked until the lock time-out. So while the statement that
// ran when the stop came has not returned, the cancel is sent again every `repeat`. A stop
// while no statement runs sends one cancel, for whatever other call is under way; the next
// statement drops it (TDbSession::BeginStatement).
class TStatementCanceller {
 public:
  static constexpr std::chrono::milliseconds kRepeat{100};

  explicit TStatementCanceller(TDbSession& session, std::chrono::milliseconds repeat = kRepeat);
  // Ends the repeating and waits for it.
  ~TStatementCanceller();
  TStatementCanceller(const TStatementCanceller&) = delete;
  TStatementCanceller& operator=(const TStatementCanceller&) = delete;

  // From any thread (the stop's): cancels what the module runs now, see above.
  void CancelRunning();

  // Whether the repeating of the last CancelRunning has ended (its statement returned) within
  // `limit`; for the tests.
  bool WaitUntilRepeatingEnds(std::chrono::milliseconds limit);

 private:
  void Repeat(uint64_t statement);

  TDbSession& session_;
  const std::chrono::milliseconds repeat_;
  std::mutex start_mutex_;  // one CancelRunning at a time
  std::thread repeater_;
  bool ending_ = false;     // guarded by the session's call mutex
  bool repeating_ = false;  // the repeater runs; guarded by the session's call mutex
};

}  // namespace kevrin::detail
