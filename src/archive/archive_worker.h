#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "archive/archive_generator.h"

namespace kevrin {

// The thread of one archive run. Its log lines and its end are handed to the main thread
// through `post`; each line waits until the main thread has written it. The terminate
// request reaches the run while the archiver runs; a suspended run waits between its steps.
// Destroying the worker cancels the run at its next step (rolling its work back), writes
// any line still waiting from the worker's own thread, and joins it.
class TArchiveWorker {
 public:
  using TPost = std::function<void(std::function<void()>)>;

  // `host.log`, `host.terminate_requested` and `host.between_steps` are the worker's own;
  // `write_log` writes one line on the main thread; `on_end` runs there once the run ended.
  TArchiveWorker(TArchiveRunHost host, int32_t rows_per_file, TPost post,
                 std::function<void(const std::string&)> write_log, std::function<void()> on_end);
  ~TArchiveWorker();
  TArchiveWorker(const TArchiveWorker&) = delete;
  TArchiveWorker& operator=(const TArchiveWorker&) = delete;

  void Start();
  void Terminate();
  bool Terminated() const;
  void Suspend();
  void Resume();
  bool Suspended() const;
  // Waits for the thread to end (after the run posted its end).
  void Join();

 private:
  struct TShared;
  void Body();
  void HandOff(const std::string& message);
  void BetweenSteps();

  std::shared_ptr<TShared> shared_;
  TArchiveRunHost host_;
  int32_t rows_per_file_;
  TPost post_;
  std::function<void()> on_end_;
  std::thread thread_;
};

}  // namespace kevrin
