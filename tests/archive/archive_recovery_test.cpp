#include "archive/archive_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/file_helpers.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

// What a killed run left in the archive folder, put right with 5 the last committed
// packet: each of the generator's names by its state and number, the others left alone.
TEST(ArchiveRecovery, EachNameOfTheArchiveFolderIsPutRightByItsStateAndNumber) {
  testkit::TTempFolder home;
  const std::string archives = home / "Archives/";
  ForceDirectories(archives);
  const struct {
    const char* name;
    const char* content;
  } files[] = {
      {"xml3.rar.tmp", "three"},          // committed and whole: takes its name
      {"xml4.rar.tmp", "four again"},     // committed, its name taken: set aside
      {"xml4.rar", "four"},               //
      {"xml4.rar.tmp.prev", "old four"},  // so the copy form
      {"xml7.rar.tmp", "seven"},          // never committed: removed
      {"xml0.rar.tmp", "zero"},           // no packet's: left alone
      {"xml05.rar.tmp", "five"},          //
      {"XML2.RAR.TMP", "two"},            //
      {"xml2.rar(1).sent", "two sent"},   //
      {"xml1.rar.prev", "one aside"},     //
  };
  for (const auto& file : files) testkit::WriteFile(archives + file.name, file.content);
  ASSERT_EQ(::mkdir((archives + "xml6.rar").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/nowhere", (archives + "xml8.rar.tmp").c_str()), 0);

  std::vector<std::string> lines;
  RecoverArchiveFolders(home.Path(), archives, 5,
                        [&](const std::string& line) { lines.push_back(line); });

  std::vector<std::string> names = ListFolder(archives, "*", true, true);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"XML2.RAR.TMP", "xml0.rar.tmp", "xml05.rar.tmp",
                                             "xml1.rar.prev", "xml2.rar(1).sent", "xml3.rar",
                                             "xml4.rar", "xml4.rar.tmp(1).prev",
                                             "xml4.rar.tmp.prev", "xml6.rar.prev"}));
  EXPECT_EQ(testkit::ReadFile(archives + "xml3.rar"), "three");
  EXPECT_EQ(testkit::ReadFile(archives + "xml4.rar"), "four");
  EXPECT_EQ(testkit::ReadFile(archives + "xml4.rar.tmp(1).prev"), "four again");
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        "Архивът " + archives + "xml4.rar вече съществува; " + archives +
                            "xml4.rar.tmp е преместен настрана (.prev)") != lines.end());
  EXPECT_TRUE(
      std::find(lines.begin(), lines.end(),
                archives + "xml6.rar не е файл на услугата и е преместен настрана (.prev)") !=
      lines.end());
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        archives + "xml8.rar.tmp не е обикновен файл и е премахнат") !=
              lines.end());
}

}  // namespace
}  // namespace kevrin
