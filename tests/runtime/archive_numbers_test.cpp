#include "runtime/archive_numbers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/errors.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

TEST(ArchiveNumberFromName, TakesCharactersFourToLengthMinusFour) {
  struct Case {
    const char* name;
    int32_t number;
  };
  const Case cases[] = {
      {"xml12.rar", 12},
      {"xml3.rar", 3},
      {"abc0.rar", 0},
      {"xml.rar", -1},
      {"xmlab.rar", -1},
      {"xml-4.rar", -4},
      {"xml1a.rar", -1},
      {"x.rar", -1},
      {"", -1},
      {"xml+5.rar", 5},
      {"xml99999999999.rar", -1},
      {"XML7.RAR", 7},
      {"xml 7.rar", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ArchiveNumberFromName(c.name), c.number) << c.name;
}

TEST(FormatArchiveMask, PutsTheNumberInPlaceOfPercentD) {
  const struct {
    const char* mask;
    int32_t number;
    const char* expected;
  } cases[] = {
      {"xml%d.rar", 5, "xml5.rar"},   {"%d", 0, "0"},
      {"xml%d.rar", -3, "xml-3.rar"}, {"a%%b%d", 7, "a%b7"},
      {"fixed.rar", 9, "fixed.rar"},  {"xml%D.rar", 2, "xml2.rar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatArchiveMask(c.mask, c.number), c.expected) << c.mask;
  }
}

TEST(FormatArchiveMask, RefusesAnythingButOneNumber) {
  for (const char* mask : {"xml%s.rar", "xml%d%d.rar", "xml%", "%n", "%5d", "%x"}) {
    SCOPED_TRACE(mask);
    try {
      FormatArchiveMask(mask, 1);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Format '" + std::string(mask) + "' invalid or incompatible with argument");
    }
  }
}

// Only the name the mask builds, exactly: no letter case folded, no sign, no leading zero.
TEST(ArchiveNumberFromName, TakesOnlyTheNameTheMaskBuilds) {
  const struct {
    const char* name;
    const char* mask;
    int32_t number;
  } cases[] = {
      {"xml5.rar", "xml%d.rar", 5},
      {"xml0.rar", "xml%d.rar", 0},
      {"xml2147483647.rar", "xml%d.rar", 2147483647},
      {"xml2147483648.rar", "xml%d.rar", -1},
      {"XML5.RAR", "xml%d.rar", -1},
      {"xml5.RAR", "xml%d.rar", -1},
      {"Xml5.rar", "xml%d.rar", -1},
      {"xml05.rar", "xml%d.rar", -1},
      {"xml+5.rar", "xml%d.rar", -1},
      {"xml-5.rar", "xml%d.rar", -1},
      {"xml 5.rar", "xml%d.rar", -1},
      {"xml.rar", "xml%d.rar", -1},
      {"xml5.rar.sent", "xml%d.rar", -1},
      {"xml5.rar.tmp", "xml%d.rar", -1},
      {"axml5.rar", "xml%d.rar", -1},
      {"pack12.zip", "pack%d.zip", 12},
      {"xml12.rar", "pack%d.zip", -1},
      {"12", "%d", 12},
      {"5%x.rar", "%d%%x.rar", 5},
      {"fixed.rar", "fixed.rar", -1},
      {"xml5.rar", "xml%s.rar", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchiveNumberFromName(c.name, c.mask), c.number) << c.name << " / " << c.mask;
  }
}

class ArchiveNumbersScan : public ::testing::Test {
 protected:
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
  std::vector<int32_t> Numbers() {
    TArchiveNumbersLock lock = numbers_.LockArchiveNumbers();
    return lock ? *lock : std::vector<int32_t>{};
  }
  std::string Log() const {
    return testkit::ReadFile(ServiceLog().LogFileName(std::chrono::system_clock::now()));
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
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
  numbers_.ScanArchiveFolder(folder_, "xml%d.rar");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{3, 12, 40}));

  testkit::WriteFile(folder_ + "xml7.rar", "archive");
  numbers_.ScanArchiveFolder(folder_, "xml%d.rar");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{3, 7, 12, 40}));

  // The folder is a prefix of the path, as the sender builds it.
  testkit::WriteFile(home_ / "Archivespack9.zip", "archive");
  numbers_.ScanArchiveFolder(home_ / "Archives", "pack%d.zip");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{3, 7, 9, 12, 40}));

  // A mask that cannot be formatted finds nothing and changes nothing.
  numbers_.ScanArchiveFolder(folder_, "xml%s.rar");
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{3, 7, 9, 12, 40}));
}

TEST_F(ArchiveNumbersScan, OnlyRegularFilesAreTakenAndEveryOtherEntryIsLoggedOnce) {
  testkit::WriteFile(folder_ + "xml1.rar", "archive");
  ASSERT_EQ(::symlink("/etc/shadow", (folder_ + "xml2.rar").c_str()), 0);
  ASSERT_EQ(::symlink(folder_.c_str(), (folder_ + "xml3.rar").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder_ + "xml8.rar").c_str(), 0666), 0);
  ASSERT_EQ(::mkdir((folder_ + "xml9.rar").c_str(), 0755), 0);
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
    EXPECT_EQ(Count(log, "[TArchiveNumbers] Пропуснат: " + folder_ + entry.name +
                             " не е обикновен файл (" + entry.kind + ").\r\n"),
              1u)
        << entry.name << "\n"
        << log;
  }
  EXPECT_EQ(Count(log, "Пропуснат"), 4u) << log;
}

TEST(ArchiveNumbersList, AddRemoveAndTakeKeepEachNumberOnceAscending) {
  TArchiveNumbers numbers;
  EXPECT_FALSE(numbers.LockArchiveNumbers());
  numbers.Open();
  TArchiveNumbersLock lock = numbers.LockArchiveNumbers();
  ASSERT_TRUE(lock);
  for (int32_t n : {5, 3, 9, 3, 5, 1, 9}) lock.Add(n);
  EXPECT_EQ(*lock, (std::vector<int32_t>{1, 3, 5, 9}));
  lock.Remove(5);
  lock.Remove(4);
  EXPECT_EQ(*lock, (std::vector<int32_t>{1, 3, 9}));
  EXPECT_EQ(lock.TakeAll(), (std::vector<int32_t>{1, 3, 9}));
  EXPECT_TRUE(lock->empty());
  numbers.UnlockArchiveNumbers(lock);
  EXPECT_FALSE(lock);
}

}  // namespace
}  // namespace kevrin
