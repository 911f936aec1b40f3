/*
 * Runs archive generation as a timer-driven service with one worker at a time. Start reloads the
 * settings, checks the database, repairs leftovers and enables the timer; a tick then passes
 * through the block, running and disk-space checks before it builds a host and starts a worker.
 * The worker's end comes back as a call posted to the message loop, which rescans the archive
 * folder, refreshes the figures and joins the thread. The pointer ArchiveGenerator, guarded by
 * worker_mutex_, is the shared state: while it is set, no other run starts. Stop, shutdown and
 * destroy only request the end of a run, while the destructor waits for it.
 */
#include "archive/arc_gen_service.h"

#include "archive/archive_recovery.h"
#include "base/errors.h"
#include "base/stop_flag.h"
#include "base/string_helpers.h"
#include "database/start_check.h"
#include "platform/status_figures.h"
#include "platform/tick_guard.h"
#include "runtime/archive_folder.h"
#include "runtime/archive_numbers.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

constexpr const char* kBlockedMessage = "Първи тип репликация е блокиран!";
constexpr const char* kRunSender = "TArchiveGenerator";

// "<N> at <time>" of the archive with the highest number in the archive folder, waiting or
// sent (its plain name, a regular file), or "none".
TFigureValue NewestArchive(const TArchiveFolder& archives) {
  // Starting at -1 lets an archive numbered 0 count and leaves a negative value as the sign that
  // nothing matched.
  int64_t newest = -1;
  time_t newest_time = 0;
  for (const TArchiveFolderEntry& file : archives.List()) {
    const TArchiveName& archive = file.archive;
    // The list may come in any order, since only a higher number replaces the current one. With 7
    // waiting, 9 sent and a 12 whose copy is 1, the result is 9.
    if ((archive.state != TArchiveState::kWaiting && archive.state != TArchiveState::kSent) ||
        archive.copy != 0 || archive.number <= newest) {
      continue;
    }
    newest = archive.number;
    newest_time = file.modified;
  }
  if (newest < 0) return TFigureValue::Text("none");
  return TFigureValue::NumberAtTime(newest, TServiceStatus::TClock::from_time_t(newest_time));
}

// A byte count of the archive disk as a status figure.
TFigureValue ByteFigure(uint64_t bytes) {
  return TFigureValue::Bytes(static_cast<int64_t>(bytes));
}

// The product is computed in 64 bits: 15 minutes give 900000 ms, but 35792 minutes give
// 2147520000, already more than a 32-bit int holds.
uint32_t ArchiveInterval(const TSettingsValues& values) {
  return TimerIntervalMs(int64_t{values.ArchiveCreationPeriodInMins} * 60 * 1000);
}

}  // namespace

TKevrinArcGenService::TKevrinArcGenService(const TServiceContext& context)
    : TService("KevrinArcGenService", "Kevrin ArcGenService", "TKevrinArcGenService",
               kCreate | kStart | kStop | kPause | kContinue | kShutdown | kDestroy),
      context_(context),
      tmrArchiveGenerator(
          context.loop, [this] { tmrArchiveGeneratorTimer(); }, 60000, false),
      alive_(std::make_shared<TKevrinArcGenService*>(this)) {}

TKevrinArcGenService::~TKevrinArcGenService() {
  // Goes first: a run's end call still queued in the loop holds only a weak pointer, so from here
  // on it finds nothing and does not touch the destroyed service.
  alive_.reset();
  std::unique_ptr<TArchiveWorker> worker;
  {
    // The lock covers only the move. Destroying the worker waits for its thread, and that wait
    // must not hold the mutex.
    std::lock_guard lock(worker_mutex_);
    worker = std::move(ArchiveGenerator);
  }
  worker.reset();  // cancels a run still going and waits for its thread
}

void TKevrinArcGenService::ServiceCreate() {
  tmrArchiveGenerator.SetInterval(ArchiveInterval(*context_.settings.Values()));
}

void TKevrinArcGenService::ServiceStart() {
  context_.settings.ReloadSettings();
  if (context_.settings.Values()->BlockStandardReplType) {
    WriteLog(ClassName(), kBlockedMessage);
    tmrArchiveGenerator.SetEnabled(false);
  }
  // The result stays in force until the next start: after a failed check the ticks refresh the
  // disk figures but start no run.
  can_run_ = CheckDatabaseAtStart(context_, ClassName());
  if (can_run_ && !context_.settings.Values()->BlockStandardReplType) RecoverArchives();
  ShowNewestArchive();
  // A blocked service keeps ticking; its ticks start nothing.
  tmrArchiveGenerator.SetInterval(ArchiveInterval(*context_.settings.Values()));
  tmrArchiveGenerator.SetEnabled(true);
}

void TKevrinArcGenService::RecoverArchives() {
  // What a killed service left (a committed archive still under its ".tmp" name, a work
  // folder of a packet that was rolled back) is put right before the packet sender looks.
  const std::shared_ptr<const TSettingsValues> values = context_.settings.Values();
  TArchiveRunHost host = test_host_;
  const std::string home = host.home_folder.empty() ? HomeFolder() : host.home_folder;
  const auto log = [](const std::string& message) { WriteLog(kRunSender, message); };
  try {
    std::unique_ptr<TDM> dm =
        host.open_data_module ? host.open_data_module() : context_.open_data_module(*values);
    if (!dm->Connected()) return;  // the first run tries again
    // No number comes back when the database has no REPL_ITEMS table; without the last committed
    // packet number, leftovers cannot be judged, so the folders stay untouched.
    if (const std::optional<int64_t> last_packet = LastPacketNumber(*dm)) {
      RecoverArchiveFolders(home, values->RarFilesDir, *last_packet, log);
    }
  } catch (const std::exception& e) {
    log("Грешка : " + ErrorClassName(e) + " :: " + e.what());
  }
}

void TKevrinArcGenService::ServiceStop() {
  tmrArchiveGenerator.SetEnabled(false);
  StopArchiveRun();
}

void TKevrinArcGenService::ServiceShutdown() {
  tmrArchiveGenerator.SetEnabled(false);
  StopArchiveRun();
}

// With no run, the pause succeeds at once. With one, success means it is really suspended; a run
// already asked to end is not suspended and makes the pause report false.
bool TKevrinArcGenService::ServicePause() {
  tmrArchiveGenerator.SetEnabled(false);
  std::lock_guard lock(worker_mutex_);
  if (!ArchiveGenerator) return true;
  if (!ArchiveGenerator->Terminated()) ArchiveGenerator->Suspend();
  return ArchiveGenerator->Suspended() && !ArchiveGenerator->Terminated();
}

bool TKevrinArcGenService::ServiceContinue() {
  {
    std::lock_guard lock(worker_mutex_);
    if (ArchiveGenerator && !ArchiveGenerator->Terminated() && ArchiveGenerator->Suspended()) {
      ArchiveGenerator->Resume();
    }
  }
  tmrArchiveGenerator.SetEnabled(true);
  // The mutex is not recursive, so it is taken again only after the first block has released it. A
  // run that is already terminating makes the answer false, although the timer is enabled again.
  std::lock_guard lock(worker_mutex_);
  return (!ArchiveGenerator || !ArchiveGenerator->Terminated()) && tmrArchiveGenerator.Enabled();
}

void TKevrinArcGenService::ServiceDestroy() {
  tmrArchiveGenerator.SetEnabled(false);
  StopArchiveRun();
}

bool TKevrinArcGenService::Running() const {
  std::lock_guard lock(worker_mutex_);
  return ArchiveGenerator != nullptr;
}

void TKevrinArcGenService::tmrArchiveGeneratorTimer() {
  // The timer is off while the tick works, so a slow look at the disk cannot overlap with another
  // tick.
  tmrArchiveGenerator.SetEnabled(false);
  TTickReenable reenable(*this, tmrArchiveGenerator);
  ShowArchiveDisk(ArchiveDiskFigures(*context_.settings.Values()));
  if (can_run_ && !StopRequested()) StartArchiveRun();
}

// below_floor_ remembers the previous answer, so messages appear only on a change: five ticks
// below the floor and then one above give one error and one resume line. The error text reads
// disk.space without a check, so BelowFloor() may be true only when the space is known; an unknown
// amount lets the run go ahead.
bool TKevrinArcGenService::RoomForRun(const TSettingsValues& values) {
  const TArchiveDiskFigures disk = ArchiveDiskFigures(values);
  if (!disk.BelowFloor()) {
    if (below_floor_) {
      WriteLog(ClassName(),
               "Archive runs resume: the file system of the archive folder has " +
                   (disk.space ? ByteSizeText(disk.space->free_bytes) : "an unknown amount") +
                   " free");
    }
    below_floor_ = false;
    return true;
  }
  if (!below_floor_) {
    const std::string why =
        "No archive run: the file system of the archive folder " +
        ArchiveFolderOf(values).Listed() + " has " + ByteSizeText(disk.space->free_bytes) +
        " free, below the floor of " + ByteSizeText(disk.floor_bytes) +
        " (ArchiveDiskMinFreeMB=" + std::to_string(values.ArchiveDiskMinFreeMB) +
        ", ArchiveDiskMinFreePercent=" + std::to_string(values.ArchiveDiskMinFreePercent) +
        "); runs resume by themselves when there is room";
    WriteLog(ClassName(), why);
    Status().MarkError(why);
    below_floor_ = true;
  }
  return false;
}

void TKevrinArcGenService::StartArchiveRun() {
  const std::shared_ptr<const TSettingsValues> values = context_.settings.Values();
  if (values->BlockStandardReplType) return;
  std::lock_guard lock(worker_mutex_);
  if (ArchiveGenerator) return;
  // The pharmacy's database often shares this disk: the run never fills it.
  if (!RoomForRun(*values)) return;

  // A copy, because the host is moved into the worker below and test_host_ must serve later runs
  // too.
  TArchiveRunHost host = test_host_;
  if (host.home_folder.empty()) host.home_folder = HomeFolder();
  host.rar_files_dir = values->RarFilesDir;
  if (!host.open_data_module) {
    // The run's connection retries end when the service is asked to stop.
    host.open_data_module = [open = context_.open_data_module, settings = *values,
                             stop = &StopFlag()] {
      TStopFlagScope stop_scope(stop);
      return open(settings);
    };
  }
  // The run's end call captures this weak pointer instead of the service itself, because it may
  // still be queued when the service is gone.
  std::weak_ptr<TKevrinArcGenService*> alive = alive_;
  TMessageLoop& loop = context_.loop;
  ArchiveGenerator = std::make_unique<TArchiveWorker>(
      std::move(host), values->SplitDataRowCount,
      [&loop](std::function<void()> call) { loop.Post(std::move(call)); },
      [](const std::string& message) { WriteLog(kRunSender, message); },
      [alive] {
        if (auto service = alive.lock()) (*service)->ArchiveGeneratorOnTerminate();
      });
  ArchiveGenerator->Start();
}

// Only asks and returns. ArchiveGenerator stays set until ArchiveGeneratorOnTerminate clears it,
// so Running() remains true for a while after a stop.
void TKevrinArcGenService::StopArchiveRun() {
  std::lock_guard lock(worker_mutex_);
  if (ArchiveGenerator && !ArchiveGenerator->Terminated()) ArchiveGenerator->Terminate();
}

void TKevrinArcGenService::ArchiveGeneratorOnTerminate() {
  {
    // The lock is released before the folder scan, so pause and continue need not wait for disk
    // work; the pointer stays set meanwhile, which keeps a new run from starting.
    std::lock_guard lock(worker_mutex_);
    if (!ArchiveGenerator) return;
  }
  // The run has posted this call as its last act: its archives are final. The new archive
  // becomes known to the packet sender before the run counts as ended.
  const std::shared_ptr<const TSettingsValues> values = context_.settings.Values();
  context_.archive_numbers.ScanArchiveFolder(values->RarFilesDir, values->RarFileMask);
  ShowNewestArchive();
  std::unique_ptr<TArchiveWorker> worker;
  {
    std::lock_guard lock(worker_mutex_);
    worker = std::move(ArchiveGenerator);
  }
  // Joined after the mutex is released, so that waiting for the thread blocks nobody who needs the
  // lock.
  if (worker) worker->Join();
}

void TKevrinArcGenService::ShowNewestArchive() {
  const std::shared_ptr<const TSettingsValues> values = context_.settings.Values();
  Status().SetFigure(status_figures::kLastArchive, NewestArchive(ArchiveFolderOf(*values)));
  ShowArchiveDisk(ArchiveDiskFigures(*values));
}

// The file count and size are shown in any case; free space and floor both read "unknown" when the
// file system gave no figures, so that a zero is not taken for a full disk.
void TKevrinArcGenService::ShowArchiveDisk(const TArchiveDiskFigures& disk) {
  const TFigureValue unknown = TFigureValue::Text("unknown");
  Status().SetFigure(status_figures::kArchiveFolderFiles,
                     TFigureValue::Number(static_cast<int64_t>(disk.folder.files)));
  Status().SetFigure(status_figures::kArchiveFolderBytes, ByteFigure(disk.folder.bytes));
  Status().SetFigure(status_figures::kFreeBytes,
                     disk.space ? ByteFigure(disk.space->free_bytes) : unknown);
  Status().SetFigure(status_figures::kMinFreeBytes,
                     disk.space ? ByteFigure(disk.floor_bytes) : unknown);
}

}  // namespace kevrin
