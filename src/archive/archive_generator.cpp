#include "archive/archive_generator.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <typeinfo>

#include "base/text_encoding.h"
#include "database/fb_api.h"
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

// The part of a folder name after "xml" as a packet number, or nothing.
std::optional<int64_t> PacketNumberOf(std::string_view name) {
  if (name.size() <= 3 || name.size() > 3 + 18) return std::nullopt;
  int64_t number = 0;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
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

std::string ErrorClassName(const std::exception& error) {
  if (dynamic_cast<const EDatabaseError*>(&error) != nullptr) return "EDatabaseError";
  if (dynamic_cast<const Exception*>(&error) != nullptr) return "Exception";
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name != nullptr ? name : typeid(error).name();
  std::free(name);
  return text;
}

TArchiveGenerator::TArchiveGenerator(TArchiveRunHost host) : host_(std::move(host)) {}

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

std::string TArchiveGenerator::ArchiveFileNameOf(std::string_view number) const {
  return host_.rar_files_dir + "xml" + std::string(number) + ".rar";
}

void TArchiveGenerator::SetPacket(std::string number) {
  PacketNumber = std::move(number);
  ArchiveFileName = ArchiveFileNameOf(PacketNumber);
  WorkFolder = WorkFolderOf(PacketNumber);
}

std::vector<std::string> TArchiveGenerator::FindLeftoverPacketFolders(int64_t limit) const {
  std::vector<std::string> numbers;
  for (const std::string& name : ListFolder(host_.home_folder, "xml*", true, false)) {
    std::optional<int64_t> number = PacketNumberOf(name);
    if (!number || *number > limit) continue;
    numbers.push_back(std::to_string(*number));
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
  const std::vector<std::string>& tables = dm.TableNames();
  if (std::none_of(tables.begin(), tables.end(),
                   [](const std::string& t) { return SameTextAscii(t, "REPL_ITEMS"); })) {
    Log(kNotInstalled);
    return;
  }
  int64_t last_packet = 0;
  {
    auto q = dm.OpenQuery("select current_record_id from repl_data");
    last_packet = q->FieldByName("current_record_id").AsInt64();
  }
  if (!PackLeftovers(last_packet)) return;
  MainPart(dm);
}

void TArchiveGenerator::DropFailedArchive(const TArchiverOutcome& outcome) const {
  // An archiver that failed (a full disk, say) may leave a half-written archive: it is not
  // the packet and must not wait to be sent. The archiver deletes the packed files only
  // once it has packed them all, so the work folder still holds them for the next run.
  // Exit code 1 is the archiver's warning: the archive is made.
  const bool packed =
      outcome.started && outcome.exit_code && (*outcome.exit_code == 0 || *outcome.exit_code == 1);
  if (!packed) std::remove((ArchiveFileName + ".tmp").c_str());
}

bool TArchiveGenerator::PackLeftovers(int64_t last_packet) {
  const std::vector<std::string> numbers = FindLeftoverPacketFolders(last_packet + 1);
  if (numbers.empty()) return true;
  Log(kLeftovers);
  for (const std::string& number : numbers) {
    Step("leftover " + number);
    Log("Генериране на архив " + number);
    SetPacket(number);
    // The archiver empties the folder only once the archive is whole: an archive of a run
    // that died before it got its name, with its folder empty, is that whole archive.
    const bool whole = PathExists(ArchiveFileName + ".tmp") &&
                       ListFolder(WorkFolder, "*.xml", false, true).empty();
    if (!whole) {
      TArchiverOutcome outcome = RunArchiver();
      if (outcome.killed) {
        // The work folder keeps its files for the next run.
        std::remove((ArchiveFileName + ".tmp").c_str());
        return false;
      }
      DropFailedArchive(outcome);
    }
    Step("leftover packed " + number);
    // The folder holds the newer export of this number (its change-log entries were
    // exported again after an earlier archive of it was made): an archive of that name
    // gives way to it under a ".prev" name, as in the main part.
    const std::string packed = ArchiveFileName + ".tmp";
    if (PathExists(packed) && PathExists(ArchiveFileName)) {
      RenameToFreeName(ArchiveFileName, ArchiveFileName + ".prev");
    }
    RenameFileNoReplace(packed, ArchiveFileName);
    ::rmdir(WorkFolder.c_str());
  }
  return true;
}

void TArchiveGenerator::MainPart(TDM& dm) {
  // Export, delete, counter and renames see one state of the database and end together.
  TSnapshotTransaction snapshot(dm);
  {
    auto q = dm.OpenQuery("SELECT * FROM REPL_DATA");
    SetPacket(std::to_string(q->FieldByName("CURRENT_RECORD_ID").AsInt64() + 1));
  }
  ForceDirectories(WorkFolder);

  const auto started = std::chrono::steady_clock::now();
  Log("Начало на процеса - " + NowText());
  const bool exported = ExportPacket(dm);
  Log("Приключено за " + ElapsedText(std::chrono::steady_clock::now() - started) + ".");
  Log(kPacking);
  Step("archiver");
  TArchiverOutcome outcome = RunArchiver();
  if (outcome.killed) {
    // Asked to end while packing: the archive may be half written. Nothing of this run is
    // kept but the work folder, which the next run packs and builds again.
    std::remove((ArchiveFileName + ".tmp").c_str());
    snapshot.Rollback();
    return;
  }
  DropFailedArchive(outcome);
  if (exported) ClearExportedChanges(dm);

  // An archive of this number from an earlier run gives way to the new one only: without
  // a new archive it stays where the packet sender finds it.
  const std::string packed = ArchiveFileName + ".tmp";
  Step("prev");
  if (PathExists(packed) && PathExists(ArchiveFileName)) {
    RenameToFreeName(ArchiveFileName, ArchiveFileName + ".prev");
  }
  Step("tmp");
  if (PathExists(packed) && !RenameFileNoReplace(packed, ArchiveFileName)) {
    // The packet would wait under a name nobody sends: keep the change log instead.
    throw Exception("Архивът " + packed + " не може да бъде преименуван на " + ArchiveFileName);
  }
  Step("folder");
  ::rmdir(WorkFolder.c_str());
  Step("commit");
  snapshot.Commit();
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

TArchiverOutcome TArchiveGenerator::RunArchiver() {
  const TArchiverCall call = ArchiverCall(host_.home_folder, ArchiveFileName + ".tmp", WorkFolder);
  // The archiver adds to an archive that exists. A ".tmp" here was left by a run that died
  // while it packed: most likely a half archive, which must not grow into a packet with
  // files in it twice. This packing starts anew; the old one is kept aside, never sent.
  const std::string packed = ArchiveFileName + ".tmp";
  if (PathExists(packed)) RenameToFreeName(packed, packed + ".prev");
  TArchiverOutcome outcome = RunArchiverProcess(call, host_.terminate_requested);
  if (!outcome.started) {
    Log("Архиваторът не може да бъде стартиран: " + call.CommandLine() +
        " :: " + outcome.start_error);
  } else if (outcome.killed) {
    Log("Архиваторът е спрян при спиране на услугата: " + call.CommandLine());
  } else if (outcome.exit_code && *outcome.exit_code != 0 &&
             !(*outcome.exit_code == kNothingToPack &&
               ListFolder(WorkFolder, "*.xml", false, true).empty())) {
    // (An empty packet leaves nothing to pack: the archiver then only says so.)
    Log("Архиваторът завърши с код " + std::to_string(*outcome.exit_code) + ": " +
        call.CommandLine());
  }
  return outcome;
}

}  // namespace kevrin
