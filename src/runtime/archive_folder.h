#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kevrin {

// The archive folder (RarFilesDir) holds the numbered archives and nothing of the service
// beside them. Every name in it is built and parsed here, from the mask (RarFileMask,
// "xml%d.rar" by default: the waiting archive of number N) and the sent extension
// (AlreadySentExt, ".sent" by default):
//
//   waiting       mask(N)                     xml5.rar
//   in progress   mask(N) + ".tmp"            xml5.rar.tmp      (the generator's packing)
//   sent          mask(N) + sent extension    xml5.rar.sent
//   set aside     mask(N) + ".prev"           xml5.rar.prev     (an older archive of N)
//   set aside     mask(N) + ".tmp.prev"       xml5.rar.tmp.prev (a packing kept aside)
//
// A sent or set-aside name that is taken already gets the copy form, "(C)" before its last
// extension for the first free C from 1 (NumberedName): xml5.rar(1).sent,
// xml5.rar.tmp(2).prev. The waiting and in-progress names never have copies.

// `mask` with its "%d" replaced by `number` in decimal ("%%" stands for "%"). The mask
// comes from the settings file, so it is not used as a printf format: a mask with any
// other "%" directive, or with more than one "%d", raises kevrin::Exception.
std::string FormatArchiveMask(std::string_view mask, int64_t number);

enum class TArchiveState {
  kWaiting,             // to be sent
  kInProgress,          // being packed, or packed and not yet named
  kSent,                // uploaded
  kSetAside,            // an older archive of the number, moved out of its place
  kInProgressSetAside,  // a packing moved out of its place
};

// Whether `state` is one of the two set-aside states.
bool IsSetAside(TArchiveState state);

// What an entry name of the folder says: the archive number (0 or more, at most 18
// digits, written without leading zeros), its state and the C of a "(C)" copy form (0 for
// the plain name).
struct TArchiveName {
  int64_t number = 0;
  TArchiveState state = TArchiveState::kWaiting;
  uint64_t copy = 0;

  bool operator==(const TArchiveName&) const = default;
};

// One entry of the archive folder under one of its names.
struct TArchiveFolderEntry {
  std::string name;  // the entry's name in Listed()
  TArchiveName archive;
  mode_t mode = 0;  // of the entry itself (a symbolic link is not followed)
  ino_t inode = 0;
  time_t modified = 0;  // last change of the content, seconds since the epoch
  off_t size = 0;       // bytes

  bool IsRegularFile() const;
};

// The names of one archive folder.
class TArchiveFolder {
 public:
  // `folder` is RarFilesDir: a prefix of every archive's path, used unchanged (it need
  // not end in "/"; the mask may name a subfolder). A mask that cannot be formatted, or
  // one without "%d", is accepted: such a folder parses no name as its own (and lists
  // nothing), and its builders raise kevrin::Exception when the mask cannot be formatted.
  TArchiveFolder(std::string folder, std::string mask, std::string sent_ext);

  // The folder the entries stand in: the part of folder + mask up to its last "/"
  // ("" for the current folder).
  const std::string& Listed() const { return listed_; }

  // The entry name (no folder) and the path of archive `number` in `state`, in its copy
  // form when `copy` > 0. Raises kevrin::Exception for a mask that cannot be formatted.
  std::string Name(int64_t number, TArchiveState state, uint64_t copy = 0) const;
  std::string Path(int64_t number, TArchiveState state, uint64_t copy = 0) const;

  // What `name` (an entry name, no folder) is, or nothing when it is not one of the
  // folder's names exactly as Name builds it: letter case is never folded, and a number
  // or copy with a sign, a blank or a leading zero is not one. A name that two states
  // could build (a sent extension such as ".tmp") is taken in the order waiting, in
  // progress, set aside, in progress set aside, sent.
  std::optional<TArchiveName> Parse(std::string_view name) const;

  // Every regular file of the folder under one of its names, in the order the file system
  // lists them. Symbolic links are never followed: a link is not a regular file. A
  // missing folder lists nothing. What a sweep of old files works from: the sent and
  // set-aside entries (every copy included) with their times.
  std::vector<TArchiveFolderEntry> List() const;
  // Every entry under one of the folder's names, whatever it is (a symbolic link, a FIFO,
  // a folder too), in the order the file system lists them.
  std::vector<TArchiveFolderEntry> ListEntries() const;

 private:
  std::string Suffix(TArchiveState state) const;
  std::optional<TArchiveName> ParsePlain(std::string_view name) const;

  std::string folder_;
  std::string mask_;
  std::string sent_ext_;
  std::string listed_;
  std::string name_mask_;
  bool valid_ = false;  // the mask formats, with the number in it
  std::string prefix_;  // of the formatted name mask, before the number
  std::string suffix_;  // of the formatted name mask, after the number
};

struct TSettingsValues;
// The archive folder of the settings: RarFilesDir, RarFileMask and AlreadySentExt.
TArchiveFolder ArchiveFolderOf(const TSettingsValues& settings);

// What an entry that is not a regular file is, for the log: "a symbolic link", "a FIFO",
// "a folder" or "not a regular file".
std::string EntryKind(mode_t mode);

// The log line for an entry under an archive's name that is not a regular file (`kind`
// says what it is: "a symbolic link", "a FIFO", ...): it is neither listed nor sent.
std::string SkippedEntryLine(std::string_view path, std::string_view kind);

}  // namespace kevrin
