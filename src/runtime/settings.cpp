#include "runtime/settings.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/string_helpers.h"
#include "base/text_encoding.h"
#include "runtime/file_helpers.h"
#include "runtime/home_folder_check.h"
#include "runtime/ini_file.h"
#include "runtime/log.h"

namespace kevrin {
namespace {

constexpr std::string_view kSection = "Main";
constexpr int32_t kDefaultNomSyncCheckPeriodInMins = 2;

enum class TForm {
  kString,      // the text as read
  kInteger,     // decimal, "$hex" or "0xhex"; anything else gives the default
  kFlagText,    // set exactly when the text is "1"; written "1"/"0"
  kFlagNumber,  // read as integer, set exactly when it is 1; written 1/0
};

// What an integer key allows; a value outside it is kept (its meaning stays as it is) and
// reported with what it does.
enum class TRange {
  kAny,
  kPositive,     // a count or a time-out
  kTimer,        // a timer interval: 0 or less never fires
  kNonNegative,  // a count of retries or seconds
  kPort,         // a TCP port, 1 to 65535
  kPercent,      // 0 to 100
};

// One key of the settings file, with all that the reading, the write-back, the README's
// settings table and CHECK know of it.
struct TKeyDef {
  const char* name;
  TForm form;
  const char* meaning;  // completed by the folder, minimum and write-back notes (Meaning)
  // The member the key fills, the one of its form; none for the minutes key.
  std::string TSettingsValues::*text = nullptr;
  int32_t TSettingsValues::*number = nullptr;
  bool TSettingsValues::*flag = nullptr;
  // The default, the one of its form. A folder's text is its place inside the home folder.
  const char* text_default = "";
  int32_t number_default = 0;
  bool flag_default = false;
  // The service's own folder: a default inside the home folder, created by every reload,
  // never to be writable by another user.
  bool folder = false;
  TRange range = TRange::kAny;
  // A lower bound: a smaller value is raised to it and reported as below "the least
  // <minimum_of>".
  std::optional<int32_t> minimum = std::nullopt;
  const char* minimum_of = "";
  bool required = false;  // the jobs need a value: CHECK reports an empty one
  bool written_back = true;

  TKeyDef AtLeast(int32_t value, const char* of) const {
    TKeyDef key = *this;
    key.minimum = value;
    key.minimum_of = of;
    return key;
  }
  TKeyDef Required() const {
    TKeyDef key = *this;
    key.required = true;
    return key;
  }
};

using V = TSettingsValues;

TKeyDef Text(const char* name, std::string V::*member, const char* value, const char* meaning) {
  return {.name = name,
          .form = TForm::kString,
          .meaning = meaning,
          .text = member,
          .text_default = value};
}
TKeyDef Folder(const char* name, std::string V::*member, const char* inside_home,
               const char* meaning) {
  TKeyDef key = Text(name, member, inside_home, meaning);
  key.folder = true;
  return key;
}
TKeyDef Number(const char* name, int32_t V::*member, int32_t value, TRange range,
               const char* meaning) {
  return {.name = name,
          .form = TForm::kInteger,
          .meaning = meaning,
          .number = member,
          .number_default = value,
          .range = range};
}
TKeyDef FlagText(const char* name, bool V::*member, bool value, const char* meaning) {
  return {.name = name,
          .form = TForm::kFlagText,
          .meaning = meaning,
          .flag = member,
          .flag_default = value};
}
TKeyDef FlagNumber(const char* name, bool V::*member, bool value, const char* meaning) {
  return {.name = name,
          .form = TForm::kFlagNumber,
          .meaning = meaning,
          .flag = member,
          .flag_default = value};
}

bool IsMinutesKey(const TKeyDef& key) {
  return key.text == nullptr && key.number == nullptr && key.flag == nullptr;
}

// The key that only supplies the default of NomSyncCheckPeriodInMiliS; it has no member.
constexpr const char* kNomSyncMinutesKey = "NomSyncCheckPeriodInMins";

// A key named as the member it fills: the field names of TSettingsValues are the INI keys.
#define KEVRIN_SETTING(member) #member, &TSettingsValues::member

// Every key in the order it is read and written back: a new setting is a member of
// TSettingsValues and a row here.
const std::vector<TKeyDef>& Keys() {
  static const std::vector<TKeyDef> kKeys = {
      Text(KEVRIN_SETTING(DataBaseHost), "127.0.0.1",
           "Host of the Firebird server holding the pharmacy database; empty: the engine inside "
           "the process opens the file itself"),
      Text(KEVRIN_SETTING(DataBaseFolder), "/opt/Orvenda/LorvanXP2/Data/",
           "Folder of the pharmacy database file LorvanXP2.gdb"),
      Folder(KEVRIN_SETTING(RarFilesDir), "Archives/",
             "Folder of the numbered archives waiting to be sent"),
      Number(KEVRIN_SETTING(SplitDataRowCount), 100, TRange::kPositive,
             "Rows per XML file of an archive"),
      Text(KEVRIN_SETTING(LorvanCentralServerIPAddress), "127.0.0.1",
           "Address of the chain's central server (command channel, data channel and FTP)")
          .Required(),
      Number(KEVRIN_SETTING(LorvanCentralServerCommunicationPort), 3052, TRange::kPort,
             "TCP port of the central server's command channel"),
      Number(KEVRIN_SETTING(ClientPharmacyID), 1, TRange::kAny,
             "The pharmacy's customer code at the central server; the FTP user is \"pharm\" "
             "followed by it"),
      Text(KEVRIN_SETTING(ClientPharmacyPassword), "",
           "The pharmacy's password at the central server and for FTP"),
      Number(KEVRIN_SETTING(TCPClientConnTimeOut), kMinTCPClientConnTimeOut, TRange::kAny,
             "Connect time-out towards the central server, ms")
          .AtLeast(kMinTCPClientConnTimeOut, "time-out"),
      Number(KEVRIN_SETTING(TCPClientReadTimeOut), kMinTCPClientReadTimeOut, TRange::kAny,
             "Reply time-out of the central server, ms")
          .AtLeast(kMinTCPClientReadTimeOut, "time-out"),
      Number(KEVRIN_SETTING(ArchiveCreationPeriodInMins), 10, TRange::kTimer,
             "Minutes between two archive runs"),
      Number(KEVRIN_SETTING(PacketSendPeriodInMins), 10, TRange::kTimer,
             "Minutes between two rounds of archive uploads"),
      {.name = kNomSyncMinutesKey,
       .form = TForm::kInteger,
       .meaning = "Only the default of NomSyncCheckPeriodInMiliS (minutes)",
       .number_default = kDefaultNomSyncCheckPeriodInMins,
       .written_back = false},
      Number(KEVRIN_SETTING(NomSyncCheckPeriodInMiliS), kDefaultNomSyncCheckPeriodInMins * 60000,
             TRange::kTimer,
             "Milliseconds between two catalogue sync passes (the central server may set the "
             "next one)"),
      Number(KEVRIN_SETTING(SendTimeOut), 600000, TRange::kPositive,
             "Reply time-out of an FTP upload, ms"),
      Number(KEVRIN_SETTING(FileTransferPort), 21, TRange::kPort,
             "TCP port of the central FTP server"),
      Text(KEVRIN_SETTING(RarFileMask), "xml%d.rar",
           "Name pattern of the archives; %d is the archive number"),
      Text(KEVRIN_SETTING(AlreadySentExt), ".sent",
           "Extension given to an archive once it is sent"),
      FlagText(KEVRIN_SETTING(UseDebugMode), false, "1: the log also gets the debug lines"),
      FlagText(KEVRIN_SETTING(UsePassiveMode), true,
               "1: passive FTP (the service opens the data connection)"),
      FlagText(KEVRIN_SETTING(UseFtpTls), false,
               "1: FTP only over explicit TLS (control and data connections; passive mode "
               "only), the server's certificate verified; 0: plain FTP"),
      Text(KEVRIN_SETTING(FtpTlsCaFile), "",
           "File of the certificate authorities (PEM) that FTP over TLS trusts instead of the "
           "system's; empty: the system's CA store"),
      FlagText(KEVRIN_SETTING(UseSecondaryDataProtocol), false,
               "1: archives go over the central server's data channel instead of FTP"),
      Number(KEVRIN_SETTING(SecondaryDataPort), 3053, TRange::kPort,
             "TCP port of the central server's data channel"),
      Folder(KEVRIN_SETTING(NomObjectDataDir), "KevrinNomObjectData/",
             "Folder for catalogue object data files"),
      Number(KEVRIN_SETTING(ConnectToDBMaxTryCount), 30, TRange::kNonNegative,
             "Connection retries towards the database (attempts = this + 1)"),
      Number(KEVRIN_SETTING(ConnectToDBAttemptIntervalInSec), 1, TRange::kNonNegative,
             "Seconds between two connection attempts"),
      FlagNumber(KEVRIN_SETTING(BlockStandardReplType), true,
                 "1: no archives are built or sent (the catalogue sync still runs); 0: both run"),
      Text(KEVRIN_SETTING(DataBaseUser), "SYSDBA", "Database account of every connection")
          .Required(),
      Text(KEVRIN_SETTING(DataBasePassword), "", "Password of that account"),
      Text(KEVRIN_SETTING(ReplicatorPassword), "",
           "Password given to the database user REPLICATOR when the replication objects are "
           "installed"),
      Number(KEVRIN_SETTING(SentArchivesKeepDays), 30, TRange::kNonNegative,
             "Days a sent archive is kept after its sending, then the hourly sweep removes it; "
             "0: kept for ever"),
      Number(KEVRIN_SETTING(SetAsideFilesKeepDays), 30, TRange::kNonNegative,
             "Days a set-aside file of the archive folder (.prev, .tmp.prev) is kept; 0: for ever"),
      Number(KEVRIN_SETTING(LogFilesKeepDays), 90, TRange::kNonNegative,
             "Days a daily log is kept (by its file time); 0: for ever"),
      Number(KEVRIN_SETTING(ArchiveDiskMinFreeMB), 1024, TRange::kNonNegative,
             "Free MiB the file system of RarFilesDir must keep: below it (or below "
             "ArchiveDiskMinFreePercent, whichever is larger) no archive run starts"),
      Number(KEVRIN_SETTING(ArchiveDiskMinFreePercent), 5, TRange::kPercent,
             "Free space the file system of RarFilesDir must keep, in percent of its size (see "
             "ArchiveDiskMinFreeMB)"),
      Text(KEVRIN_SETTING(MetricsTextFile), "",
           "File rewritten after every service tick with the status in the Prometheus text "
           "format (for node_exporter's textfile collector, name ending in .prom); empty: none"),
  };
  // A row must fill the member of its form (the minutes key none, and it is never written
  // back); folders and required keys are texts, minimums integers. Checked once, on the
  // first use: a row that breaks this fails every reading and every test at once.
  static const bool kWellFormed = [] {
    for (const TKeyDef& key : kKeys) {
      const int members = (key.text != nullptr) + (key.number != nullptr) + (key.flag != nullptr);
      const bool has_its_member = key.form == TForm::kString    ? key.text != nullptr
                                  : key.form == TForm::kInteger ? key.number != nullptr
                                                                : key.flag != nullptr;
      if (IsMinutesKey(key) ? key.written_back : members != 1 || !has_its_member) return false;
      if ((key.folder || key.required) && key.form != TForm::kString) return false;
      if (key.minimum && key.number == nullptr) return false;
    }
    return true;
  }();
  if (!kWellFormed)
    throw std::logic_error("The settings table has a row that does not fit its form");
  return kKeys;
}

#undef KEVRIN_SETTING

// What a key means for the administrator: its own text and what its table row says of it.
std::string Meaning(const TKeyDef& key) {
  std::string meaning = key.meaning;
  if (key.folder) meaning += "; created when missing";
  if (key.minimum) {
    const std::string least = std::to_string(*key.minimum);
    meaning += "; values below " + least + " count as " + least;
  }
  if (!key.written_back) meaning += "; never written back";
  return meaning;
}

// Sets every member to its key's default: a folder inside `home_folder` (ends in "/"), or
// empty without one.
void SetDefaults(TSettingsValues& values, const std::string* home_folder) {
  for (const TKeyDef& key : Keys()) {
    if (IsMinutesKey(key)) continue;
    switch (key.form) {
      case TForm::kString:
        if (!key.folder) {
          values.*key.text = key.text_default;
        } else if (home_folder != nullptr) {
          values.*key.text = *home_folder + key.text_default;
        }
        break;
      case TForm::kInteger:
        values.*key.number = key.number_default;
        break;
      case TForm::kFlagText:
      case TForm::kFlagNumber:
        values.*key.flag = key.flag_default;
        break;
    }
  }
}

// The value text written back for a key.
std::string ValueText(const TSettingsValues& values, const TKeyDef& key) {
  switch (key.form) {
    case TForm::kString:
      return values.*key.text;
    case TForm::kInteger:
      return std::to_string(values.*key.number);
    case TForm::kFlagText:
    case TForm::kFlagNumber:
      return (values.*key.flag) ? "1" : "0";
  }
  return {};
}

// A text from the file as a report quotes it: whole up to kMaxQuotedSettingsText bytes,
// else its beginning (not cut inside a UTF-8 sequence) and its length, so a line of junk
// does not flood the log.
std::string Quoted(std::string_view text) {
  if (text.size() <= kMaxQuotedSettingsText) return std::string(text);
  size_t cut = kMaxQuotedSettingsText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) +
         " bytes in all)";
}

// "<Key>=<value> <reason>; <used> is used", the report of one value.
std::string ValueProblem(const char* key, const std::string& value, const std::string& reason,
                         const std::string& used) {
  return std::string("The setting ") + key + "=" + Quoted(value) + " " + reason + "; " + used +
         " is used";
}

// The reason an integer value lies outside what its key allows, or "".
std::string RangeProblem(TRange range, int32_t value) {
  switch (range) {
    case TRange::kAny:
      return "";
    case TRange::kPositive:
      return value > 0 ? "" : "is not positive";
    case TRange::kTimer:
      return value > 0 ? "" : "is not positive, so the timer never fires";
    case TRange::kNonNegative:
      return value >= 0 ? "" : "is negative";
    case TRange::kPort:
      return value >= 1 && value <= 65535 ? "" : "is no TCP port (1 to 65535)";
    case TRange::kPercent:
      return value >= 0 && value <= 100 ? "" : "is no percentage (0 to 100)";
  }
  return "";
}

// The lines of [Main] a reader would not expect: no key=value, an unknown key, a key that
// repeats an earlier one (the first one counts).
void CheckLines(const TIniFile& file, std::vector<std::string>& problems) {
  if (file.HasContent() && !file.HasSection(kSection)) {
    problems.push_back("The settings file has no section [Main]; every setting takes its default");
    return;
  }
  for (const TIniFile::TSectionLine& line : file.LinesBeforeAnySection()) {
    problems.push_back(
        "Line " + std::to_string(line.line_number) +
        " of the settings file lies before [Main] and is ignored: " + Quoted(line.text));
  }
  std::vector<std::pair<std::string, size_t>> seen;
  for (const TIniFile::TSectionLine& line : file.SectionLines(kSection)) {
    const std::string where = "Line " + std::to_string(line.line_number) + " of the settings file";
    if (!line.is_key) {
      problems.push_back(where + " is no key=value line and is ignored: " + Quoted(line.text));
      continue;
    }
    bool known = false;
    for (const TKeyDef& key : Keys()) known = known || SameTextAscii(key.name, line.name);
    if (!known) {
      problems.push_back(where + " names no setting and is ignored: " + Quoted(line.text));
      continue;
    }
    bool repeated = false;
    for (const auto& [name, number] : seen) {
      if (SameTextAscii(name, line.name)) {
        problems.push_back(where + " repeats the setting of line " + std::to_string(number) +
                           " and is ignored: " + Quoted(line.text));
        repeated = true;
        break;
      }
    }
    if (!repeated) seen.emplace_back(line.name, line.line_number);
  }
}

}  // namespace

std::optional<int32_t> ParseSettingsInteger(std::string_view text) {
  bool hex = false;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    hex = true;
  } else if (!text.empty() && text.front() == '$') {
    text.remove_prefix(1);
    hex = true;
  } else if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = first + text.size();
  if (hex) {
    // Hexadecimal digits fill the 32 bits: $FFFFFFFF reads as -1.
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, 16);
    if (error != std::errc() || end != last) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  int32_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value, 10);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

TSettingsValues::TSettingsValues() {
  SetDefaults(*this, nullptr);
}

namespace {

// The minutes key: the default of NomSyncCheckPeriodInMiliS, in minutes. `minutes` holds
// the default and is left at the value read. The millisecond key is read after it and wins
// when present; then a minutes text is not judged.
void ReadSyncPeriodMinutes(const TKeyDef& key, const std::optional<std::string>& text,
                           bool millis_present, int32_t& minutes, TSettingsValues& values,
                           std::vector<std::string>& problems) {
  if (text) {
    const std::optional<int32_t> parsed = ParseSettingsInteger(*text);
    if (parsed) {
      minutes = *parsed;
    } else if (!millis_present) {
      problems.push_back(ValueProblem(key.name, *text, "is not an integer",
                                      "the default " + std::to_string(minutes)));
    }
  }
  // Clamped rather than wrapped: a huge minute count must not turn into a negative interval.
  const int64_t millis = static_cast<int64_t>(minutes) * 60000;
  values.NomSyncCheckPeriodInMiliS = static_cast<int32_t>(std::clamp<int64_t>(
      millis, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  if (text && !millis_present && values.NomSyncCheckPeriodInMiliS <= 0) {
    problems.push_back(ValueProblem(
        key.name, *text,
        "gives NomSyncCheckPeriodInMiliS=" + std::to_string(values.NomSyncCheckPeriodInMiliS) +
            ", which is not positive, so the nomenclature sync timer never fires",
        std::to_string(values.NomSyncCheckPeriodInMiliS)));
  }
}

// Sets the member of one key present in the file from its text; a text the key's form does
// not allow keeps the default (or reads as off) and is reported.
void ReadKey(const TKeyDef& key, const std::string& text, TSettingsValues& values,
             std::vector<std::string>& problems) {
  switch (key.form) {
    case TForm::kString:
      values.*key.text = text;
      break;
    case TForm::kInteger: {
      int32_t& member = values.*key.number;
      if (const std::optional<int32_t> parsed = ParseSettingsInteger(text)) {
        member = *parsed;
        if (const std::string reason = RangeProblem(key.range, member); !reason.empty()) {
          problems.push_back(ValueProblem(key.name, text, reason, std::to_string(member)));
        }
      } else {
        problems.push_back(ValueProblem(key.name, text, "is not an integer",
                                        "the default " + std::to_string(member)));
      }
      break;
    }
    case TForm::kFlagText:
      values.*key.flag = text == "1";
      if (text != "1" && text != "0") {
        problems.push_back(ValueProblem(key.name, text, "is neither 1 nor 0", "0 (off)"));
      }
      break;
    case TForm::kFlagNumber: {
      const std::optional<int32_t> parsed = ParseSettingsInteger(text);
      bool& member = values.*key.flag;
      if (!parsed) {
        problems.push_back(
            ValueProblem(key.name, text, "is not an integer",
                         std::string("the default ") + (member ? "1 (on)" : "0 (off)")));
      } else {
        member = *parsed == 1;
        if (*parsed != 0 && *parsed != 1) {
          problems.push_back(ValueProblem(key.name, text, "is neither 1 nor 0", "0 (off)"));
        }
      }
      break;
    }
  }
}

// The lower bounds, once every value is read: their reports follow those of the values.
void RaiseToMinimums(const TIniFile& file, TSettingsValues& values,
                     std::vector<std::string>& problems) {
  for (const TKeyDef& key : Keys()) {
    if (!key.minimum) continue;
    int32_t& member = values.*key.number;
    if (member >= *key.minimum) continue;
    if (const std::optional<std::string> text = file.Read(kSection, key.name)) {
      problems.push_back(ValueProblem(key.name, *text,
                                      std::string("is below the least ") + key.minimum_of,
                                      std::to_string(*key.minimum)));
    }
    member = *key.minimum;
  }
}

// Creates the service's own folders when missing; with kRefuse, a folder another user may
// write in raises EUnsafeFolder.
void PrepareDataFolders(TSettingsValues& values, TUnsafeFolders unsafe_folders) {
  for (const TKeyDef& key : Keys()) {
    if (!key.folder) continue;
    const std::string& folder = values.*key.text;
    if (folder.empty()) throw Exception("Unable to create directory");
    // Never writable by others, whatever the umask: the next reload would refuse it.
    ForceDirectories(folder, 0755);
  }
  if (unsafe_folders == TUnsafeFolders::kRefuse) {
    // The services open and rename files by name in these folders; a user who may write
    // there could put links or FIFOs under those names.
    for (const auto& [key, folder] : OwnFolderSettings(values)) {
      if (const std::string why = FolderSafetyProblem(folder); !why.empty()) {
        throw EUnsafeFolder("The folder " + key + "=" + folder + " " + why +
                            "; another user could plant links and files there. Refusing to "
                            "use it");
      }
    }
  }
}

}  // namespace

TOptions::TOptions(std::string ini_path, std::string home_folder, TUnsafeFolders unsafe_folders)
    : ini_path_(std::move(ini_path)),
      home_folder_(IncludeTrailingPathDelimiter(home_folder)),
      unsafe_folders_(unsafe_folders) {
  ReloadSettings();
}

void TOptions::ReloadSettings() {
  const TIniFile file = TIniFile::Load(ini_path_);
  auto values = std::make_shared<TSettingsValues>();
  SetDefaults(*values, &home_folder_);
  std::vector<std::string> problems;
  CheckLines(file, problems);

  const bool millis_present = file.HasKey(kSection, "NomSyncCheckPeriodInMiliS");
  for (const TKeyDef& key : Keys()) {
    const std::optional<std::string> text = file.Read(kSection, key.name);
    if (IsMinutesKey(key)) {
      int32_t minutes = key.number_default;
      ReadSyncPeriodMinutes(key, text, millis_present, minutes, *values, problems);
    } else if (text) {
      ReadKey(key, *text, *values, problems);
    }
  }
  RaiseToMinimums(file, *values, problems);
  PrepareDataFolders(*values, unsafe_folders_);

  std::shared_ptr<const TSettingsValues> snapshot = std::move(values);
  {
    std::lock_guard lock(mutex_);
    values_.swap(snapshot);
    problems_ = problems;
    // The old snapshot is released after the lock, by whoever holds it last.
  }
  NotifyReload();

  std::lock_guard report_lock(report_mutex_);
  for (const std::string& problem : problems) {
    if (reported_.count(problem) != 0) continue;
    const bool delivered = reporter_ ? reporter_(problem) : ServiceLog().Write("TOptions", problem);
    if (delivered) reported_.insert(problem);
  }
}

std::vector<std::string> TOptions::Problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

void TOptions::SetProblemReporter(TProblemReporter reporter) {
  std::lock_guard lock(report_mutex_);
  reporter_ = std::move(reporter);
}

void TOptions::OnReload(TReloadListener listener) {
  {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
  }
  NotifyReload();
}

void TOptions::NotifyReload() {
  const std::shared_ptr<const TSettingsValues> values = Values();
  std::lock_guard lock(listeners_mutex_);
  for (const TReloadListener& listener : listeners_) listener(*values);
}

void TOptions::SaveMissingSettings() const {
  TIniFile file = TIniFile::Load(ini_path_);
  const std::shared_ptr<const TSettingsValues> values = Values();
  bool changed = false;
  for (const TKeyDef& key : Keys()) {
    if (!key.written_back || file.HasKey(kSection, key.name)) continue;
    file.Append(kSection, key.name, ValueText(*values, key));
    changed = true;
  }
  if (changed) file.Save(ini_path_);
}

std::shared_ptr<const TSettingsValues> TOptions::Values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

std::string TOptions::DatabaseConnectionString() const {
  return kevrin::DatabaseConnectionString(*Values());
}

std::string FtpUserName(const TSettingsValues& settings) {
  return "pharm" + std::to_string(settings.ClientPharmacyID);
}

std::string MetricsFilePath(const TSettingsValues& settings, const std::string& home_folder) {
  const std::string& file = settings.MetricsTextFile;
  if (file.empty() || file.front() == '/') return file;
  return IncludeTrailingPathDelimiter(home_folder) + file;
}

std::vector<std::string> ServiceWritableFolders(const TSettingsValues& settings,
                                                const std::string& home_folder) {
  std::vector<std::string> folders = {home_folder, settings.DataBaseFolder, settings.RarFilesDir,
                                      settings.NomObjectDataDir};
  const std::string metrics = MetricsFilePath(settings, home_folder);
  if (!metrics.empty()) folders.push_back(ExtractFilePath(metrics));
  return folders;
}

std::string DatabaseConnectionString(const TSettingsValues& settings) {
  std::string result = settings.DataBaseHost;
  if (!result.empty()) result += ':';
  result += IncludeTrailingPathDelimiter(settings.DataBaseFolder);
  result += kDatabaseFileName;
  return result;
}

namespace {

const char* FormName(TForm form) {
  switch (form) {
    case TForm::kString:
      return "text";
    case TForm::kInteger:
      return "integer";
    case TForm::kFlagText:
      return "flag 1/0";
    case TForm::kFlagNumber:
      return "flag (integer 1)";
  }
  return "";
}

}  // namespace

std::vector<TSettingDescription> DescribeSettings(const std::string& home_folder) {
  const std::string home = IncludeTrailingPathDelimiter(home_folder);
  std::vector<TSettingDescription> rows;
  for (const TKeyDef& key : Keys()) {
    TSettingDescription row;
    row.key = key.name;
    row.form = FormName(key.form);
    row.meaning = Meaning(key);
    row.written_back = key.written_back;
    row.minimum = key.minimum;
    // Straight from the row, not through SetDefaults: the tests hold the values a reading
    // starts from to this text.
    switch (key.form) {
      case TForm::kString:
        row.default_value = (key.folder ? home : "") + key.text_default;
        break;
      case TForm::kInteger:
        row.default_value = std::to_string(key.number_default);
        break;
      case TForm::kFlagText:
      case TForm::kFlagNumber:
        row.default_value = key.flag_default ? "1" : "0";
        break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> EmptyRequiredSettings(const TSettingsValues& values) {
  std::vector<std::string> keys;
  for (const TKeyDef& key : Keys()) {
    if (key.required && (values.*key.text).empty()) keys.emplace_back(key.name);
  }
  return keys;
}

std::vector<std::pair<std::string, std::string>> OwnFolderSettings(const TSettingsValues& values) {
  std::vector<std::pair<std::string, std::string>> folders;
  for (const TKeyDef& key : Keys()) {
    if (key.folder) folders.emplace_back(key.name, values.*key.text);
  }
  return folders;
}

}  // namespace kevrin
