#include "archive/archive_generator.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <typeinfo>

#include "archive/archive_recovery.h"
#include "base/text_encoding.h"
#include "database/table_export.h"
#include "runtime/file_helpers.h"

namespace kevrin {
namespace {

constexpr const char* kNotInstalled = "Не са инсталирани репликационните обекти на БД!";
constexpr const char* kLeftovers = "Генериране на архиви за предишни пакети...";
constexpr const char* kPacking = "Генериране на архив...";
constexpr const char* kDone = "Процесът приключи!";
constexpr const char* kExporting = "Експортиране на таблица ";
// The archiver's exit code for "no file to add".
constexpr int kNothingToPack = 10;

std::string Trimmed(std::string text) {
  const auto blank = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

std::string Exported(std::string_view table, int64_t rows) {
  return "Експортът на таблица " + std::string(table) + " приключи. " + std::to_string(rows) +
         " записа.";
}

// The current local date and time, "dd.mm.yyyy hh:mm:ss".
std::string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[96];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// A duration as "hh:mm:ss".
std::string ElapsedText(std::chrono::steady_clock::duration elapsed) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  char text[96];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return text;
}

}  // namespace

// Grouped by TABLE_ID alone, the change log is read in the order of its index on
// (TABLE_ID, KEY_VALUE) and the groups come out one after the other; grouped together with
// the name of the joined table, the server first sorts every entry, holding up to its whole
// temporary cache (64 MB by default) in the memory of the process that runs the engine.
const char* const kChangeGroupsSql =
    "SELECT G.TABLE_ID, RT.TABLE_NAME, G.MAX_ID, G.MIN_ID "
    "FROM (SELECT RI.TABLE_ID, MAX(RI.ID) AS MAX_ID, MIN(RI.ID) AS MIN_ID "
    "FROM REPL_ITEMS RI GROUP BY RI.TABLE_ID) G "
    "INNER JOIN REPL_TABLES RT ON RT.ID = G.TABLE_ID";

std::optional<int64_t> LastPacketNumber(TDM& dm) {
  const std::vector<std::string>& tables = dm.TableNames();
  if (std::none_of(tables.begin(), tables.end(),
                   [](const std::string& t) { return SameTextAscii(t, "REPL_ITEMS"); })) {
    return std::nullopt;
  }
  auto q = dm.OpenQuery("select current_record_id from repl_data");
  return q->FieldByName("current_record_id").AsInt64();
}

std::string ErrorClassName(const std::exception& error) {
  if (dynamic_cast<const EDatabaseError*>(&error) != nullptr) return "EDatabaseError";
  if (dynamic_cast<const Exception*>(&error) != nullptr) return "Exception";
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name != nullptr ? name : typeid(error).name();
  std::free(name);
  return text;
}

TArchiveGenerator::TArchiveGenerator(TArchiveRunHost host)
    : host_(std::move(host)), archives_(PacketArchiveFolder(host_.rar_files_dir)) {}

void TArchiveGenerator::Log(const std::string& message) {
  if (host_.log) host_.log(message);
}

void TArchiveGenerator::Step(std::string_view point) {
  if (host_.between_steps) host_.between_steps();
  if (host_.fault_point) host_.fault_point(point);
}

std::string TArchiveGenerator::WorkFolderOf(std::string_view number) const {
  return host_.home_folder + "xml" + std::string(number) + "/";
}

std::string TArchiveGenerator::ArchiveFileNameOf(int64_t number) const {
  return archives_.Path(number, TArchiveState::kWaiting);
}

std::string TArchiveGenerator::ArchivePath(TArchiveState state) const {
  return archives_.Path(packet_, state);
}

void TArchiveGenerator::SetPacket(int64_t number) {
  packet_ = number;
  PacketNumber = std::to_string(number);
  ArchiveFileName = ArchiveFileNameOf(number);
  WorkFolder = WorkFolderOf(PacketNumber);
}

std::vector<int64_t> TArchiveGenerator::FindLeftoverPacketFolders(int64_t limit) const {
  std::vector<int64_t> numbers;
  for (const std::string& name : ListFolder(host_.home_folder, "xml*", true, false)) {
    const std::optional<int64_t> number = PacketNumberOfName(name, "");
    if (!number || *number > limit || !IsRealFolder(host_.home_folder + name)) continue;
    numbers.push_back(*number);
  }
  return numbers;
}

void TArchiveGenerator::Execute() {
  std::unique_ptr<TDM> dm;
  try {
    dm = host_.open_data_module();
    Run(*dm);
  } catch (const std::exception& e) {
    Log("Грешка : " + ErrorClassName(e) + " :: " + e.what());
  }
  dm.reset();  // commits what is left and disconnects
}

void TArchiveGenerator::Run(TDM& dm) {
  // A module whose creation could not connect tries once more here.
  if (!dm.Connected()) dm.Connect(dm.ConnectionString());
  const std::optional<int64_t> last = LastPacketNumber(dm);
  if (!last) {
    Log(kNotInstalled);
    return;
  }
  const int64_t last_packet = *last;
  RecoverArchiveFolders(host_.home_folder, host_.rar_files_dir, last_packet, host_.log,
                        host_.fault_point);
  if (!PackLeftovers(last_packet)) return;
  MainPart(dm);
}

bool TArchiveGenerator::PackLeftovers(int64_t last_packet) {
  const std::vector<int64_t> numbers = FindLeftoverPacketFolders(last_packet);
  if (numbers.empty()) return true;
  Log(kLeftovers);
  for (const int64_t number : numbers) {
    SetPacket(number);
    Step("leftover " + PacketNumber);
    if (!HoldsPacketFiles(WorkFolder)) {
      ::rmdir(WorkFolder.c_str());
      continue;
    }
    Log("Генериране на архив " + PacketNumber);
    const std::string packed = ArchivePath(TArchiveState::kInProgress);
    const std::string folder = WorkFolder.substr(0, WorkFolder.size() - 1);
    if (struct stat st{}; ::lstat(ArchiveFileName.c_str(), &st) == 0) {
      // The committed archive of this number stays the packet: it is never replaced. The
      // folder's files are not in it (an archiver that left them behind, in an older
      // version, still let its run commit); they are kept aside for a person to look at.
      RenameToFreeName(folder, folder + ".kept");
      Log("Архивът " + ArchiveFileName + " вече съществува: папката " + WorkFolder +
          " не е архивирана и е преместена настрана (.kept)");
      continue;
    }
    // The files stay in the folder until their archive is whole, flushed and named: a kill
    // at any point leaves either the folder with every file or the whole archive.
    TArchiverOutcome outcome = RunArchiver(/*delete_packed=*/false);
    if (outcome.killed) {
      std::remove(packed.c_str());
      return false;
    }
    if (!Whole(outcome)) {
      std::remove(packed.c_str());
      continue;  // the folder is packed again by the next run
    }
    Step("leftover packed " + PacketNumber);
    FlushArchive();
    // The folder's files are in the archive now: the folder leaves the leftover names
    // first, so that the archive is taken as whole from here on.
    if (!RenameFileNoReplace(folder, folder + ".done")) {
      Log("Папката " + WorkFolder + " не може да бъде преименувана: архивът " + packed +
          " остава за следващото пускане");
      continue;
    }
    SyncFolder(host_.home_folder);
    Step("leftover moved " + PacketNumber);
    Publish();
    Step("leftover done " + PacketNumber);
    std::error_code error;
    std::filesystem::remove_all(folder + ".done", error);
  }
  return true;
}

bool TArchiveGenerator::Whole(const TArchiverOutcome& outcome) const {
  // Only exit code 0 is a whole archive. Exit code 1, the archiver's warning, means that
  // some files were not packed (they are still in the folder): the packet is not whole and
  // nothing of it is committed or published; the run that follows builds it again.
  if (!outcome.started || outcome.exit_code != 0) return false;
  // Packing with -df empties the folder: a file left behind was not packed.
  return !delete_packed_ || !HoldsPacketFiles(WorkFolder);
}

void TArchiveGenerator::FlushArchive() {
  const std::string packed = ArchivePath(TArchiveState::kInProgress);
  if (!IsOwnRegularFile(packed)) {
    throw Exception("Архивът " + packed + " не е обикновен файл на услугата");
  }
  SyncFile(packed);
  SyncFolder(host_.rar_files_dir);
}

void TArchiveGenerator::Publish() {
  const std::string packed = ArchivePath(TArchiveState::kInProgress);
  if (!RenameFileNoReplace(packed, ArchiveFileName)) {
    // The whole archive waits under its ".tmp" name: the next run names it.
    Log("Архивът " + packed + " не може да бъде преименуван на " + ArchiveFileName);
    return;
  }
  SyncFolder(host_.rar_files_dir);
}

void TArchiveGenerator::MainPart(TDM& dm) {
  // Export, delete and counter see one state of the database and end together in the
  // commit; the archive takes its final name only after that commit.
  TSnapshotTransaction snapshot(dm);
  {
    auto q = dm.OpenQuery("SELECT * FROM REPL_DATA");
    SetPacket(q->FieldByName("CURRENT_RECORD_ID").AsInt64() + 1);
  }
  ForceDirectories(WorkFolder);

  const auto started = std::chrono::steady_clock::now();
  Log("Начало на процеса - " + NowText());
  const bool exported = ExportPacket(dm);
  Log("Приключено за " + ElapsedText(std::chrono::steady_clock::now() - started) + ".");
  Log(kPacking);
  Step("archiver");
  const std::string packed = ArchivePath(TArchiveState::kInProgress);
  TArchiverOutcome outcome = RunArchiver(/*delete_packed=*/true);
  if (outcome.killed) {
    // Asked to end while packing: nothing of this run is kept; the change log keeps it.
    std::remove(packed.c_str());
    snapshot.Rollback();
    return;
  }
  if (!exported) {
    // Nothing to send: no archive, no new number.
    std::remove(packed.c_str());
    snapshot.Rollback();
    ::rmdir(WorkFolder.c_str());
    Log(kDone);
    return;
  }
  if (!Whole(outcome)) {
    std::remove(packed.c_str());
    throw Exception("Архивът " + packed + " не е създаден цял; пакет " + PacketNumber +
                    " ще бъде създаден отново");
  }
  // An archive under this uncommitted number (published before its commit by an older
  // version) is not the packet: it goes aside, the packet takes the name.
  if (struct stat st{}; ::lstat(ArchiveFileName.c_str(), &st) == 0) {
    if (IsOwnRegularFile(ArchiveFileName)) {
      RenameToFreeName(ArchiveFileName, ArchivePath(TArchiveState::kSetAside));
      Log("Архивът " + ArchiveFileName + " на неприключен пакет е преместен настрана (.prev)");
    } else {
      ClearForeignEntry(ArchiveFileName, ArchivePath(TArchiveState::kSetAside), host_.log);
    }
    if (::lstat(ArchiveFileName.c_str(), &st) == 0) {
      throw Exception("Името " + ArchiveFileName + " е заето");
    }
  }
  // The archive is on the disk before the change log that it carries is cleared.
  Step("sync");
  FlushArchive();
  ClearExportedChanges(dm);
  Step("commit");
  snapshot.Commit();
  Step("rename");
  Publish();
  Step("folder");
  ::rmdir(WorkFolder.c_str());
  Log(kDone);
}

bool TArchiveGenerator::ExportPacket(TDM& dm) {
  return PacketNumber == "1" ? ExportSnapshot(dm) : ExportChanges(dm);
}

bool TArchiveGenerator::ExportSnapshot(TDM& dm) {
  MinItemId = -1;
  MaxItemId = -1;
  std::vector<std::string> names;
  for (auto q = dm.OpenQuery("SELECT T1.TABLE_NAME FROM REPL_TABLES T1 ORDER BY T1.TABLE_NAME");
       !q->Eof(); q->Next()) {
    names.push_back(Trimmed(q->Field(0).AsString()));
  }
  names.push_back("REPL_TABLES");
  bool any = false;
  for (const std::string& name : names) {
    Step("export " + name);
    Log(kExporting + name);
    int64_t rows = 0;
    ExportTable(dm, name, WorkFolder, RowsPerFile, rows);
    Log(Exported(name, rows));
    any = any || rows > 0;
  }
  return any;
}

bool TArchiveGenerator::ExportChanges(TDM& dm) {
  MinItemId = std::numeric_limits<int64_t>::max();
  MaxItemId = 0;
  struct TGroup {
    int32_t table_id;
    std::string name;
    int64_t min_id;
    int64_t max_id;
  };
  std::vector<TGroup> groups;
  for (auto q = dm.OpenQuery(kChangeGroupsSql); !q->Eof(); q->Next()) {
    groups.push_back({q->FieldByName("TABLE_ID").AsInteger(),
                      Trimmed(q->FieldByName("TABLE_NAME").AsString()),
                      q->FieldByName("MIN_ID").AsInt64(), q->FieldByName("MAX_ID").AsInt64()});
  }
  bool any = false;
  for (const TGroup& group : groups) {
    MinItemId = std::min(MinItemId, group.min_id);
    MaxItemId = std::max(MaxItemId, group.max_id);
    Step("export " + group.name);
    Log(kExporting + group.name);
    int64_t rows = 0;
    ExportChangedRows(dm, group.name, group.table_id, MinItemId, MaxItemId, WorkFolder, RowsPerFile,
                      rows);
    Log(Exported(group.name, rows));
    any = any || rows > 0;
  }
  Step("export REPL_ITEMS");
  Log(std::string(kExporting) + "REPL_ITEMS");
  int64_t rows = 0;
  ExportRange(dm, "REPL_ITEMS", "ID", MinItemId, MaxItemId, WorkFolder, RowsPerFile, rows);
  Log(Exported("REPL_ITEMS", rows));
  return any || rows > 0;
}

void TArchiveGenerator::ClearExportedChanges(TDM& dm) {
  Step("delete");
  dm.ExecSQL("DELETE FROM REPL_ITEMS WHERE ID BETWEEN " + std::to_string(MinItemId) + " AND " +
             std::to_string(MaxItemId));
  Step("counter");
  dm.ExecSQL("UPDATE REPL_DATA SET CURRENT_RECORD_ID = CURRENT_RECORD_ID + 1;");
}

TArchiverOutcome TArchiveGenerator::RunArchiver(bool delete_packed) {
  delete_packed_ = delete_packed;
  const std::string packed = ArchivePath(TArchiveState::kInProgress);
  const TArchiverCall call = ArchiverCall(host_.home_folder, packed, WorkFolder, delete_packed);
  // The archiver adds to an archive that exists and follows a link in its place. A ".tmp"
  // here is a half archive of a packing that died (never published): this packing starts
  // anew. Anything else in its place is not the service's and is cleared away.
  if (IsOwnRegularFile(packed)) {
    std::remove(packed.c_str());
  } else {
    ClearForeignEntry(packed, ArchivePath(TArchiveState::kInProgressSetAside), host_.log);
  }
  TArchiverOutcome outcome = RunArchiverProcess(call, host_.terminate_requested);
  if (!outcome.started) {
    Log("Архиваторът не може да бъде стартиран: " + call.CommandLine() +
        " :: " + outcome.start_error);
  } else if (outcome.killed) {
    Log("Архиваторът е спрян при спиране на услугата: " + call.CommandLine());
  } else if (outcome.exit_code && *outcome.exit_code != 0 &&
             !(*outcome.exit_code == kNothingToPack && !HoldsPacketFiles(WorkFolder))) {
    // (An empty packet leaves nothing to pack: the archiver then only says so.)
    Log("Архиваторът завърши с код " + std::to_string(*outcome.exit_code) + ": " +
        call.CommandLine());
  }
  return outcome;
}

}  // namespace kevrin
