#include "runtime/settings.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "runtime/file_helpers.h"
#include "runtime/ini_file.h"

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

struct KeyDef {
  const char* name;
  Form form;
  std::string TSettingsValues::*text = nullptr;
  int32_t TSettingsValues::*number = nullptr;
  bool TSettingsValues::*flag = nullptr;
};

KeyDef Text(const char* name, std::string TSettingsValues::*member) {
  return {name, Form::kString, member, nullptr, nullptr};
}
KeyDef Number(const char* name, int32_t TSettingsValues::*member) {
  return {name, Form::kInteger, nullptr, member, nullptr};
}
KeyDef FlagText(const char* name, bool TSettingsValues::*member) {
  return {name, Form::kFlagText, nullptr, nullptr, member};
}
KeyDef FlagNumber(const char* name, bool TSettingsValues::*member) {
  return {name, Form::kFlagNumber, nullptr, nullptr, member};
}

// The key that only supplies the default of NomSyncCheckPeriodInMiliS; it has no member.
constexpr const char* kNomSyncMinutesKey = "NomSyncCheckPeriodInMins";

// Every key in the order it is read and written back. Key 13 has no member.
const std::vector<KeyDef>& Keys() {
  using V = TSettingsValues;
  static const std::vector<KeyDef> keys = {
      Text("DataBaseHost", &V::DataBaseHost),
      Text("DataBaseFolder", &V::DataBaseFolder),
      Text("RarFilesDir", &V::RarFilesDir),
      Number("SplitDataRowCount", &V::SplitDataRowCount),
      Text("LorvanCentralServerIPAddress", &V::LorvanCentralServerIPAddress),
      Number("LorvanCentralServerCommunicationPort", &V::LorvanCentralServerCommunicationPort),
      Number("ClientPharmacyID", &V::ClientPharmacyID),
      Text("ClientPharmacyPassword", &V::ClientPharmacyPassword),
      Number("TCPClientConnTimeOut", &V::TCPClientConnTimeOut),
      Number("TCPClientReadTimeOut", &V::TCPClientReadTimeOut),
      Number("ArchiveCreationPeriodInMins", &V::ArchiveCreationPeriodInMins),
      Number("PacketSendPeriodInMins", &V::PacketSendPeriodInMins),
      {kNomSyncMinutesKey, Form::kInteger},
      Number("NomSyncCheckPeriodInMiliS", &V::NomSyncCheckPeriodInMiliS),
      Number("SendTimeOut", &V::SendTimeOut),
      Number("FileTransferPort", &V::FileTransferPort),
      Text("RarFileMask", &V::RarFileMask),
      Text("AlreadySentExt", &V::AlreadySentExt),
      FlagText("UseDebugMode", &V::UseDebugMode),
      FlagText("UsePassiveMode", &V::UsePassiveMode),
      FlagText("UseSecondaryDataProtocol", &V::UseSecondaryDataProtocol),
      Number("SecondaryDataPort", &V::SecondaryDataPort),
      Text("NomObjectDataDir", &V::NomObjectDataDir),
      Number("ConnectToDBMaxTryCount", &V::ConnectToDBMaxTryCount),
      Number("ConnectToDBAttemptIntervalInSec", &V::ConnectToDBAttemptIntervalInSec),
      FlagNumber("BlockStandardReplType", &V::BlockStandardReplType),
      Text("DataBaseUser", &V::DataBaseUser),
      Text("DataBasePassword", &V::DataBasePassword),
      Text("ReplicatorPassword", &V::ReplicatorPassword),
  };
  return keys;
}

bool IsMinutesKey(const KeyDef& key) {
  return key.text == nullptr && key.number == nullptr && key.flag == nullptr;
}

// The value text written back for a key.
std::string ValueText(const TSettingsValues& values, const KeyDef& key) {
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

TOptions::TOptions(std::string ini_path, std::string home_folder)
    : ini_path_(std::move(ini_path)), home_folder_(IncludeTrailingPathDelimiter(home_folder)) {
  ReloadSettings();
}

void TOptions::ReloadSettings() {
  const IniFile file = IniFile::Load(ini_path_);
  auto values = std::make_shared<TSettingsValues>();
  values->RarFilesDir = home_folder_ + "Archives/";
  values->NomObjectDataDir = home_folder_ + "KevrinNomObjectData/";

  int32_t minutes = kDefaultNomSyncCheckPeriodInMins;
  for (const KeyDef& key : Keys()) {
    const std::optional<std::string> text = file.Read(kSection, key.name);
    if (IsMinutesKey(key)) {
      if (text) minutes = ParseSettingsInteger(*text).value_or(minutes);
      // Clamped rather than wrapped: a huge minute count must not turn into a negative interval.
      const int64_t millis = static_cast<int64_t>(minutes) * 60000;
      values->NomSyncCheckPeriodInMiliS = static_cast<int32_t>(std::clamp<int64_t>(
          millis, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
      continue;
    }
    if (!text) continue;
    switch (key.form) {
      case Form::kString:
        values.get()->*key.text = *text;
        break;
      case Form::kInteger:
        values.get()->*key.number = ParseSettingsInteger(*text).value_or(values.get()->*key.number);
        break;
      case Form::kFlagText:
        values.get()->*key.flag = *text == "1";
        break;
      case Form::kFlagNumber:
        values.get()->*key.flag =
            ParseSettingsInteger(*text).value_or((values.get()->*key.flag) ? 1 : 0) == 1;
        break;
    }
  }

  if (values->TCPClientConnTimeOut < kMinTCPClientConnTimeOut)
    values->TCPClientConnTimeOut = kMinTCPClientConnTimeOut;
  if (values->TCPClientReadTimeOut < kMinTCPClientReadTimeOut)
    values->TCPClientReadTimeOut = kMinTCPClientReadTimeOut;

  for (const std::string* folder : {&values->RarFilesDir, &values->NomObjectDataDir}) {
    if (folder->empty()) throw Exception("Unable to create directory");
    ForceDirectories(*folder);
  }

  std::shared_ptr<const TSettingsValues> snapshot = std::move(values);
  {
    std::lock_guard lock(mutex_);
    values_.swap(snapshot);
    // The old snapshot is released after the lock, by whoever holds it last.
  }
  NotifyReload();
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
  IniFile file = IniFile::Load(ini_path_);
  const std::shared_ptr<const TSettingsValues> values = Values();
  bool changed = false;
  for (const KeyDef& key : Keys()) {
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

std::string DatabaseConnectionString(const TSettingsValues& settings) {
  std::string result = settings.DataBaseHost;
  if (!result.empty()) result += ':';
  result += IncludeTrailingPathDelimiter(settings.DataBaseFolder);
  result += kDatabaseFileName;
  return result;
}

}  // namespace kevrin
