#include "runtime/settings.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/text_encoding.h"
#include "runtime/file_helpers.h"
#include "runtime/home_folder_check.h"
#include "runtime/ini_file.h"
#include "runtime/log.h"

namespace kevrin {
namespace {

constexpr std::string_view kSection = "Main";
constexpr int32_t kDefaultNomSyncCheckPeriodInMins = 2;

enum class Form {
  kString,      // the text as read
  kInteger,     // decimal, "$hex" or "0xhex"; anything else gives the default
  kFlagText,    // set exactly when the text is "1"; written "1"/"0"
  kFlagNumber,  // read as integer, set exactly when it is 1; written 1/0
};

// What an integer key allows; a value outside it is kept (its meaning stays as it is) and
// reported with what it does.
enum class Range {
  kAny,
  kPositive,     // a count or a time-out
  kTimer,        // a timer interval: 0 or less never fires
  kNonNegative,  // a count of retries or seconds
  kPort,         // a TCP port, 1 to 65535
};

struct TKeyDef {
  const char* name;
  Form form;
  std::string TSettingsValues::*text = nullptr;
  int32_t TSettingsValues::*number = nullptr;
  bool TSettingsValues::*flag = nullptr;
  Range range = Range::kAny;
};

TKeyDef Text(const char* name, std::string TSettingsValues::*member) {
  return {name, Form::kString, member, nullptr, nullptr};
}
TKeyDef Number(const char* name, int32_t TSettingsValues::*member, Range range = Range::kAny) {
  return {name, Form::kInteger, nullptr, member, nullptr, range};
}
TKeyDef FlagText(const char* name, bool TSettingsValues::*member) {
  return {name, Form::kFlagText, nullptr, nullptr, member};
}
TKeyDef FlagNumber(const char* name, bool TSettingsValues::*member) {
  return {name, Form::kFlagNumber, nullptr, nullptr, member};
}

// The key that only supplies the default of NomSyncCheckPeriodInMiliS; it has no member.
constexpr const char* kNomSyncMinutesKey = "NomSyncCheckPeriodInMins";

// Every key in the order it is read and written back. The minutes key has no member.
const std::vector<TKeyDef>& Keys() {
  using V = TSettingsValues;
  static const std::vector<TKeyDef> keys = {
      Text("DataBaseHost", &V::DataBaseHost),
      Text("DataBaseFolder", &V::DataBaseFolder),
      Text("RarFilesDir", &V::RarFilesDir),
      Number("SplitDataRowCount", &V::SplitDataRowCount, Range::kPositive),
      Text("LorvanCentralServerIPAddress", &V::LorvanCentralServerIPAddress),
      Number("LorvanCentralServerCommunicationPort", &V::LorvanCentralServerCommunicationPort,
             Range::kPort),
      Number("ClientPharmacyID", &V::ClientPharmacyID),
      Text("ClientPharmacyPassword", &V::ClientPharmacyPassword),
      Number("TCPClientConnTimeOut", &V::TCPClientConnTimeOut),
      Number("TCPClientReadTimeOut", &V::TCPClientReadTimeOut),
      Number("ArchiveCreationPeriodInMins", &V::ArchiveCreationPeriodInMins, Range::kTimer),
      Number("PacketSendPeriodInMins", &V::PacketSendPeriodInMins, Range::kTimer),
      {kNomSyncMinutesKey, Form::kInteger},
      Number("NomSyncCheckPeriodInMiliS", &V::NomSyncCheckPeriodInMiliS, Range::kTimer),
      Number("SendTimeOut", &V::SendTimeOut, Range::kPositive),
      Number("FileTransferPort", &V::FileTransferPort, Range::kPort),
      Text("RarFileMask", &V::RarFileMask),
      Text("AlreadySentExt", &V::AlreadySentExt),
      FlagText("UseDebugMode", &V::UseDebugMode),
      FlagText("UsePassiveMode", &V::UsePassiveMode),
      FlagText("UseSecondaryDataProtocol", &V::UseSecondaryDataProtocol),
      Number("SecondaryDataPort", &V::SecondaryDataPort, Range::kPort),
      Text("NomObjectDataDir", &V::NomObjectDataDir),
      Number("ConnectToDBMaxTryCount", &V::ConnectToDBMaxTryCount, Range::kNonNegative),
      Number("ConnectToDBAttemptIntervalInSec", &V::ConnectToDBAttemptIntervalInSec,
             Range::kNonNegative),
      FlagNumber("BlockStandardReplType", &V::BlockStandardReplType),
      Text("DataBaseUser", &V::DataBaseUser),
      Text("DataBasePassword", &V::DataBasePassword),
      Text("ReplicatorPassword", &V::ReplicatorPassword),
  };
  return keys;
}

bool IsMinutesKey(const TKeyDef& key) {
  return key.text == nullptr && key.number == nullptr && key.flag == nullptr;
}

// The value text written back for a key.
std::string ValueText(const TSettingsValues& values, const TKeyDef& key) {
  switch (key.form) {
    case Form::kString:
      return values.*key.text;
    case Form::kInteger:
      return std::to_string(values.*key.number);
    case Form::kFlagText:
    case Form::kFlagNumber:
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
std::string RangeProblem(Range range, int32_t value) {
  switch (range) {
    case Range::kAny:
      return "";
    case Range::kPositive:
      return value > 0 ? "" : "is not positive";
    case Range::kTimer:
      return value > 0 ? "" : "is not positive, so the timer never fires";
    case Range::kNonNegative:
      return value >= 0 ? "" : "is negative";
    case Range::kPort:
      return value >= 1 && value <= 65535 ? "" : "is no TCP port (1 to 65535)";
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
    case Form::kString:
      values.*key.text = text;
      break;
    case Form::kInteger: {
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
    case Form::kFlagText:
      values.*key.flag = text == "1";
      if (text != "1" && text != "0") {
        problems.push_back(ValueProblem(key.name, text, "is neither 1 nor 0", "0 (off)"));
      }
      break;
    case Form::kFlagNumber: {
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

// The time-outs of the central server's connection are never shorter than their least
// value; one the file sets shorter is reported.
void RaiseShortTimeOuts(const TIniFile& file, TSettingsValues& values,
                        std::vector<std::string>& problems) {
  const struct {
    const char* name;
    int32_t TSettingsValues::*member;
    int32_t least;
  } kTimeOuts[] = {
      {"TCPClientConnTimeOut", &TSettingsValues::TCPClientConnTimeOut, kMinTCPClientConnTimeOut},
      {"TCPClientReadTimeOut", &TSettingsValues::TCPClientReadTimeOut, kMinTCPClientReadTimeOut},
  };
  for (const auto& time_out : kTimeOuts) {
    if (values.*time_out.member >= time_out.least) continue;
    if (file.HasKey(kSection, time_out.name)) {
      problems.push_back(ValueProblem(time_out.name, *file.Read(kSection, time_out.name),
                                      "is below the least time-out",
                                      std::to_string(time_out.least)));
    }
    values.*time_out.member = time_out.least;
  }
}

// Creates the archive and object data folders when missing; with kRefuse, a folder another
// user may write in raises EUnsafeFolder.
void PrepareDataFolders(TSettingsValues& values, TUnsafeFolders unsafe_folders) {
  for (const std::string* folder : {&values.RarFilesDir, &values.NomObjectDataDir}) {
    if (folder->empty()) throw Exception("Unable to create directory");
    // Never writable by others, whatever the umask: the next reload would refuse it.
    ForceDirectories(*folder, 0755);
  }
  if (unsafe_folders == TUnsafeFolders::kRefuse) {
    // The services open and rename files by name in these folders; a user who may write
    // there could put links or FIFOs under those names.
    for (const auto& [key, folder] : {std::pair{"RarFilesDir", &values.RarFilesDir},
                                      std::pair{"NomObjectDataDir", &values.NomObjectDataDir}}) {
      if (const std::string why = FolderSafetyProblem(*folder); !why.empty()) {
        throw EUnsafeFolder("The folder " + std::string(key) + "=" + *folder + " " + why +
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
  values->RarFilesDir = home_folder_ + "Archives/";
  values->NomObjectDataDir = home_folder_ + "KevrinNomObjectData/";
  std::vector<std::string> problems;
  CheckLines(file, problems);

  int32_t minutes = kDefaultNomSyncCheckPeriodInMins;
  const bool millis_present = file.HasKey(kSection, "NomSyncCheckPeriodInMiliS");
  for (const TKeyDef& key : Keys()) {
    const std::optional<std::string> text = file.Read(kSection, key.name);
    if (IsMinutesKey(key)) {
      ReadSyncPeriodMinutes(key, text, millis_present, minutes, *values, problems);
    } else if (text) {
      ReadKey(key, *text, *values, problems);
    }
  }
  RaiseShortTimeOuts(file, *values, problems);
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

void TOptions::SetProblemReporter(ProblemReporter reporter) {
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
    if (IsMinutesKey(key) || file.HasKey(kSection, key.name)) continue;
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

std::string DatabaseConnectionString(const TSettingsValues& settings) {
  std::string result = settings.DataBaseHost;
  if (!result.empty()) result += ':';
  result += IncludeTrailingPathDelimiter(settings.DataBaseFolder);
  result += kDatabaseFileName;
  return result;
}

namespace {

// What each key means, for the administrator. Every key of Keys() has one (a test holds
// both lists to each other).
std::string_view SettingMeaning(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> meanings[] = {
      {"DataBaseHost",
       "Host of the Firebird server holding the pharmacy database; empty: the engine inside "
       "the process opens the file itself"},
      {"DataBaseFolder", "Folder of the pharmacy database file LorvanXP2.gdb"},
      {"RarFilesDir", "Folder of the numbered archives waiting to be sent; created when missing"},
      {"SplitDataRowCount", "Rows per XML file of an archive"},
      {"LorvanCentralServerIPAddress",
       "Address of the chain's central server (command channel, data channel and FTP)"},
      {"LorvanCentralServerCommunicationPort", "TCP port of the central server's command channel"},
      {"ClientPharmacyID",
       "The pharmacy's customer code at the central server; the FTP user is \"pharm\" followed by "
       "it"},
      {"ClientPharmacyPassword", "The pharmacy's password at the central server and for FTP"},
      {"TCPClientConnTimeOut",
       "Connect time-out towards the central server, ms; values below 10000 count as 10000"},
      {"TCPClientReadTimeOut",
       "Reply time-out of the central server, ms; values below 30000 count as 30000"},
      {"ArchiveCreationPeriodInMins", "Minutes between two archive runs"},
      {"PacketSendPeriodInMins", "Minutes between two rounds of archive uploads"},
      {"NomSyncCheckPeriodInMins",
       "Only the default of NomSyncCheckPeriodInMiliS (minutes); never written back"},
      {"NomSyncCheckPeriodInMiliS",
       "Milliseconds between two catalogue sync passes (the central server may set the next "
       "one)"},
      {"SendTimeOut", "Reply time-out of an FTP upload, ms"},
      {"FileTransferPort", "TCP port of the central FTP server"},
      {"RarFileMask", "Name pattern of the archives; %d is the archive number"},
      {"AlreadySentExt", "Extension given to an archive once it is sent"},
      {"UseDebugMode", "1: the log also gets the debug lines"},
      {"UsePassiveMode", "1: passive FTP (the service opens the data connection)"},
      {"UseSecondaryDataProtocol",
       "1: archives go over the central server's data channel instead of FTP"},
      {"SecondaryDataPort", "TCP port of the central server's data channel"},
      {"NomObjectDataDir", "Folder for catalogue object data files; created when missing"},
      {"ConnectToDBMaxTryCount", "Connection retries towards the database (attempts = this + 1)"},
      {"ConnectToDBAttemptIntervalInSec", "Seconds between two connection attempts"},
      {"BlockStandardReplType",
       "1: no archives are built or sent (the catalogue sync still runs); 0: both run"},
      {"DataBaseUser", "Database account of every connection"},
      {"DataBasePassword", "Password of that account"},
      {"ReplicatorPassword",
       "Password given to the database user REPLICATOR when the replication objects are "
       "installed"},
  };
  for (const auto& [name, meaning] : meanings) {
    if (name == key) return meaning;
  }
  return {};
}

const char* FormName(Form form) {
  switch (form) {
    case Form::kString:
      return "text";
    case Form::kInteger:
      return "integer";
    case Form::kFlagText:
      return "flag 1/0";
    case Form::kFlagNumber:
      return "flag (integer 1)";
  }
  return "";
}

}  // namespace

std::vector<TSettingDescription> DescribeSettings(const std::string& home_folder) {
  TSettingsValues defaults;
  const std::string home = IncludeTrailingPathDelimiter(home_folder);
  defaults.RarFilesDir = home + "Archives/";
  defaults.NomObjectDataDir = home + "KevrinNomObjectData/";
  std::vector<TSettingDescription> rows;
  for (const TKeyDef& key : Keys()) {
    TSettingDescription row;
    row.key = key.name;
    row.form = FormName(key.form);
    row.meaning = SettingMeaning(key.name);
    if (IsMinutesKey(key)) {
      row.default_value = std::to_string(kDefaultNomSyncCheckPeriodInMins);
      row.written_back = false;
    } else {
      row.default_value = ValueText(defaults, key);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kevrin
