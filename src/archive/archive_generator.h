#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archiver.h"
#include "database/data_module.h"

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
// The export, the delete of the exported log entries, the counter's advance, the renames
// and the commit happen in one snapshot transaction: entries that other connections commit
// meanwhile are neither exported nor deleted, and stay for the next packet. An error rolls
// all of it back; the next run packs the left work folder and builds the packet again.
class TArchiveGenerator {
 public:
  explicit TArchiveGenerator(TArchiveRunHost host);

  // The whole run; reports only through the log and never throws.
  void Execute();

  int32_t RowsPerFile = 100;

  // The numbers K of the folders xml<K> in the home folder with K <= limit, in listing
  // order.
  std::vector<std::string> FindLeftoverPacketFolders(int64_t limit) const;

  // Names of packet `number`.
  std::string WorkFolderOf(std::string_view number) const;
  std::string ArchiveFileNameOf(std::string_view number) const;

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
  // Packs WorkFolder into a new ArchiveFileName + ".tmp" (one left by a killed run is
  // moved aside to a ".tmp.prev" name first); logs an archiver that cannot be started or
  // ends with an error.
  TArchiverOutcome RunArchiver();
  // Removes the archive a failed archiver left half written.
  void DropFailedArchive(const TArchiverOutcome& outcome) const;
  void ClearExportedChanges(TDM& dm);
  void SetPacket(std::string number);

  TArchiveRunHost host_;
  int64_t MinItemId = 0;
  int64_t MaxItemId = 0;
  std::string WorkFolder;
  std::string PacketNumber;
  std::string ArchiveFileName;
};

// The change log per replicated table: TABLE_ID, TABLE_NAME, MAX_ID and MIN_ID, the highest
// and lowest entry of the table, for every table with entries.
extern const char* const kChangeGroupsSql;

// The class name of an error as the run's error line shows it.
std::string ErrorClassName(const std::exception& error);

}  // namespace kevrin
