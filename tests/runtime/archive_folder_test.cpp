/*
 * Checks both directions of archive naming: a mask and a number become a file name, and a name is
 * taken apart into number, state and copy. The table tests give TArchiveFolder plain strings and
 * need no files on disk, so Name, Path and Parse can be held against each other case by case. The
 * fixture tests put real entries in a scratch folder and compare List, which keeps regular files,
 * with ListEntries, which keeps other kinds too. Parsing is strict throughout: a name that the
 * folder would not build itself must give no result.
 */
#include "runtime/archive_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "runtime/file_helpers.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using S = TArchiveState;

// The letter after the percent sign may be in either case, and "%%" yields one "%": "a%%b%d" with
// 7 gives "a%b7". A mask without a number comes back unchanged, whatever number is passed. A
// negative number is formatted with its sign here, although the parsing tests below refuse such
// names.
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

// Another conversion, a second number, a width or a lone "%" at the end all raise, so a bad mask
// cannot quietly produce a wrong file name.
TEST(FormatArchiveMask, RefusesAnythingButOneNumber) {
  for (const char* mask : {"xml%s.rar", "xml%d%d.rar", "xml%", "%n", "%5d", "%x"}) {
    SCOPED_TRACE(mask);
    // The exception is caught by hand because its text is compared too; ADD_FAILURE covers the
    // path where nothing is raised.
    try {
      FormatArchiveMask(mask, 1);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Format '" + std::string(mask) + "' invalid or incompatible with argument");
    }
  }
}

// The number of the waiting archive `name` is, or -1.
int64_t WaitingNumber(std::string_view name, std::string_view mask) {
  const std::optional<TArchiveName> archive =
      TArchiveFolder("", std::string(mask), ".sent").Parse(name);
  // A name that parses in another state also ends up as -1: "xml5.rar.tmp" is a valid name of
  // archive 5, but in progress, not waiting. The value cannot be mistaken for a real number, since
  // a signed number is never parsed.
  return archive && archive->state == S::kWaiting ? archive->number : -1;
}

// Only the name the mask builds, exactly: no letter case folded, no sign, no leading zero.
TEST(ArchiveFolderNames, AWaitingArchiveIsOnlyTheNameTheMaskBuilds) {
  // The number may have up to 18 digits: 999999999999999999 is taken and 1000000000000000000, with
  // 19, is not, though an int64_t could hold it. The limit is thus on the name, and the result can
  // be far beyond 32 bits.
  const struct {
    const char* name;
    const char* mask;
    int64_t number;
  } cases[] = {
      {"xml5.rar", "xml%d.rar", 5},
      {"xml0.rar", "xml%d.rar", 0},
      {"xml2147483647.rar", "xml%d.rar", 2147483647},
      {"xml999999999999999999.rar", "xml%d.rar", 999999999999999999},
      {"xml1000000000000000000.rar", "xml%d.rar", -1},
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
    EXPECT_EQ(WaitingNumber(c.name, c.mask), c.number) << c.name << " / " << c.mask;
  }
}

// Every name the folder builds, and back: the default mask and sent extension, a mask
// with "%%", and a mask and extension without a dot (the copy form goes elsewhere then).
TEST(ArchiveFolderNames, EveryStateAndCopyIsBuiltAndParsedBack) {
  // The copy number goes before the last dot of the finished name, or at its end if there is no
  // dot. With "pack%d" and "_done", copy 1 of the sent name is "pack5_done(1)", while the
  // set-aside name "pack5.prev" does have a dot and becomes "pack5(1).prev". Copy 0 stands for the
  // name without parentheses.
  const struct {
    const char* mask;
    const char* sent_ext;
    TArchiveName archive;
    const char* name;
  } cases[] = {
      {"xml%d.rar", ".sent", {5, S::kWaiting, 0}, "xml5.rar"},
      {"xml%d.rar", ".sent", {0, S::kWaiting, 0}, "xml0.rar"},
      {"xml%d.rar", ".sent", {5, S::kInProgress, 0}, "xml5.rar.tmp"},
      {"xml%d.rar", ".sent", {5, S::kSent, 0}, "xml5.rar.sent"},
      {"xml%d.rar", ".sent", {5, S::kSent, 1}, "xml5.rar(1).sent"},
      {"xml%d.rar", ".sent", {40, S::kSent, 12}, "xml40.rar(12).sent"},
      {"xml%d.rar", ".sent", {12, S::kSetAside, 0}, "xml12.rar.prev"},
      {"xml%d.rar", ".sent", {12, S::kSetAside, 1}, "xml12.rar(1).prev"},
      {"xml%d.rar", ".sent", {7, S::kInProgressSetAside, 0}, "xml7.rar.tmp.prev"},
      {"xml%d.rar", ".sent", {7, S::kInProgressSetAside, 2}, "xml7.rar.tmp(2).prev"},
      {"xml%d.rar", ".sent", {999999999999999999, S::kWaiting, 0}, "xml999999999999999999.rar"},
      {"a%%b%d.rar", ".sent", {3, S::kWaiting, 0}, "a%b3.rar"},
      {"a%%b%d.rar", ".sent", {3, S::kSent, 1}, "a%b3.rar(1).sent"},
      {"pack%d", "_done", {5, S::kSent, 0}, "pack5_done"},
      {"pack%d", "_done", {5, S::kSent, 1}, "pack5_done(1)"},
      {"pack%d", "_done", {5, S::kSetAside, 1}, "pack5(1).prev"},
      {"pack%d", "_done", {5, S::kInProgressSetAside, 3}, "pack5.tmp(3).prev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.mask);
    // One object both builds and parses, so a case passes only if the two directions agree under
    // the same mask and extension.
    const TArchiveFolder folder("/srv/archives/", c.mask, c.sent_ext);
    EXPECT_EQ(folder.Name(c.archive.number, c.archive.state, c.archive.copy), c.name);
    EXPECT_EQ(folder.Path(c.archive.number, c.archive.state, c.archive.copy),
              std::string("/srv/archives/") + c.name);
    // Comparing whole optionals checks number, state and copy at once, and also fails if the name
    // is not recognised.
    EXPECT_EQ(folder.Parse(c.name), std::optional<TArchiveName>(c.archive));
  }
}

TEST(ArchiveFolderNames, NamesThatLookCloseAreNotTheFolders) {
  const TArchiveFolder folder("", "xml%d.rar", ".sent");
  // Each name is one small step away from a valid one. "(0)" is refused because copy 0 is written
  // without parentheses, and "xml5.rar.sent(1)" because the copy number belongs before the last
  // dot. The copy number obeys the same 18-digit limit as the archive number.
  for (const char* name : {
           "",
           ".",
           "..",
           "xml.rar",
           "xml5",
           "notes.txt",
           // leading zeros, signs, blanks: in the number and in the copy
           "xml05.rar",
           "xml00.rar.sent",
           "xml+5.rar",
           "xml 5.rar.tmp",
           "xml5.rar(0).sent",
           "xml5.rar(01).sent",
           "xml5.rar(+1).sent",
           "xml5.rar( 1).sent",
           "xml5.rar().sent",
           "xml5.rar(1000000000000000000).sent",
           "xml5.rar(x).sent",
           // other letter case
           "XML5.rar",
           "xml5.RAR",
           "xml5.rar.SENT",
           "xml5.rar.Tmp",
           "xml5.rar.PREV",
           // extra or misplaced suffixes
           "xml5.rar.sent.sent",
           "xml5.rar.sent.tmp",
           "xml5.rar.tmp.tmp",
           "xml5.rar.prev.prev",
           "xml5.rar.sent.prev",
           "xml5.rar.bak",
           "xml5.rar~",
           "axml5.rar",
           "xml5.rar.sent(1)",
           "xml5.rar(1)(1).sent",
           "xml5.rar(1).sent.prev",
           // copies exist only of the sent and set-aside names
           "xml5(1).rar",
           "xml5.rar(1).tmp",
           "xml5.rar(1)",
       }) {
    // No state at all may match here, which is stricter than WaitingNumber, where a name in
    // another state is also a miss.
    EXPECT_EQ(folder.Parse(name), std::nullopt) << name;
  }
  // A "%%" mask stands for one "%".
  const TArchiveFolder percent("", "a%%b%d.rar", ".sent");
  // "a%%b3.rar" is the raw mask text with the number filled in; it must fail because the built
  // name holds a single "%".
  for (const char* name : {"a%%b3.rar", "ab3.rar", "a%b03.rar", "a%B3.rar"}) {
    EXPECT_EQ(percent.Parse(name), std::nullopt) << name;
  }
}

// A mask without one "%d" names no archive of the folder; the builders format it as the
// sender always has (one name for every number), or refuse it.
TEST(ArchiveFolderNames, AMaskWithoutOneNumberHasNoNames) {
  const struct {
    const char* mask;
    const char* path;  // nullptr: raises
  } cases[] = {{"xml%s.rar", nullptr}, {"xml%d%d.rar", nullptr}, {"fixed.rar", "fixed.rar"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // Construction with a bad mask raises nothing; the refusal comes only when a name is built,
    // and Parse simply finds no match.
    const TArchiveFolder folder("", c.mask, ".sent");
    // "xml55.rar" is what "xml%d%d.rar" would give with 5 in both places. "fixed.rar" is not
    // parsed even under the mask "fixed.rar", as it carries no number to return.
    for (const char* name : {"xml5.rar", "fixed.rar", "xml5.rar.sent", "xml55.rar"}) {
      EXPECT_EQ(folder.Parse(name), std::nullopt) << name;
    }
    if (c.path == nullptr) {
      EXPECT_THROW(folder.Path(5, S::kWaiting), Exception);
    } else {
      EXPECT_EQ(folder.Path(5, S::kWaiting), c.path);
    }
  }
}

// RarFilesDir is a prefix: the listed folder is that of the whole path, and the mask may
// name a subfolder of it.
TEST(ArchiveFolderNames, TheFolderIsAPrefixOfThePath) {
  // Folder and mask are joined as text and split again at the last slash: "/srv/out" and
  // "pack12.zip" make "/srv/outpack12.zip", so the listed folder is "/srv/" and each entry name
  // must start with "outpack".
  const TArchiveFolder prefix("/srv/out", "pack%d.zip", ".sent");
  EXPECT_EQ(prefix.Listed(), "/srv/");
  EXPECT_EQ(prefix.Path(12, S::kSent, 1), "/srv/outpack12.zip(1).sent");
  EXPECT_EQ(prefix.Parse("outpack12.zip"), (TArchiveName{12, S::kWaiting, 0}));
  EXPECT_EQ(prefix.Parse("pack12.zip"), std::nullopt);

  // The slash in the mask moves "sub/" to the listed folder, so Parse expects entry names without
  // it.
  const TArchiveFolder sub("/srv/", "sub/xml%d.rar", ".sent");
  EXPECT_EQ(sub.Listed(), "/srv/sub/");
  EXPECT_EQ(sub.Path(3, S::kSetAside, 2), "/srv/sub/xml3.rar(2).prev");
  EXPECT_EQ(sub.Parse("xml3.rar(2).prev"), (TArchiveName{3, S::kSetAside, 2}));
  EXPECT_EQ(TArchiveFolder("", "xml%d.rar", ".sent").Listed(), "");
}

class ArchiveFolderListing : public ::testing::Test {
 protected:
  void SetUp() override { ::mkdir(folder_.c_str(), 0755); }

  // Holds only what is the same on every run; the modification time and mode bits are left out.
  // Ordering by name alone is enough, since names within one folder are unique.
  struct TSeen {
    std::string name;
    TArchiveName archive;
    bool regular;
    bool operator<(const TSeen& other) const { return name < other.name; }
    bool operator==(const TSeen&) const = default;
  };
  // A directory is read in no fixed order, so the entries are sorted before they are compared.
  static std::vector<TSeen> Seen(const std::vector<TArchiveFolderEntry>& entries) {
    std::vector<TSeen> seen;
    for (const TArchiveFolderEntry& entry : entries) {
      seen.push_back({entry.name, entry.archive, entry.IsRegularFile()});
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  // Members are built in this order: the folder path needs the scratch folder, and the archive
  // folder needs the path.
  testkit::TTempFolder home_;
  std::string folder_ = home_ / "Archives/";
  TArchiveFolder archives_{folder_, "xml%d.rar", ".sent"};
};

TEST_F(ArchiveFolderListing, ListsRegularFilesOfEveryStateAndNeverFollowsALink) {
  for (const char* name :
       {"xml1.rar", "xml2.rar.tmp", "xml3.rar.sent", "xml3.rar(1).sent", "xml4.rar.prev",
        "xml5.rar.tmp(1).prev", "xml05.rar", "notes.txt", "XML6.RAR", "xml7.rar.sent.bak"}) {
    testkit::WriteFile(folder_ + name, "archive");
  }
  // The names of these three are well formed, so only their kind can keep them out of List.
  ASSERT_EQ(::symlink((folder_ + "xml1.rar").c_str(), (folder_ + "xml8.rar.sent").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder_ + "xml9.rar").c_str(), 0666), 0);
  ASSERT_EQ(::mkdir((folder_ + "xml10.rar.prev").c_str(), 0755), 0);

  // Only the listed side is sorted by Seen, so this table must already be in byte order: "(" sorts
  // before ".", which puts "xml3.rar(1).sent" ahead of "xml3.rar.sent".
  const std::vector<TSeen> files = {
      {"xml1.rar", {1, S::kWaiting, 0}, true},
      {"xml2.rar.tmp", {2, S::kInProgress, 0}, true},
      {"xml3.rar(1).sent", {3, S::kSent, 1}, true},
      {"xml3.rar.sent", {3, S::kSent, 0}, true},
      {"xml4.rar.prev", {4, S::kSetAside, 0}, true},
      {"xml5.rar.tmp(1).prev", {5, S::kInProgressSetAside, 1}, true},
  };
  EXPECT_EQ(Seen(archives_.List()), files);

  // ListEntries adds the link, the folder and the FIFO, marked as not regular. Names that do not
  // parse, such as "xml05.rar", stay out of both lists.
  std::vector<TSeen> entries = files;
  entries.push_back({"xml10.rar.prev", {10, S::kSetAside, 0}, false});
  entries.push_back({"xml8.rar.sent", {8, S::kSent, 0}, false});
  entries.push_back({"xml9.rar", {9, S::kWaiting, 0}, false});
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(Seen(archives_.ListEntries()), entries);

  // A folder that does not exist and a mask that cannot be formatted both give an empty list, not
  // an error.
  EXPECT_TRUE(TArchiveFolder(home_ / "missing/", "xml%d.rar", ".sent").List().empty());
  EXPECT_TRUE(TArchiveFolder(folder_, "xml%s.rar", ".sent").ListEntries().empty());
}

// What a sweep of old files needs: each file's own time, and the entry's kind (a link's
// own time, not its target's).
TEST_F(ArchiveFolderListing, EachEntryCarriesItsOwnModificationTimeAndKind) {
  testkit::WriteFile(folder_ + "xml1.rar.sent", "archive");
  testkit::WriteFile(folder_ + "xml2.rar.prev", "archive");
  ASSERT_EQ(::symlink((folder_ + "xml1.rar.sent").c_str(), (folder_ + "xml3.rar").c_str()), 0);
  const auto set_time = [&](const std::string& name, time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    // Without AT_SYMLINK_NOFOLLOW the call for the link "xml3.rar" would change the time of
    // "xml1.rar.sent", its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // The times differ so that a listing which followed the link would show 1000000000 for
  // "xml3.rar" in place of 1700000000.
  set_time("xml1.rar.sent", 1000000000);
  set_time("xml2.rar.prev", 1500000000);
  set_time("xml3.rar", 1700000000);
  std::vector<std::pair<std::string, time_t>> seen;
  for (const TArchiveFolderEntry& entry : archives_.ListEntries()) {
    seen.emplace_back(entry.name, entry.modified);
    if (entry.name == "xml3.rar") {
      EXPECT_EQ(EntryKind(entry.mode), "a symbolic link");
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, time_t>>{{"xml1.rar.sent", 1000000000},
                                                               {"xml2.rar.prev", 1500000000},
                                                               {"xml3.rar", 1700000000}}));
}

// The sender's rename to a sent name that is taken makes the copy form the folder parses.
TEST_F(ArchiveFolderListing, TheSendersFreeNameIsTheCopyForm) {
  for (int round = 0; round < 3; ++round) {
    // The rename moves the waiting file away, so each round writes it anew. The first round gets
    // the plain sent name, the next two get (1) and (2).
    testkit::WriteFile(archives_.Path(4, S::kWaiting), "archive");
    RenameToFreeName(archives_.Path(4, S::kWaiting), archives_.Path(4, S::kSent));
  }
  const std::vector<TSeen> files = {
      {"xml4.rar(1).sent", {4, S::kSent, 1}, true},
      {"xml4.rar(2).sent", {4, S::kSent, 2}, true},
      {"xml4.rar.sent", {4, S::kSent, 0}, true},
  };
  EXPECT_EQ(Seen(archives_.List()), files);
}

}  // namespace
}  // namespace kevrin
