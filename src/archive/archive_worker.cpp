#include "archive/archive_worker.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/errors.h"

namespace kevrin {

// What the worker shares with the calls it posted: they may run after it is gone.
struct TArchiveWorker::TShared {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> terminated{false};
  bool suspended = false;
  bool cancelled = false;  // the worker is being destroyed
  std::function<void(const std::string&)> write_log;
};

namespace {

// One line on its way to the main thread: written once, by whoever takes it first.
struct TLine {
  std::string text;
  std::atomic<bool> taken{false};
  bool written = false;  // under TShared::mutex
};

}  // namespace

TArchiveWorker::TArchiveWorker(TArchiveRunHost host, int32_t rows_per_file, TPost post,
                               std::function<void(const std::string&)> write_log,
                               std::function<void()> on_end)
    : shared_(std::make_shared<TShared>()),
      host_(std::move(host)),
      rows_per_file_(rows_per_file),
      post_(std::move(post)),
      on_end_(std::move(on_end)) {
  shared_->write_log = std::move(write_log);
  host_.log = [this](const std::string& message) { HandOff(message); };
  host_.terminate_requested = [this] { return Terminated(); };
  auto between = std::move(host_.between_steps);
  host_.between_steps = [this, between] {
    BetweenSteps();
    if (between) between();
  };
}

TArchiveWorker::~TArchiveWorker() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->cancelled = true;
    shared_->terminated = true;
  }
  shared_->changed.notify_all();
  Join();
}

void TArchiveWorker::Start() {
  thread_ = std::thread([this] { Body(); });
}

void TArchiveWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

void TArchiveWorker::Terminate() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->terminated = true;
  }
  shared_->changed.notify_all();
}

bool TArchiveWorker::Terminated() const {
  return shared_->terminated.load();
}

void TArchiveWorker::Suspend() {
  std::lock_guard lock(shared_->mutex);
  shared_->suspended = true;
}

void TArchiveWorker::Resume() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->suspended = false;
  }
  shared_->changed.notify_all();
}

bool TArchiveWorker::Suspended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->suspended;
}

void TArchiveWorker::Body() {
  // The run yields to everything else on the machine.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
  TArchiveGenerator generator(host_);
  generator.RowsPerFile = rows_per_file_;
  generator.Execute();
  std::shared_ptr<TShared> shared = shared_;
  bool cancelled = false;
  {
    std::lock_guard lock(shared->mutex);
    cancelled = shared->cancelled;
  }
  if (!cancelled && on_end_) post_(on_end_);
}

void TArchiveWorker::HandOff(const std::string& message) {
  auto line = std::make_shared<TLine>();
  line->text = message;
  std::shared_ptr<TShared> shared = shared_;
  bool cancelled = false;
  {
    std::lock_guard lock(shared->mutex);
    cancelled = shared->cancelled;
  }
  if (!cancelled) {
    post_([shared, line] {
      if (line->taken.exchange(true)) return;
      if (shared->write_log) shared->write_log(line->text);
      {
        std::lock_guard lock(shared->mutex);
        line->written = true;
      }
      shared->changed.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return line->written || shared->cancelled; });
    if (line->written) return;
  }
  // The main thread no longer serves the worker (it is waiting for it to end): the line
  // is written from here, unless the posted call took it meanwhile.
  if (!line->taken.exchange(true) && shared->write_log) shared->write_log(line->text);
}

void TArchiveWorker::BetweenSteps() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return !shared_->suspended || shared_->terminated; });
  if (shared_->cancelled) throw Exception("Процесът е прекъснат при спиране на програмата.");
}

}  // namespace kevrin
