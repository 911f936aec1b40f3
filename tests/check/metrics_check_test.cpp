// CHECK's line for MetricsTextFile against real folders: each case builds what the setting
// names, runs the item (as this process's user, or in a child as user 65534 where the case is
// about another user's rights, since the tests run as root), and finds everything as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "check/metrics_check.h"
#include "support/other_process.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::WriteFile;

// This number serves as user and as group in the cases: chowned to both, a folder is that user's
// own; with the group alone, mode 0775 still lets the user write through the group bits.
constexpr uid_t kOtherUser = 65534;  // nobody, group nogroup

// Every entry under `root` as the check could have changed it: its kind, mode and owner, a
// file's content, a link's target.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  // The walk does not enter folders through links, and `root` itself is not among the entries, so
  // its own mode is not compared.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat describes a link itself, so a dangling one is recorded too instead of failing for want
    // of its target.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // st_mode carries the kind of the entry along with its permission bits. Times are left out on
    // purpose: creating and removing a probe file renews the folder's modification time even when
    // nothing stays behind.
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid);
    // Only regular files are read. Opening a FIFO here would block, as no writer ever comes.
    if (S_ISREG(st.st_mode)) what += " " + testkit::ReadFile(entry.path());
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(entry.path()).string();
    entries[fs::relative(entry.path(), root).string()] = what;
  }
  return entries;
}

// CheckMetricsFile run by user 65534 in a child process.
TCheckLine CheckAsAnotherUser(const std::string& home, const TSettingsValues& values) {
  // What the child stores in its memory is lost to the parent, so the line comes back as text
  // through a pipe.
  int ends[2];
  if (::pipe(ends) != 0) return CheckFailed("pipe", "no pipe");
  TUniqueFd reading(ends[0]);
  TUniqueFd writing(ends[1]);
  const bool ran = testkit::AsAnotherUser([&] {
    const TCheckLine line = CheckMetricsFile(home, values);
    // The detail goes last because it may hold line breaks of its own; the status and the item
    // must not, since the first two breaks are the separators.
    const std::string text =
        std::to_string(static_cast<int>(line.status)) + "\n" + line.item + "\n" + line.detail;
    // The parent begins to read after AsAnotherUser returns, so the text has to fit in the pipe's
    // buffer, or the child would block here. A short write makes the callback return false.
    return ::write(writing.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  });
  // The parent's own write end must be closed before the loop below: while it is open, read would
  // wait for more instead of returning 0 at the end of the text.
  writing.Reset();
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reading.Get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  const size_t first = text.find('\n');
  // When there is no first break, npos is passed on as it is; adding 1 to it would wrap to 0 and
  // start the search over.
  const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  // A child that failed or sent too little becomes a failed line carrying whatever arrived, so the
  // comparison in the test shows the cause.
  if (!ran || second == std::string::npos) return CheckFailed("child", "did not report: " + text);
  // For "1\nab\nc" the breaks are at 1 and 4: the item is the 2 characters from 2, "ab", the
  // status comes from "1" and the detail is everything from 5, "c".
  return {text.substr(first + 1, second - first - 1),
          static_cast<TCheckStatus>(std::stoi(text.substr(0, first))), text.substr(second + 1)};
}

// The mode is set by chmod at the end because the umask cuts the one given to mkdir: 0777 under
// umask 022 would become 0755. Giving the folder to another user needs root. A failed assertion
// leaves this helper but does not stop its caller.
void MakeFolder(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// symlink does not look at the target, so this makes dangling links as well.
void MakeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// One row of the table. `prepare` may be null, and then the case has nothing but the empty home
// folder.
struct TCase {
  const char* name;
  // MetricsTextFile; a leading "/" stands for the case's own folder, a name without one is
  // taken in the home folder (the case's "home/").
  std::string setting;
  // Builds what the setting names, given the case's folder (ending in "/").
  std::function<void(const std::string& root)> prepare;
  // Root passes over permission bits, so a case that expects a refusal must run as the other user;
  // so must one that shows that user's rights are enough.
  bool as_other_user;
  TCheckStatus status;
  std::vector<std::string> detail_parts;  // each is in the line's detail; none: it is empty
};

TEST(MetricsFileCheck, EachFolderAndNameGivesItsLineAndIsLeftAsItWas) {
  // 250 characters and the 5 of ".prom" make 255, the longest name Linux file systems commonly
  // take; the 4 of ".tmp" bring it to 259.
  const std::string long_name(250, 'm');  // with ".prom" the longest name; ".tmp" is too long
  // Gives back a function to use as `prepare`. Cases that need more than the folder call it at
  // once, as metrics(0755)(root), and then add their own entries.
  const auto metrics = [](mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    return [=](const std::string& root) { MakeFolder(root + "metrics", mode, uid, gid); };
  };
  const TCase cases[] = {
      {"unset",
       "",
       nullptr,
       false,
       TCheckStatus::kNotUsed,
       {"MetricsTextFile is empty, no status file is written for Prometheus"}},
      {"good folder", "/metrics/kevrin.prom", metrics(0755), false, TCheckStatus::kOk, {}},
      {"relative name, in the home folder", "kevrin.prom", nullptr, false, TCheckStatus::kOk, {}},
      {"the file written before",
       "/metrics/kevrin.prom",
       [&](const std::string& root) {
         metrics(0755)(root);
         // The content is part of the snapshot, so a check that truncated or rewrote an earlier
         // status file would be noticed.
         WriteFile(root + "metrics/kevrin.prom", "kevrin_service_up{service=\"A\"} 1\n");
       },
       false,
       TCheckStatus::kOk,
       {}},
      {"missing folder",
       "/missing/kevrin.prom",
       nullptr,
       false,
       TCheckStatus::kFailed,
       {"missing/ does not exist: create it, writable by the service's user, or change "
        "MetricsTextFile"}},
      {"a file instead of a folder",
       "/plain/kevrin.prom",
       [](const std::string& root) { WriteFile(root + "plain", "a file\n"); },
       false,
       TCheckStatus::kFailed,
       {"plain/ is not a folder: change MetricsTextFile"}},
      {"a link at the file's name",
       "/metrics/kevrin.prom",
       [&](const std::string& root) {
         metrics(0755)(root);
         WriteFile(root + "victim", "keep\n");
         // The link leads to an existing regular file, so the failure is about the link itself and
         // not about a missing target.
         MakeLink(root + "victim", root + "metrics/kevrin.prom");
       },
       false,
       TCheckStatus::kFailed,
       {"a symbolic link stands at that name", "remove the link, or name the file it leads to"}},
      {"a FIFO at the file's name",
       "/metrics/kevrin.prom",
       [&](const std::string& root) {
         metrics(0755)(root);
         // Nobody holds the other end, so a check that opened this FIFO in the ordinary blocking
         // way would hang.
         ASSERT_EQ(::mkfifo((root + "metrics/kevrin.prom").c_str(), 0644), 0);
       },
       false,
       TCheckStatus::kFailed,
       {"a FIFO stands at that name, not a file"}},
      {"a folder at the file's name",
       "/metrics/kevrin.prom",
       [&](const std::string& root) {
         metrics(0755)(root);
         // A file cannot be renamed over a folder, not even over an empty one like this.
         MakeFolder(root + "metrics/kevrin.prom", 0755);
       },
       false,
       TCheckStatus::kFailed,
       {"a folder stands at that name, which the service cannot replace"}},
      {"a folder the user cannot write",
       "/metrics/kevrin.prom",
       metrics(0755),
       true,
       TCheckStatus::kFailed,
       {"user nobody cannot create ",
        "metrics/kevrin.prom.tmp: Permission denied: let the "
        "service's user create files in "}},
      {"a folder the user cannot reach",
       "/closed/metrics/kevrin.prom",
       [](const std::string& root) {
         // The inner folder is open to everyone; the refusal comes from the outer one alone, which
         // the other user may not search.
         MakeFolder(root + "closed", 0700);
         MakeFolder(root + "closed/metrics", 0777);
       },
       true,
       TCheckStatus::kFailed,
       {"closed/metrics/ cannot be reached by user nobody: Permission denied: let the "
        "service's user reach it, or change MetricsTextFile"}},
      {"a folder the user may list but not search",
       "/metrics/kevrin.prom",
       metrics(0754),
       true,
       TCheckStatus::kFailed,
       {"cannot be looked at by user nobody: Permission denied: let the service's user create "
        "files in "}},
      {"the user's own folder",
       "/metrics/kevrin.prom",
       metrics(0755, kOtherUser, kOtherUser),
       true,
       TCheckStatus::kOk,
       {}},
      // A folder shared with the collectors through a group is not warned about.
      {"a folder the user's group may write",
       "/metrics/kevrin.prom",
       metrics(0775, 0, kOtherUser),
       true,
       TCheckStatus::kOk,
       {}},
      {"a name whose temporary name is too long",
       "/metrics/" + long_name + ".prom",
       metrics(0755),
       false,
       TCheckStatus::kFailed,
       {".prom.tmp: File name too long: choose a shorter name in MetricsTextFile"}},
      {"a link planted at the temporary name",
       "/metrics/kevrin.prom",
       [&](const std::string& root) {
         metrics(0755)(root);
         WriteFile(root + "victim", "keep\n");
         // Unlike a link at the final name, one at the temporary name leaves the status kOk and
         // adds a remark; the check runs as root here, whom the folder does not keep from removing
         // it.
         MakeLink(root + "victim", root + "metrics/kevrin.prom.tmp");
       },
       false,
       TCheckStatus::kOk,
       {"kevrin.prom.tmp is taken: a write in progress, or one a stopped service left"}},
      {"a dangling link at the temporary name",
       "/metrics/kevrin.prom",
       [&](const std::string& root) {
         metrics(0755)(root);
         // The victim is not created, so a probe that followed the link would make that file, and
         // the second snapshot would have a new entry.
         MakeLink(root + "victim", root + "metrics/kevrin.prom.tmp");
       },
       false,
       TCheckStatus::kOk,
       {"kevrin.prom.tmp is taken"}},
      {"another user's temporary name in a sticky folder",
       "/metrics/kevrin.prom",
       [&](const std::string& root) {
         // In a sticky folder a file can be removed by its owner, the folder's owner or root. Both
         // belong to root here, so user 65534 may create files but cannot clear this name.
         metrics(01777)(root);
         WriteFile(root + "metrics/kevrin.prom.tmp", "half a fi");
       },
       true,
       TCheckStatus::kFailed,
       {"kevrin.prom.tmp belongs to user 0 and the sticky bit of ",
        " keeps user nobody from removing it, so no status is written"}},
      {"a taken temporary name in a folder the user cannot write",
       "/metrics/kevrin.prom",
       [&](const std::string& root) {
         metrics(0755)(root);
         // With the name already there, the line speaks of the folder that cannot be written, not
         // of a temporary file that cannot be created as in the case without one.
         WriteFile(root + "metrics/kevrin.prom.tmp", "half a fi");
       },
       true,
       TCheckStatus::kFailed,
       {"metrics/ cannot be written: Permission denied: let the service's user create files in "}},
      {"the user's own temporary name in a sticky folder",
       "/metrics/kevrin.prom",
       [&](const std::string& root) {
         metrics(01777)(root);
         WriteFile(root + "metrics/kevrin.prom.tmp", "half a fi");
         // Owning the file is enough to remove it despite the sticky bit, so what remains is the
         // warning about mode 1777.
         ASSERT_EQ(::chown((root + "metrics/kevrin.prom.tmp").c_str(), kOtherUser, kOtherUser), 0);
       },
       true,
       TCheckStatus::kWarning,
       {"metrics/ can be written by every user (mode 1777)"}},
      {"a folder every user may write",
       "/metrics/kevrin.prom",
       metrics(0777),
       false,
       TCheckStatus::kWarning,
       {"metrics/ can be written by every user (mode 0777): another user can put figures of "
        "their own beside the service's or keep it from writing"}},
      {"a sticky folder every user may write",
       "/metrics/kevrin.prom",
       metrics(01777),
       true,
       TCheckStatus::kWarning,
       {"can be written by every user (mode 1777)"}},
      {"a name the collector does not read",
       "/metrics/kevrin.txt",
       metrics(0755),
       false,
       TCheckStatus::kWarning,
       {"node_exporter's textfile collector reads only names ending in .prom"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TTempFolder folder;
    const std::string root = folder.Path();
    // The other user has to pass through this folder to reach the case's own. Without search
    // permission here those cases would be refused at the root, whatever they prepared.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    MakeFolder(root + "home", 0755);
    if (c.prepare) c.prepare(root);
    TSettingsValues values;
    // The root already ends in "/", so the setting's leading one is dropped: with root "/tmp/x/",
    // "/metrics/kevrin.prom" becomes "/tmp/x/metrics/kevrin.prom". A relative name is handed over
    // unchanged, for the check to resolve.
    values.MetricsTextFile = c.setting.starts_with("/") ? root + c.setting.substr(1) : c.setting;
    // The path the item should show: "kevrin.prom" is expected as "home/kevrin.prom" under the
    // root, and an unset setting as no path at all.
    const std::string path = c.setting.empty()            ? ""
                             : c.setting.starts_with("/") ? values.MetricsTextFile
                                                          : root + "home/" + c.setting;
    // Taken after `prepare`, so that it holds what the case built and differs later only by what
    // the check did.
    const std::map<std::string, std::string> before = Snapshot(root);

    const TCheckLine line = c.as_other_user ? CheckAsAnotherUser(root + "home/", values)
                                            : CheckMetricsFile(root + "home/", values);
    EXPECT_EQ(line.item, path.empty() ? "Metrics file" : "Metrics file " + path);
    EXPECT_EQ(line.status, c.status) << line.detail;
    // A case without parts demands an empty detail; the loop below would accept any text for it.
    if (c.detail_parts.empty()) {
      EXPECT_EQ(line.detail, "");
    }
    for (const std::string& part : c.detail_parts) {
      EXPECT_NE(line.detail.find(part), std::string::npos)
          << "\"" << part << "\" not in: " << line.detail;
    }
    // Nothing made, removed, followed or changed: the probe went again.
    EXPECT_EQ(Snapshot(root), before);
  }
}

// Sets or clears the append-only flag of a folder, in which files can be created but not
// removed; false when the file system or the process cannot.
bool SetAppendOnly(const std::string& folder, bool on) {
  // A descriptor opened for reading is enough to get and set the flags.
  const TUniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (!fd.Valid() || ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  // The flags just read are kept and one bit is changed, so that other attributes of the folder
  // survive.
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  return ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A temporary file the writer could create but never remove again is a failure: the next
// write would find the name taken and could not clear it.
TEST(MetricsFileCheck, AFolderWhereTheProbeCannotBeRemovedFails) {
  testkit::TTempFolder folder;
  const std::string metrics = folder / "metrics/";
  MakeFolder(metrics, 0755);
  if (!SetAppendOnly(metrics, true)) GTEST_SKIP() << "no append-only folders here";
  // Clears the flag however the test ends. Being declared after `folder` it is destroyed first,
  // which it must be: while the folder is append-only, neither the probe nor the folder around it
  // can be cleaned up.
  struct TClearFlag {
    std::string folder;
    ~TClearFlag() { SetAppendOnly(folder, false); }
  } clear{metrics};
  TSettingsValues values;
  values.MetricsTextFile = metrics + "kevrin.prom";
  const TCheckLine line = CheckMetricsFile(folder.Path(), values);
  EXPECT_EQ(line.status, TCheckStatus::kFailed) << line.detail;
  // The flag binds root too, hence "Operation not permitted" for a user whom permission bits do
  // not stop. The whole text is compared, including the user's name, so the test has to run as
  // root.
  EXPECT_EQ(line.detail, "user root cannot remove " + metrics +
                             "kevrin.prom.tmp: Operation not permitted: let the service's user "
                             "create files in " +
                             metrics +
                             " (its owner, or a group it belongs to), or change "
                             "MetricsTextFile");
}

}  // namespace
}  // namespace kevrin
