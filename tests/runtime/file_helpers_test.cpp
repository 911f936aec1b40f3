/*
 * Pins down the file helpers against a real file system: path building, listing, renaming,
 * writing, opening and syncing. Many cases first plant something unexpected under the name in use,
 * such as a link, a FIFO or a folder, then call the helper and check both its answer and what is
 * left on disk. Some helpers raise an Exception, others return an errno value, a flag or a reason
 * text, and the tests fix which does what. Process-wide settings such as the umask, the home
 * folder and the sync observer are changed by some tests and have to be put back.
 */
#include "runtime/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "runtime/file_checks.h"
#include "runtime/paths.h"

namespace kevrin {
namespace {

using testkit::PathExists;
using testkit::ReadFile;
using testkit::TTempFolder;
using testkit::WriteFile;

// Takes its argument by value, so it can sort a temporary or a table row without changing the
// caller's list.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Only "/" counts as a delimiter: a path ending in a backslash still gets a slash, and one that
// ends in a slash is not given a second.
TEST(FileHelpers, IncludeTrailingPathDelimiter) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {"/", "/"}, {"C:", "C:/"}, {"/a/b", "/a/b/"}, {"/a/b/", "/a/b/"}, {"a\\", "a\\/"},
  };
  for (const auto& c : cases) EXPECT_EQ(IncludeTrailingPathDelimiter(c.in), c.out) << c.in;
}

TEST(FileHelpers, ListFolderFoldersAndFiles) {
  TTempFolder dir;
  ASSERT_EQ(::mkdir((dir / "xml7").c_str(), 0700), 0);
  WriteFile(dir / "xml8.rar", "rar");
  WriteFile(dir / "other.txt", "");

  // The two flags select independently, so with both off even a matching mask lists nothing.
  // Letter case in the mask is ignored.
  const struct {
    const char* mask;
    bool folders;
    bool files;
    std::vector<std::string> expected;
  } cases[] = {
      {"xml*", true, false, {"xml7"}},
      {"xml*", false, true, {"xml8.rar"}},
      {"XML*", true, false, {"xml7"}},
      {"XML*", false, true, {"xml8.rar"}},
      {"xml*", true, true, {"xml7", "xml8.rar"}},
      {"*", true, true, {"other.txt", "xml7", "xml8.rar"}},
      {"xml*", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(Sorted(ListFolder(dir.Path(), c.mask, c.folders, c.files)), c.expected);
  }
  EXPECT_TRUE(ListFolder(dir / "missing/", "*", true, true).empty());
  // A regular file used as a folder gives an empty list, just as a missing folder does.
  EXPECT_TRUE(ListFolder(dir / "xml8.rar/", "*", true, true).empty());
  // The folder exists but is empty, so this also shows that "." and ".." are not listed.
  EXPECT_TRUE(ListFolder(dir / "xml7/", "*", true, true).empty());
}

TEST(FileHelpers, ListFolderMasks) {
  TTempFolder dir;
  for (const char* name : {"xml8.rar", "XML10.RAR", "notes.txt", "Архив.rar", "a.b.c"}) {
    WriteFile(dir / name, "");
  }
  ASSERT_EQ(::symlink((dir / "notes.txt").c_str(), (dir / "link.txt").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "xml99").c_str()), 0);

  const struct {
    const char* mask;
    std::vector<std::string> files;
  } cases[] = {
      {"*.rar", {"Архив.rar", "XML10.RAR", "xml8.rar"}},
      {"xml?.rar", {"xml8.rar"}},
      {"xml??.rar", {"XML10.RAR"}},
      {"АРХИВ*", {"Архив.rar"}},
      {"*.txt", {"link.txt", "notes.txt"}},
      {"*.?", {"a.b.c"}},
      {"*.b", {}},
      {"*x*l*", {"XML10.RAR", "xml8.rar"}},
      {"xml8.rar", {"xml8.rar"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // Both sides are sorted, so the table rows may list names in any order.
    EXPECT_EQ(Sorted(ListFolder(dir.Path(), c.mask, false, true)), Sorted(c.files));
  }
  // A link to a folder is a folder.
  EXPECT_EQ(Sorted(ListFolder(dir.Path(), "*", true, false)),
            (std::vector<std::string>{"real", "xml99"}));
}

TEST(FileHelpers, RenameToFreeName) {
  TTempFolder dir;
  const std::string sent = dir / "xml5.rar.sent";
  WriteFile(sent, "old");

  WriteFile(dir / "xml5.rar", "first");
  // The target is taken, so the number goes before its last extension: "xml5.rar.sent" becomes
  // "xml5.rar(1).sent". The file already there is never overwritten.
  RenameToFreeName(dir / "xml5.rar", sent);
  EXPECT_FALSE(PathExists(dir / "xml5.rar"));
  EXPECT_EQ(ReadFile(sent), "old");
  EXPECT_EQ(ReadFile(dir / "xml5.rar(1).sent"), "first");

  WriteFile(dir / "xml5.rar", "second");
  // Now both the plain name and (1) are taken, and the search goes on to (2).
  RenameToFreeName(dir / "xml5.rar", sent);
  EXPECT_EQ(ReadFile(dir / "xml5.rar(1).sent"), "first");
  EXPECT_EQ(ReadFile(dir / "xml5.rar(2).sent"), "second");

  // A free target is taken as it is.
  WriteFile(dir / "xml6.rar", "six");
  RenameToFreeName(dir / "xml6.rar", dir / "xml6.rar.sent");
  EXPECT_EQ(ReadFile(dir / "xml6.rar.sent"), "six");

  // No extension in the file name; a dot in the folder name does not count.
  ASSERT_EQ(::mkdir((dir / "x.d").c_str(), 0700), 0);
  WriteFile(dir / "x.d/data", "a");
  WriteFile(dir / "x.d/src", "b");
  // Looking for the dot in the whole path would give "x(1).d/data"; only the last path component
  // may be searched.
  RenameToFreeName(dir / "x.d/src", dir / "x.d/data");
  EXPECT_EQ(ReadFile(dir / "x.d/data"), "a");
  EXPECT_EQ(ReadFile(dir / "x.d/data(1)"), "b");

  // A missing source changes nothing.
  RenameToFreeName(dir / "nothing", sent);
  // (3) is the next free number, so it would appear if the missing source had been treated as
  // renamed.
  EXPECT_FALSE(PathExists(dir / "xml5.rar(3).sent"));
  EXPECT_EQ(ReadFile(sent), "old");
}

TEST(FileHelpers, ForceDirectories) {
  TTempFolder dir;
  EXPECT_TRUE(ForceDirectories(dir / "a/b/c/"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(ForceDirectories(dir / "a/b/c"));  // already there
  WriteFile(dir / "file", "");
  // A regular file where a folder level is needed gives false, not an exception.
  EXPECT_FALSE(ForceDirectories(dir / "file/sub/"));
  // A bare relative name is refused, and the next line makes sure that nothing was created in the
  // working directory.
  EXPECT_FALSE(ForceDirectories("ab"));
  EXPECT_FALSE(PathExists("ab"));
  EXPECT_FALSE(ForceDirectories(""));
}

TEST(FileHelpers, ForceDirectoriesCreatesEveryLevelWithTheModeGiven) {
  TTempFolder dir;
  // With the umask cleared, the modes seen below are those the function asked for. Under a umask
  // of 022, a request for 0777 would also end as 0755 and go unnoticed.
  const mode_t old_mask = ::umask(0);
  const bool made = ForceDirectories(dir / "open/closed/", 0755);
  ::umask(old_mask);
  // The result is asserted only after the umask is restored, since a failed ASSERT leaves the test
  // at once and would pass the cleared mask on to later tests.
  ASSERT_TRUE(made);
  EXPECT_EQ(testkit::FileMode(dir / "open"), 0755u);
  EXPECT_EQ(testkit::FileMode(dir / "open/closed"), 0755u);
}

// What another user may have left under the name of a file the service writes, and what
// must be true afterwards.
TEST(FileHelpers, ReplaceRegularFileNeverWritesThroughWhatStandsInItsPlace) {
  struct TCase {
    const char* what;
    // Puts the obstacle under the name 77.PUD. A failed ASSERT inside it ends only this function,
    // not the test case around it.
    std::function<void(const std::string& dir)> plant;
    const char* why;  // nullptr: written
  };
  const TCase cases[] = {
      {"nothing there", [](const std::string&) {}, nullptr},
      {"an older file", [](const std::string& dir) { WriteFile(dir + "77.PUD", "older, longer"); },
       nullptr},
      {"a hard link to a file elsewhere",
       [](const std::string& dir) {
         // Both names share one inode, so writing in place would change "target" too. The new
         // content has to arrive as a separate file that takes over the name.
         ASSERT_EQ(::link((dir + "target").c_str(), (dir + "77.PUD").c_str()), 0);
       },
       nullptr},
      {"a symbolic link to a file elsewhere",
       [](const std::string& dir) {
         ASSERT_EQ(::symlink((dir + "target").c_str(), (dir + "77.PUD").c_str()), 0);
       },
       "a symbolic link is in its place; it is left as it is"},
      {"a dangling symbolic link",
       [](const std::string& dir) {
         // Opening this link for creation would make the file "made" elsewhere, which is checked
         // for below.
         ASSERT_EQ(::symlink((dir + "made").c_str(), (dir + "77.PUD").c_str()), 0);
       },
       "a symbolic link is in its place; it is left as it is"},
      {"a FIFO",
       [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "77.PUD").c_str(), 0666), 0); },
       "something other than a regular file is in its place; it is left as it is"},
      {"a folder",
       [](const std::string& dir) { ASSERT_EQ(::mkdir((dir + "77.PUD").c_str(), 0777), 0); },
       "something other than a regular file is in its place; it is left as it is"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTempFolder folder;
    const std::string dir = folder.Path();
    WriteFile(dir + "target", "the root's own file");
    c.plant(dir);
    // Stays zeroed when nothing was planted; only the refused cases compare against it.
    struct stat before {};
    ::lstat((dir + "77.PUD").c_str(), &before);
    if (c.why == nullptr) {
      // The length is given because the text holds a zero byte: 6 characters, the zero and 4 more
      // make 11. A plain literal would stop after "stored".
      ReplaceRegularFile(dir + "77.PUD", std::string("stored\0form", 11), 0640);
      EXPECT_EQ(ReadFile(dir + "77.PUD"), std::string("stored\0form", 11));
      EXPECT_EQ(testkit::FileMode(dir + "77.PUD"), 0640u);
      EXPECT_TRUE(IsRegularFile(dir + "77.PUD"));
    } else {
      try {
        ReplaceRegularFile(dir + "77.PUD", "stored form", 0640);
        ADD_FAILURE() << "written";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write the file \"" + dir + "77.PUD\": " + c.why);
      }
      struct stat after {};
      ASSERT_EQ(::lstat((dir + "77.PUD").c_str(), &after), 0);
      // The same inode shows that the obstacle was not removed and made again.
      EXPECT_EQ(after.st_ino, before.st_ino) << "left in its place";
    }
    EXPECT_EQ(ReadFile(dir + "target"), "the root's own file");
    EXPECT_FALSE(PathExists(dir + "made"));
    // Nothing is left behind under a temporary name.
    std::vector<std::string> names = ListFolder(dir, "*", true, true);
    // Links, whether dangling or not, and the FIFO are listed as files, so one expected list fits
    // every case.
    EXPECT_EQ(Sorted(names), Sorted({"77.PUD", "target"}));
  }
}

TEST(FileHelpers, ReplaceRegularFileRaisesWhenItCannotCreateAndLeavesNothing) {
  TTempFolder folder;
  try {
    // The parent folder is missing and is not created; the system's own error text ends up in the
    // message.
    ReplaceRegularFile(folder / "missing/77.PUD", "x", 0644);
    ADD_FAILURE() << "written";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write the file \"" + (folder / "missing/77.PUD") +
                                         "\": No such file or directory");
  }
  EXPECT_TRUE(ListFolder(folder.Path(), "*", true, true).empty());
}

TEST(HomeFolder, OverrideEnvironmentAndExecutableFolder) {
  // The folder set here wins over the KEVRIN_HOME variable, which in turn wins over the folder of
  // the executable. Whichever applies, the result ends in a slash.
  SetHomeFolder("/srv/kevrin");
  EXPECT_EQ(HomeFolder(), "/srv/kevrin/");
  EXPECT_EQ(HomeFilePath(".ini"), "/srv/kevrin/kevrin-service.ini");
  SetHomeFolder("");

  const char* outer = std::getenv("KEVRIN_HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv.
  const std::string saved = outer != nullptr ? outer : "";
  ::setenv("KEVRIN_HOME", "/opt/kh", 1);
  EXPECT_EQ(HomeFolder(), "/opt/kh/");
  ::unsetenv("KEVRIN_HOME");

  char exe[4096] = {};
  // readlink adds no terminating zero; the zeroed buffer with one byte held back provides it.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string exe_path(exe);
  // The slash itself is kept: "/a/b/test" gives "/a/b/".
  EXPECT_EQ(HomeFolder(), exe_path.substr(0, exe_path.rfind('/') + 1));
  EXPECT_EQ(HomeFilePath("_x.log"), HomeFolder() + "kevrin-service_x.log");
  if (!saved.empty()) ::setenv("KEVRIN_HOME", saved.c_str(), 1);
}

TEST(FileHelpers, ReplaceFileContentNoFollowWritesInPlaceOnly) {
  TTempFolder dir;
  TTempFolder elsewhere;
  const std::string path = dir / "kevrin-service.txt";
  // A known umask makes the mode of the new file predictable: 0644 without the bits of 022 is
  // still 0644.
  const mode_t old_mask = ::umask(022);
  EXPECT_EQ(ReplaceFileContentNoFollow(path, "first line\r\nsecond\r\n", 0644), 0);
  // The shorter second text shows that the old content is cut off, and the 0600 passed here must
  // have no effect on a file that exists.
  EXPECT_EQ(ReplaceFileContentNoFollow(path, "one\r\n", 0600), 0);
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(path), "one\r\n");
  EXPECT_EQ(testkit::FileMode(path), 0644u);  // an existing file keeps its mode

  // A link in the file's place is refused; its target stays as it was.
  const std::string planted = dir / "planted.txt";
  WriteFile(elsewhere / "target", "precious");
  ASSERT_EQ(::symlink((elsewhere / "target").c_str(), planted.c_str()), 0);
  // The helper returns the errno value instead of raising: 0 for success, ELOOP for a link in the
  // last path component.
  EXPECT_EQ(ReplaceFileContentNoFollow(planted, "overwritten", 0644), ELOOP);
  EXPECT_EQ(ReadFile(elsewhere / "target"), "precious");
  EXPECT_EQ(ReplaceFileContentNoFollow(dir / "missing/x.txt", "x", 0644), ENOENT);
}

// Only the file the caller holds open loses its name: another file renamed into its place,
// a link to it, or no file at all is left as it stands.
TEST(FileHelpers, RemoveIfStillOpenFileRemovesOnlyTheOpenFilesName) {
  const struct {
    const char* name;
    // Runs between the open and the removal, to stand for what another process may do in that gap;
    // the first case leaves it empty.
    std::function<void(const std::string& path, const std::string& other)> meanwhile;
    bool name_stays;
  } cases[] = {
      {"the name still names it", nullptr, false},
      {"another file renamed over it",
       [](const std::string& path, const std::string& other) {
         WriteFile(other, "another writer's");
         // The name now leads to a different inode than the open descriptor, so it belongs to the
         // other writer.
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       },
       true},
      {"a link to it in its place",
       [](const std::string& path, const std::string& other) {
         ASSERT_EQ(::rename(path.c_str(), other.c_str()), 0);
         // Following this link would reach the very file that is open, so the check must look at
         // the link itself or it would remove a name that is not the file's own.
         ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
       },
       true},
      {"the name gone", [](const std::string& path, const std::string&) { ::unlink(path.c_str()); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder dir;
    const std::string path = dir / "kevrin.prom.tmp";
    WriteFile(path, "mine");
    const TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    if (c.meanwhile) c.meanwhile(path, dir / "other");
    std::string before;
    if (c.name_stays) before = ReadFile(path);
    // The result is 0 whether the name was removed, left alone or already gone, so it does not
    // tell the caller which of these happened.
    EXPECT_EQ(RemoveIfStillOpenFile(path, fd.Get()), 0);
    EXPECT_EQ(PathExists(path), c.name_stays);
    if (c.name_stays) {
      EXPECT_EQ(ReadFile(path), before);
    }
  }
}

// Files in folders another user may write: only a regular file in its own place is opened,
// and nothing there can make the open wait.
TEST(FileHelpers, OpenRegularFileTakesOnlyARegularFileInItsPlace) {
  TTempFolder dir;
  WriteFile(dir / "plain", "data");
  ASSERT_EQ(::symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // A plain open of a FIFO waits for the other end. Opened without blocking, the read side
  // succeeds at once and is then refused by its type, while the write side fails by itself for
  // lack of a reader, hence the two different reasons.
  const struct {
    const char* name;
    int flags;
    const char* why;  // nullptr: opened
  } cases[] = {
      {"plain", O_RDONLY, nullptr},
      {"plain", O_WRONLY | O_APPEND, nullptr},
      {"link", O_RDONLY, "a symbolic link"},
      {"dangling", O_WRONLY, "a symbolic link"},
      {"fifo", O_RDONLY, "not a regular file"},
      {"fifo", O_WRONLY, "No such device or address"},  // no reader: refused, not awaited
      {"folder", O_RDONLY, "not a regular file"},
      {"missing", O_RDONLY, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    std::string why;
    TUniqueFd fd = OpenRegularFile(dir / c.name, c.flags, why);
    if (c.why == nullptr) {
      ASSERT_TRUE(fd.Valid()) << why;
      // Non-blocking mode must be off again in the descriptor handed out, so that the caller reads
      // and writes in the usual way.
      EXPECT_EQ(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
      // The descriptor must not pass to a program started with exec.
      EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
      EXPECT_FALSE(fd.Valid());
      EXPECT_EQ(why, c.why);
    }
  }
  EXPECT_FALSE(PathExists(dir / "missing"));  // never created
  EXPECT_FALSE(PathExists(dir / "nowhere"));
  EXPECT_TRUE(IsRegularFile(dir / "plain"));
  for (const char* name : {"link", "dangling", "fifo", "folder", "missing"}) {
    EXPECT_FALSE(IsRegularFile(dir / name)) << name;
  }
}

TEST(FileHelpers, SyncReportsWhatItFlushedAndRaisesWhatItCannot) {
  TTempFolder dir;
  WriteFile(dir / "archive", "data");
  ASSERT_EQ(::symlink((dir / "archive").c_str(), (dir / "link").c_str()), 0);
  std::vector<std::string> synced;
  // The observer holds a reference to the local list, so it has to be cleared before the test
  // ends.
  SetSyncObserver([&](const std::string& path) { synced.push_back(path); });
  SyncFile(dir / "archive");
  SyncFolder(dir.Path());
  // The three failing calls must not reach the observer: a missing file, a link that is not
  // followed, and a file passed where a folder is needed.
  EXPECT_THROW(SyncFile(dir / "missing"), Exception);
  EXPECT_THROW(SyncFile(dir / "link"), Exception);
  EXPECT_THROW(SyncFolder(dir / "archive"), Exception);
  SetSyncObserver({});
  // Syncing still works without an observer, and the list compared next must not have grown.
  SyncFile(dir / "archive");
  EXPECT_EQ(synced, (std::vector<std::string>{dir / "archive", dir.Path()}));
}

}  // namespace
}  // namespace kevrin
