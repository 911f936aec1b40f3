#pragma once

#include "database/service_context.h"
#include "platform/service.h"
#include "platform/timer.h"
#include "runtime/archive_numbers.h"

namespace kevrin {

// The first service: runs the marker-file requests when it is created, owns the log (open
// from its start to its stop) and the list of archive numbers waiting to be sent (open
// from its start to its stop; the context's archive_numbers). It sweeps the old sent
// archives, set-aside files and daily logs (SweepOldFiles) at its start and then on each
// tick of sweep_timer_, once an hour, whatever BlockStandardReplType says.
class TKevrinControllerService : public TService {
 public:
  // Marker files in the home folder: requests to install or remove the replication
  // objects. The result file is HomeFilePath(".txt").
  static constexpr const char* InstallMarker = "install.repl";
  static constexpr const char* UninstallMarker = "uninstall.repl";

  explicit TKevrinControllerService(const TServiceContext& context);
  ~TKevrinControllerService() override;

  // Runs the marker requests: install.repl first, then uninstall.repl. A request whose
  // operation succeeds writes "Replication installed! OK" (or "... uninstalled! OK") and
  // CR LF to the result file, replacing it, and deletes its marker; one that fails keeps
  // its marker for the next process start (the uninstall's error text goes to the
  // context's error report). An error that escapes (the result file cannot be written)
  // deletes the marker and propagates, so a pending uninstall waits for the next start.
  void ServiceCreate() override;
  void ServiceStart() override;
  void ServiceStop() override;

  // The sweep now, its one line to the log; the hourly tick.
  void SweepOldFiles();
  void SweepTimerTick();
  TTimer* WorkTimer() override { return &sweep_timer_; }

  static constexpr uint32_t kSweepIntervalMs = 60 * 60 * 1000;

  // The archive list's scan of RarFilesDir for the names RarFileMask builds (see
  // TArchiveNumbers::ScanArchiveFolder).
  void ScanArchiveFolder();

 private:
  const TServiceContext& context_;
  TTimer sweep_timer_;
};

}  // namespace kevrin
