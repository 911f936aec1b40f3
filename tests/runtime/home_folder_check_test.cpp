/*
 * Checks the ownership and permission tests that guard the service's home folder and its archive
 * folder. A row of a table prepares a real folder on disk through a callback, then the returned
 * text is compared with the exact message expected, where an empty text means that nothing was
 * found. HomeFolderSafetyProblem gives a full sentence with the path and the refusal, while
 * FolderSafetyProblem gives just the reason. The rows that hand a folder or file to user 65534
 * call chown, which needs root or the matching capability.
 */
#include "runtime/home_folder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/file_checks.h"

namespace kevrin {
namespace {

using testkit::TTempFolder;
using testkit::WriteFile;

TEST(HomeFolderCheck, AFolderOrAFileOthersMayWriteIsRefused) {
  // Declared before the table because the symbolic link row captures it by reference and puts the
  // link's target in it, outside the home folder.
  TTempFolder elsewhere;
  struct TCase {
    const char* what;
    // Gets the home path with its trailing slash, so a file name is appended directly. An ASSERT
    // inside a callback leaves just the callback; the check below still runs.
    std::function<void(const std::string& home)> prepare;
    std::string problem;  // "{home}" stands for the home folder; "" when safe
  };
  const TCase cases[] = {
      {"owner-only folder and files",
       [](const std::string& home) {
         WriteFile(home + "kevrin-service.ini", "[Main]\n");
         ::chmod((home + "kevrin-service.ini").c_str(), 0600);
         // Reading by the group is accepted: 0640 here and 0755 on the folder carry no write bit
         // for group or others, so the row expects no problem.
         WriteFile(home + "kevrin-service_260101.log", "x");
         ::chmod((home + "kevrin-service_260101.log").c_str(), 0640);
         ::chmod(home.c_str(), 0755);
       },
       ""},
      {"group may write the folder", [](const std::string& home) { ::chmod(home.c_str(), 0770); },
       "The home folder {home} can be written by users other than its owner (mode 0770); they "
       "could aim the service's writes anywhere. Refusing to start"},
      {"everybody may write the folder, sticky or not",
       [](const std::string& home) { ::chmod(home.c_str(), 01777); },
       "The home folder {home} can be written by users other than its owner (mode 1777); they "
       "could aim the service's writes anywhere. Refusing to start"},
      {"the folder belongs to another user",
       [](const std::string& home) { ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0); },
       "The home folder {home} belongs to user 65534, not to this process's user; they could "
       "aim the service's writes anywhere. Refusing to start"},
      {"group may write the settings file",
       [](const std::string& home) {
         WriteFile(home + "kevrin-service.ini", "[Main]\n");
         ::chmod((home + "kevrin-service.ini").c_str(), 0664);
       },
       "The file {home}kevrin-service.ini can be written by users other than its owner (mode "
       "0664). Refusing to start"},
      {"a log of another day that everybody may write",
       [](const std::string& home) {
         // The date in the name is fixed and has nothing to do with the day of the run, so logs
         // are matched by the form of their name and not just as today's file.
         WriteFile(home + "kevrin-service_251231.log", "x");
         ::chmod((home + "kevrin-service_251231.log").c_str(), 0666);
       },
       "The file {home}kevrin-service_251231.log can be written by users other than its owner "
       "(mode 0666). Refusing to start"},
      {"the result file belongs to another user",
       [](const std::string& home) {
         WriteFile(home + "kevrin-service.txt", "x");
         // The content and the mode are not what matters in this row: a foreign owner alone is
         // enough for a refusal.
         ASSERT_EQ(::chown((home + "kevrin-service.txt").c_str(), 65534, 65534), 0);
       },
       "The file {home}kevrin-service.txt belongs to user 65534, not to this process's user. "
       "Refusing to start"},
      {"the settings file links to a file everybody may write",
       [&](const std::string& home) {
         WriteFile(elsewhere / "shared.ini", "[Main]\n");
         ::chmod((elsewhere / "shared.ini").c_str(), 0666);
         // The message names the link's path in the home folder but the mode 0666 of its target,
         // so the check has to follow the link.
         std::filesystem::create_symlink(elsewhere / "shared.ini", home + "kevrin-service.ini");
       },
       "The file {home}kevrin-service.ini can be written by users other than its owner (mode "
       "0666). Refusing to start"},
      {"other files are none of its business",
       [](const std::string& home) {
         // The mode is as open as in the refused log row; only the name differs, and that is
         // enough for the file to be passed over.
         WriteFile(home + "notes.txt", "x");
         ::chmod((home + "notes.txt").c_str(), 0666);
       },
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each row, so that modes, owners and files of one row cannot decide the
    // next.
    TTempFolder home;
    c.prepare(home.Path());
    std::string expected = c.problem;
    // Puts the real path in place of each mark. With a home of "/tmp/a/", "The file
    // {home}kevrin-service.ini" becomes "The file /tmp/a/kevrin-service.ini". The search starts
    // again from the front each time and ends because the path itself does not hold the mark.
    for (size_t at = expected.find("{home}"); at != std::string::npos;
         at = expected.find("{home}")) {
      expected.replace(at, 6, home.Path());
    }
    EXPECT_EQ(HomeFolderSafetyProblem(home.Path()), expected);
  }
}

// The write bits of group and others decide, not the read bits: 0755 passes, while 0703 fails
// because its last digit 3 is write plus enter. The sticky bit does not excuse a folder and shows
// up in the reported mode as 1777.
TEST(FolderSafety, AFolderOthersMayWriteOrOwnIsNamedWithTheReason) {
  TTempFolder scratch;
  const struct {
    const char* what;
    std::function<void(const std::string& folder)> prepare;
    const char* problem;
  } cases[] = {
      {"owner-only", [](const std::string& f) { ::chmod(f.c_str(), 0700); }, ""},
      {"others may read and enter", [](const std::string& f) { ::chmod(f.c_str(), 0755); }, ""},
      {"group may write", [](const std::string& f) { ::chmod(f.c_str(), 0770); },
       "can be written by users other than its owner (mode 0770)"},
      {"others may write, not read", [](const std::string& f) { ::chmod(f.c_str(), 0703); },
       "can be written by users other than its owner (mode 0703)"},
      {"everybody may write, sticky", [](const std::string& f) { ::chmod(f.c_str(), 01777); },
       "can be written by users other than its owner (mode 1777)"},
      {"another user's", [](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 0), 0); },
       "belongs to user 65534, not to this process's user"},
      {"a link to a folder everybody may write",
       [&](const std::string& f) {
         ::rmdir(f.c_str());
         // mkdir takes the umask off the mode it is given, for example 0777 becomes 0755 under
         // 022, so the chmod that follows sets the write bits for certain.
         ASSERT_EQ(::mkdir((scratch / "open").c_str(), 0777), 0);
         ::chmod((scratch / "open").c_str(), 0777);
         std::filesystem::create_symlink(scratch / "open", f);
       },
       "can be written by users other than its owner (mode 0777)"},
      {"missing", [](const std::string& f) { ::rmdir(f.c_str()); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempFolder parent;
    const std::string folder = parent / "Archives";
    // The folder exists before the callback runs; the link row and the missing row remove it
    // first.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    c.prepare(folder);
    EXPECT_EQ(FolderSafetyProblem(folder), c.problem);
    // A trailing slash makes the system resolve a final symbolic link, so both spellings are tried
    // and must give the same answer, also for a link and for a missing folder.
    EXPECT_EQ(FolderSafetyProblem(folder + "/"), c.problem);
  }
}

}  // namespace
}  // namespace kevrin
