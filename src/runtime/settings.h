#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace kevrin {

// The pharmacy database's file, in DataBaseFolder.
inline constexpr std::string_view kDatabaseFileName = "LorvanXP2.gdb";
// The lowest time-outs of the central server's TCP client, in milliseconds: the settings
// table raises smaller settings to these.
inline constexpr int32_t kMinTCPClientConnTimeOut = 10000;
inline constexpr int32_t kMinTCPClientReadTimeOut = 30000;
// The most bytes of a line or value of the settings file that a report quotes.
inline constexpr size_t kMaxQuotedSettingsText = 200;

// One immutable set of settings values. Field names are the INI keys. What each key reads
// into, its default, its bounds and its meaning are written once, in the settings table of
// settings.cpp; a default-constructed object holds the defaults from there.
struct TSettingsValues {
  // Every key at its default but the two folders inside the home folder (RarFilesDir,
  // NomObjectDataDir), which stay empty: TOptions fills them from its home folder.
  TSettingsValues();

  bool operator==(const TSettingsValues&) const = default;

  std::string DataBaseHost;
  std::string DataBaseFolder;
  std::string RarFilesDir;
  int32_t SplitDataRowCount{};
  std::string LorvanCentralServerIPAddress;
  int32_t LorvanCentralServerCommunicationPort{};
  int32_t ClientPharmacyID{};
  std::string ClientPharmacyPassword;
  int32_t TCPClientConnTimeOut{};  // never below kMinTCPClientConnTimeOut
  int32_t TCPClientReadTimeOut{};  // never below kMinTCPClientReadTimeOut
  int32_t ArchiveCreationPeriodInMins{};
  int32_t PacketSendPeriodInMins{};
  int32_t NomSyncCheckPeriodInMiliS{};
  int32_t SendTimeOut{};
  int32_t FileTransferPort{};
  std::string RarFileMask;
  std::string AlreadySentExt;
  bool UseDebugMode{};
  bool UsePassiveMode{};
  bool UseFtpTls{};
  std::string FtpTlsCaFile;
  bool UseSecondaryDataProtocol{};
  int32_t SecondaryDataPort{};
  std::string NomObjectDataDir;
  int32_t ConnectToDBMaxTryCount{};
  int32_t ConnectToDBAttemptIntervalInSec{};
  bool BlockStandardReplType{};
  std::string DataBaseUser;
  std::string DataBasePassword;
  std::string ReplicatorPassword;
  int32_t SentArchivesKeepDays{};   // 0 or less: kept for ever
  int32_t SetAsideFilesKeepDays{};  // 0 or less: kept for ever
  int32_t LogFilesKeepDays{};       // 0 or less: kept for ever
  int32_t ArchiveDiskMinFreeMB{};   // with the percent below: the free-space floor
  int32_t ArchiveDiskMinFreePercent{};
  std::string MetricsTextFile;  // empty: none written
};

// Raised by a reload whose RarFilesDir or NomObjectDataDir another user may write to or
// owns (FolderSafetyProblem); the text names the key, the folder and why.
class EUnsafeFolder : public Exception {
 public:
  using Exception::Exception;
};

// Whether a reload refuses settings whose own folders others may write (the service), or
// takes them and leaves the finding to its caller (the CHECK run reports it per folder).
enum class TUnsafeFolders { kRefuse, kAccept };

// The settings object over the INI file (section "Main").
// Readers take a snapshot with Values(); a reload builds a new snapshot and swaps it in,
// so a reader on another thread never sees a half-written value.
class TOptions {
 public:
  // Reads `ini_path` (a missing file gives the defaults). `home_folder` ends in "/" and
  // supplies the default archive and object-data folders. Throws kevrin::Exception
  // "Unable to create directory" when a folder key is present but empty, and
  // "Unable to read <path>: <reason>" when the file exists but cannot be read, and
  // EUnsafeFolder (with kRefuse) when a folder of RarFilesDir or NomObjectDataDir belongs
  // to another user or may be written by others.
  TOptions(std::string ini_path, std::string home_folder,
           TUnsafeFolders unsafe_folders = TUnsafeFolders::kRefuse);

  TOptions(const TOptions&) = delete;
  TOptions& operator=(const TOptions&) = delete;

  // Re-reads every key, applies the lower bounds, creates the two folders (with missing
  // parents, mode 0755 less the umask; a folder that cannot be created is not reported),
  // checks that no other user may write them (see the constructor), then reports the problems
  // not reported before (see Problems). Throws as the constructor; on a throw the values in
  // force stay as they were.
  void ReloadSettings();

  // Writes every key missing from the file (case-insensitive) with the value in force;
  // NomSyncCheckPeriodInMins is never written, present keys are never rewritten. The file
  // is replaced atomically and not touched at all when no key is missing; a new file gets
  // mode 0600. Throws kevrin::Exception when the file cannot be read or written. The
  // process calls it at its end.
  void SaveMissingSettings() const;

  // The values now in force.
  std::shared_ptr<const TSettingsValues> Values() const;

  // What the reload that gave the values in force found wrong with the file, one text per
  // problem: a value that cannot be read or lies outside what its key allows ("<Key>=<value>
  // <reason>; <value used> is used", the value's meaning kept as it is), a line of [Main]
  // that is no key=value line, an unknown or repeated key, a file without [Main].
  std::vector<std::string> Problems() const;

  // Where a reload reports its problems: each text once per process. A reporter returns
  // whether the text reached its reader; one that did not is offered again at the next
  // reload (the service log drops lines until the controller has opened it, so the first
  // reload of a service start after that reports them). The default writes to the service
  // log with the sender "TOptions".
  using TProblemReporter = std::function<bool(const std::string& text)>;
  void SetProblemReporter(TProblemReporter reporter);

  // Called with the values in force now and after every successful reload, on the
  // reloading thread. A listener must not reload the settings itself.
  using TReloadListener = std::function<void(const TSettingsValues&)>;
  void OnReload(TReloadListener listener);

  // DatabaseConnectionString of the values in force.
  std::string DatabaseConnectionString() const;

  const std::string& IniPath() const { return ini_path_; }

 private:
  std::string ini_path_;
  std::string home_folder_;
  TUnsafeFolders unsafe_folders_;
  void NotifyReload();

  mutable std::mutex mutex_;
  std::shared_ptr<const TSettingsValues> values_;
  std::vector<std::string> problems_;
  std::mutex report_mutex_;  // taken alone, never with mutex_
  TProblemReporter reporter_;
  std::set<std::string> reported_;
  std::mutex listeners_mutex_;
  std::vector<TReloadListener> listeners_;
};

// host + ":" (when a host is set) + folder with a trailing "/" + kDatabaseFileName.
std::string DatabaseConnectionString(const TSettingsValues& settings);

// The FTP user of the archive uploads: "pharm" + ClientPharmacyID.
std::string FtpUserName(const TSettingsValues& settings);

// The file MetricsTextFile names: "" when the setting is empty, a name that does not begin
// with "/" taken in `home_folder`.
std::string MetricsFilePath(const TSettingsValues& settings, const std::string& home_folder);

// The folders the service writes in, as the confined unit must allow them: `home_folder`,
// DataBaseFolder, RarFilesDir, NomObjectDataDir and the folder of the metrics file (when
// one is named), in that order, each as the settings give it.
std::vector<std::string> ServiceWritableFolders(const TSettingsValues& settings,
                                                const std::string& home_folder);

// Reads the text of an integer setting: decimal (an optional sign), "$" followed by
// hexadecimal digits, or "0x"/"0X" followed by hexadecimal digits (read as if "$" stood
// there). Hexadecimal digits fill the 32 bits ("$FFFFFFFF" is -1). Anything else, an
// overflow included, gives nothing.
std::optional<int32_t> ParseSettingsInteger(std::string_view text);

// One key of the settings table as an administrator reads it.
struct TSettingDescription {
  std::string key;
  std::string form;           // "text", "integer", "flag 1/0" (the text "1" sets it) or
                              // "flag (integer 1)" (a value that reads as the integer 1 sets it)
  std::string default_value;  // the text written back for the default
  std::string meaning;
  bool written_back = true;        // false only for NomSyncCheckPeriodInMins
  std::optional<int32_t> minimum;  // an integer key's lower bound: smaller values are raised
};

// Every key in file order, described from the table the settings are read with; the
// folder defaults are built from `home_folder` (ends in "/").
std::vector<TSettingDescription> DescribeSettings(const std::string& home_folder);

// The keys whose value the jobs cannot do without but that are empty in `values`, in file
// order (LorvanCentralServerIPAddress, DataBaseUser). The reading accepts them empty; CHECK
// reports them.
std::vector<std::string> EmptyRequiredSettings(const TSettingsValues& values);

// The service's own folders (RarFilesDir, NomObjectDataDir) as key and folder, in file
// order: created by every reload and never to be writable by another user.
std::vector<std::pair<std::string, std::string>> OwnFolderSettings(const TSettingsValues& values);

}  // namespace kevrin
