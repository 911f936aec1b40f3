#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "archive/archive_generator.h"
#include "archive/archive_worker.h"
#include "database/service_context.h"
#include "platform/message_loop.h"
#include "platform/service.h"
#include "platform/timer.h"
#include "runtime/archive_disk.h"

namespace kevrin {

// The second service: on each tick of tmrArchiveGenerator it starts one archive run on a
// worker thread, unless a run is still going, the first replication type is blocked, the
// start's database check failed or the archive folder's file system has less free space
// than its floor (ArchiveDiskMinFreeMB / ArchiveDiskMinFreePercent: logged once per stretch
// below it and shown as the last error; runs resume by themselves when there is room). When
// a run ends, the controller's list of archive numbers learns about the new archive.
class TKevrinArcGenService : public TService {
 public:
  explicit TKevrinArcGenService(const TServiceContext& context);
  ~TKevrinArcGenService() override;

  void ServiceCreate() override;
  void ServiceStart() override;
  void ServiceStop() override;
  bool ServicePause() override;
  bool ServiceContinue() override;
  void ServiceShutdown() override;
  void ServiceDestroy() override;

  void tmrArchiveGeneratorTimer();
  // The worker's end, on the main thread.
  void ArchiveGeneratorOnTerminate();

  bool CanRun() const { return can_run_.load(); }
  TTimer& Timer() { return tmrArchiveGenerator; }
  TTimer* WorkTimer() override { return &tmrArchiveGenerator; }
  // True while a run exists.
  bool Running() const;

  // Tests: what every run gets from its host besides the settings (an empty member keeps
  // the default: the home folder, the context's data module, no fault points).
  void SetRunHostForTests(TArchiveRunHost host) { test_host_ = std::move(host); }

 private:
  // The unit of work of a tick.
  void StartArchiveRun();
  // Asks a running archive run to end.
  void StopArchiveRun();
  // Puts right what a killed run left in the archive and home folders
  // (RecoverArchiveFolders); an error is logged, never fails the start.
  void RecoverArchives();
  // The status figure "last archive": the newest archive in RarFilesDir.
  void ShowNewestArchive();
  // The status figures of the archive folder and its file system (ArchiveDiskFigures).
  void ShowArchiveDisk(const TArchiveDiskFigures& disk);
  // Whether the archive folder's file system has room for a run; logs the start and the
  // end of a stretch below the floor.
  bool RoomForRun(const TSettingsValues& values);

  const TServiceContext& context_;
  std::atomic<bool> can_run_{false};
  TTimer tmrArchiveGenerator;
  mutable std::mutex worker_mutex_;  // ArchiveGenerator is read from the control thread
  std::unique_ptr<TArchiveWorker> ArchiveGenerator;
  // Posted calls of a run check this before they reach the service.
  std::shared_ptr<TKevrinArcGenService*> alive_;
  TArchiveRunHost test_host_;
  bool below_floor_ = false;  // the last tick found too little free space (main thread)
};

}  // namespace kevrin
