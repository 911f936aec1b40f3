#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archiver.h"
#include "database/data_module.h"
#include "runtime/archive_folder.h"

namespace kevrin {

// What one archive run needs from the code that runs it.
struct TArchiveRunHost {
  std::string home_folder;    // ends in "/": the work folders xml<N>/ and the archiver "rar"
  std::string rar_files_dir;  // RarFilesDir, a prefix of the archive names
  // Opens the run's own data module (on the run's thread).
  std::function<std::unique_ptr<TDM>()> open_data_module;
  // Hands one line to the log with the run as the sender (TArchiveGenerator).
  std::function<void(const std::string& message)> log;
  // True once the run has been asked to end; consulted while the archiver runs.
  std::function<bool()> terminate_requested;
  // Called between the steps of the run: a paused run waits here.
  std::function<void()> between_steps;
  // Tests: called at every named point of the run; an error it throws is handled as an
  // error of that point.
  std::function<void(std::string_view point)> fault_point;
};

// One run of the archive generator: turns the change log into the numbered packet
// xml<N>.rar. Packet 1 is every row of every replicated table; later packets carry the
// rows logged since the previous packet and the log entries themselves.
//
// The order of a run, with L the number of the last committed packet:
//  1. recovery (RecoverArchiveFolders): a whole ".tmp" of a committed number takes its
//     name, a ".tmp" of a higher number and the work folder xml<L+1> are removed;
//  2. leftover folders xml<K>, K <= L (files of a committed packet that never got an
//     archive): packed without deleting, flushed, the folder renamed xml<K>.done, the
//     archive named, the folder removed;
//  3. the main part, in one snapshot transaction: export into xml<L+1>/, pack into
//     xml<L+1>.rar.tmp (only exit code 0 with the folder emptied is a whole archive;
//     anything else rolls back), flush the ".tmp" and the archive folder, delete the
//     exported range and advance the counter, commit, rename the ".tmp" to its final name
//     (never replacing), flush the archive folder, remove the work folder.
// The commit is the single point of truth: a number is published only once committed, and
// a committed archive is never replaced or moved aside.
class TArchiveGenerator {
 public:
  explicit TArchiveGenerator(TArchiveRunHost host);

  // The whole run; reports only through the log and never throws.
  void Execute();

  int32_t RowsPerFile = 100;

  // The numbers K of the folders xml<K> (named exactly so, real folders) in the home
  // folder with K <= limit, in listing order.
  std::vector<int64_t> FindLeftoverPacketFolders(int64_t limit) const;

  // Names of packet `number`: its work folder and its archive (PacketArchiveFolder).
  std::string WorkFolderOf(std::string_view number) const;
  std::string ArchiveFileNameOf(int64_t number) const;

 private:
  void Log(const std::string& message);
  void Step(std::string_view point);
  void Run(TDM& dm);
  // False when the run was asked to end while the archiver ran.
  bool PackLeftovers(int64_t last_packet);
  void MainPart(TDM& dm);
  bool ExportPacket(TDM& dm);
  bool ExportSnapshot(TDM& dm);
  bool ExportChanges(TDM& dm);
  // Packs WorkFolder into a new ArchiveFileName + ".tmp" (what was in that place before is
  // removed or cleared away); logs an archiver that cannot be started, is killed or ends
  // with an error.
  TArchiverOutcome RunArchiver(bool delete_packed);
  // Whether the last RunArchiver made the whole archive.
  bool Whole(const TArchiverOutcome& outcome) const;
  // Checks that the ".tmp" is the service's own regular file and flushes it and the
  // archive folder to the disk; throws when it cannot.
  void FlushArchive();
  // Renames the ".tmp" to ArchiveFileName (never replacing) and flushes the folder; a
  // failed rename is logged and leaves the ".tmp" for the next run.
  void Publish();
  void ClearExportedChanges(TDM& dm);
  void SetPacket(int64_t number);
  // The path of the current packet's archive in `state`.
  std::string ArchivePath(TArchiveState state) const;

  TArchiveRunHost host_;
  TArchiveFolder archives_;
  int64_t packet_ = 0;
  int64_t MinItemId = 0;
  int64_t MaxItemId = 0;
  std::string WorkFolder;
  std::string PacketNumber;
  std::string ArchiveFileName;
  bool delete_packed_ = true;
};

// The change log per replicated table: TABLE_ID, TABLE_NAME, MAX_ID and MIN_ID, the highest
// and lowest entry of the table, for every table with entries.
extern const char* const kChangeGroupsSql;

// The number of the last committed packet (REPL_DATA.CURRENT_RECORD_ID), or nothing when
// the replication objects are not installed (no table REPL_ITEMS).
std::optional<int64_t> LastPacketNumber(TDM& dm);

// The class name of an error as the run's error line shows it.
std::string ErrorClassName(const std::exception& error);

}  // namespace kevrin
