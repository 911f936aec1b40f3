/*
 * Exercises the list of waiting archive numbers, both when a folder scan fills it and when it is
 * edited directly under its lock. The fixture gives the service a scratch home folder and an open
 * log, so that a test can scan, read the numbers through a lock and then look for what the scan
 * logged. Scans add to the list and keep it ascending without duplicates. The last test needs no
 * folder and covers the lock object alone.
 */
#include "runtime/archive_numbers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

class ArchiveNumbersScan : public ::testing::Test {
 protected:
  // The home folder is redirected before the log and the list are opened; TearDown closes the log
  // before it drops the redirection.
  void SetUp() override {
    SetHomeFolder(home_.Path());
    ServiceLog().Open();
    ::mkdir(folder_.c_str(), 0755);
    numbers_.Open();
  }
  void TearDown() override {
    ServiceLog().Close();
    SetHomeFolder("");
  }
  // The list is copied while the lock object is alive, so the caller can compare it afterwards. An
  // empty result also stands for a lock that was not obtained.
  std::vector<int32_t> Numbers() {
    TArchiveNumbersLock lock = numbers_.LockArchiveNumbers();
    return lock ? *lock : std::vector<int32_t>{};
  }
  std::string Log() const {
    return testkit::ReadFile(ServiceLog().LogFileName(std::chrono::system_clock::now()));
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search resumes one character after the last match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

  testkit::TTempFolder home_;
  std::string folder_ = home_ / "Archives/";
  TArchiveNumbers numbers_;
};

TEST_F(ArchiveNumbersScan, EachArchiveWaitsOnceInAscendingOrder) {
  for (const char* name : {"xml12.rar", "xml3.rar", "xml40.rar", "xml4.rar.sent", "notes.txt",
                           "XML5.RAR", "xml05.rar", "xml-2.rar"}) {
    testkit::WriteFile(folder_ + name, "archive");
  }
  numbers_.ScanArchiveFolder(folder_, "xml%d.rar");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{3, 12, 40}));
  // A second scan of the same files must not add their numbers again.
  numbers_.ScanArchiveFolder(folder_, "xml%d.rar");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{3, 12, 40}));

  testkit::WriteFile(folder_ + "xml7.rar", "archive");
  numbers_.ScanArchiveFolder(folder_, "xml%d.rar");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{3, 7, 12, 40}));

  // The folder is a prefix of the path, as the sender builds it.
  testkit::WriteFile(home_ / "Archivespack9.zip", "archive");
  // Scanning another folder with another mask merges 9 into its place and leaves the earlier
  // numbers alone.
  numbers_.ScanArchiveFolder(home_ / "Archives", "pack%d.zip");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{3, 7, 9, 12, 40}));

  // A mask that cannot be formatted finds nothing and changes nothing.
  numbers_.ScanArchiveFolder(folder_, "xml%s.rar");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{3, 7, 9, 12, 40}));
}

TEST_F(ArchiveNumbersScan, OnlyRegularFilesAreTakenAndEveryOtherEntryIsLoggedOnce) {
  testkit::WriteFile(folder_ + "xml1.rar", "archive");
  // The names all fit the mask, so each entry is judged by its kind. The links point to a file and
  // to a folder, and neither may be followed.
  ASSERT_EQ(::symlink("/etc/shadow", (folder_ + "xml2.rar").c_str()), 0);
  ASSERT_EQ(::symlink(folder_.c_str(), (folder_ + "xml3.rar").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder_ + "xml8.rar").c_str(), 0666), 0);
  ASSERT_EQ(::mkdir((folder_ + "xml9.rar").c_str(), 0755), 0);
  // Three scans meet the same entries, yet the log must name each just once.
  for (int scan = 0; scan < 3; ++scan) numbers_.ScanArchiveFolder(folder_, "xml%d.rar");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{1}));
  const std::string log = Log();
  const struct {
    const char* name;
    const char* kind;
  } skipped[] = {{"xml2.rar", "a symbolic link"},
                 {"xml3.rar", "a symbolic link"},
                 {"xml8.rar", "a FIFO"},
                 {"xml9.rar", "a folder"}};
  for (const auto& entry : skipped) {
    // The Bulgarian text says that the path was skipped because it is not a regular file, with the
    // kind in parentheses.
    EXPECT_EQ(Count(log, "[TArchiveNumbers] Пропуснат: " + folder_ + entry.name +
                             " не е обикновен файл (" + entry.kind + ").\r\n"),
              1u)
        << entry.name << "\n"
        << log;
  }
  // The total shows that nothing beyond those four was reported, the regular file included.
  EXPECT_EQ(Count(log, "Пропуснат"), 4u) << log;
}

// The list holds 32-bit numbers: an archive named beyond them is not taken, and neither are
// the folder's other names (sent, in progress, set aside, copies).
TEST_F(ArchiveNumbersScan, OnlyWaitingNamesWithinTheListsRangeAreTaken) {
  // 2147483647 is the largest int32_t. The next number still parses as a 64-bit archive number, so
  // it has to be dropped by the scan and not wrapped to a negative one.
  for (const char* name : {"xml2147483647.rar", "xml2147483648.rar", "xml6.rar.tmp",
                           "xml7.rar.prev", "xml8.rar(1).sent", "xml9.rar.tmp.prev"}) {
    testkit::WriteFile(folder_ + name, "archive");
  }
  numbers_.ScanArchiveFolder(folder_, "xml%d.rar");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{2147483647}));
}

TEST(ArchiveNumbersList, AddRemoveAndTakeKeepEachNumberOnceAscending) {
  TArchiveNumbers numbers;
  // Before Open the lock object tests false, so callers have to check it before using the list.
  EXPECT_FALSE(numbers.LockArchiveNumbers());
  numbers.Open();
  TArchiveNumbersLock lock = numbers.LockArchiveNumbers();
  ASSERT_TRUE(lock);
  for (int32_t n : {5, 3, 9, 3, 5, 1, 9}) lock.Add(n);
  EXPECT_EQ(*lock, (std::vector<int32_t>{1, 3, 5, 9}));
  lock.Remove(5);
  // Removing a number that is not in the list changes nothing.
  lock.Remove(4);
  EXPECT_EQ(*lock, (std::vector<int32_t>{1, 3, 9}));
  // TakeAll hands over the numbers and empties the list in one step under the lock, so none can be
  // added in between and lost.
  EXPECT_EQ(lock.TakeAll(), (std::vector<int32_t>{1, 3, 9}));
  EXPECT_TRUE(lock->empty());
  // Unlocking resets the caller's own lock object, which tests false from then on.
  numbers.UnlockArchiveNumbers(lock);
  EXPECT_FALSE(lock);
}

}  // namespace
}  // namespace kevrin
