// Root's runs of the real binary for a home folder that belongs to a user (as the package
// hands it over): CHECK, CONTROL and the service run work as that user, as the unit does,
// so nothing the user could place in the home runs with root's rights.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/pharmacy_database.h"
#include "support/service_process.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::WriteFile;

constexpr uid_t kUser = 61234;  // no passwd entry: the program names it by number

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The figures of line `key` ("Uid:", "Gid:", "Groups:") of /proc/<pid>/status.
std::vector<long long> StatusFigures(pid_t pid, const std::string& key) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream figures(line.substr(key.size()));
    std::vector<long long> values;
    for (long long value = 0; figures >> value;) values.push_back(value);
    return values;
  }
  return {};
}

// Hands `path` and everything under it to `uid`/`gid`, never through a link.
void HandOver(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
  }
}

// CHECK by root: for a home of root's it runs as root and says nothing of it; for a home of
// a user's it says so first, finds the folders the user's own (they would "belong to another
// user" for root), and tries the archiver in the home as that user.
TEST(HomeOwnerBinary, RootsCheckWorksAsTheHomeFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the home folder to another user needs root";
  const struct {
    const char* what;
    uid_t owner;
    std::string first_line;  // {home} stands for the home folder
  } cases[] = {
      {"a home of root's", 0, "Settings file {home}kevrin-service.ini: OK"},
      {"a home of a user's", kUser, "CHECK runs as user 61234 (the owner of {home})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TServiceProcess service;
    const std::string home = service.Home();
    // The archiver as an administrator copies it: root's.
    std::filesystem::copy_file(std::string(KEVRIN_SOURCE_DIR) + "/tests/archive/rar", home + "rar");
    ::chmod((home + "rar").c_str(), 0755);
    service.WriteIni("[Main]\r\nBlockStandardReplType=0\r\nDataBaseHost=\r\n");
    ::chmod((home + "kevrin-service.ini").c_str(), 0600);
    ASSERT_EQ(::lchown(home.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::lchown((home + "kevrin-service.ini").c_str(), c.owner, c.owner), 0);

    const testkit::TCommandResult check = service.Run({"CHECK"});
    std::string first_line = c.first_line;
    first_line.replace(first_line.find("{home}"), 6, home);
    EXPECT_EQ(check.out.substr(0, check.out.find('\n')), first_line) << check.out;
    for (const std::string& line :
         {"\nHome folder " + home + ": OK\n", "\nRarFilesDir " + home + "Archives/: OK\n",
          "\nNomObjectDataDir " + home + "KevrinNomObjectData/: OK\n",
          "\nArchiver " + home + "rar: OK\n"}) {
      EXPECT_NE(check.out.find(line), std::string::npos) << line << check.out << check.err;
    }
    // The archiver ran as the home folder's owner: what it wrote is that user's.
    EXPECT_EQ(OwnerOf(home + "rar.calls"), c.owner);
    EXPECT_EQ(OwnerOf(home + "Archives"), c.owner);
  }
}

// The service started by root for a user's home runs as that user with the home's group (a
// user the passwd file does not know has only that group): it reaches the pharmacy database
// the user may open, answers root's CONTROL, and everything it writes is the user's.
TEST(HomeOwnerBinary, RootsServiceRunAndControlWorkAsTheHomeFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing the home folder to another user needs root";
  // The database engine's lock files are open to the database server's group.
  const struct group* firebird = ::getgrnam("firebird");
  ASSERT_NE(firebird, nullptr);
  const gid_t group = firebird->gr_gid;
  testkit::TPharmacyDatabase db;
  HandOver(db.Folder(), kUser, group);
  testkit::TServiceProcess service;
  const std::string home = service.Home();
  service.WriteIni("[Main]\r\n" + db.IniLines());
  ::chmod((home + "kevrin-service.ini").c_str(), 0600);
  HandOver(home, kUser, group);

  service.Start();
  ASSERT_TRUE(service.WaitAllRunning()) << service.Output() << service.Log();
  EXPECT_EQ(StatusFigures(service.Pid(), "Uid:"),
            (std::vector<long long>{kUser, kUser, kUser, kUser}));
  EXPECT_EQ(StatusFigures(service.Pid(), "Gid:"),
            (std::vector<long long>{group, group, group, group}));
  EXPECT_EQ(StatusFigures(service.Pid(), "Groups:"), (std::vector<long long>{group}));
  EXPECT_EQ(service.RunNow("KevrinNomSyncService"), "OK\n") << service.Log();
  EXPECT_EQ(service.Terminate(), 0) << service.Output();

  size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    ++entries;
    EXPECT_EQ(OwnerOf(entry.path().string()), kUser) << entry.path();
  }
  EXPECT_GT(entries, 4u);
  EXPECT_NE(ReadFile(home + "kevrin-service.ini").find("\nReplicatorPassword="), std::string::npos);
}

}  // namespace
}  // namespace kevrin
