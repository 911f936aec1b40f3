/*
 * Checks how TIniFile reads, extends and saves settings text. Text comes in through FromText or
 * Load, Read looks up a value, Append adds an entry in memory, and nothing reaches the disk until
 * Save. The tables compare whole texts byte for byte, so encoding, line ends and unrelated lines
 * must survive a change. The tests on disk cover missing files, unreadable text, symbolic links,
 * file modes and failed saves.
 */
#include "runtime/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/errors.h"
#include "runtime/file_checks.h"

namespace kevrin {
namespace {

using testkit::FileMode;
using testkit::PathExists;
using testkit::ReadFile;
using testkit::TTempFolder;
using testkit::WriteFile;

// `text` in UTF-16 with its byte-order mark (ASCII and Cyrillic only).
std::string Utf16(const std::u16string& text, bool little_endian = true) {
  // The mark is the code unit FEFF in the chosen byte order, so the reader can tell the order from
  // the first two bytes.
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t c : text) {
    // Splits one code unit into its bytes. For Я, which is 042F, lo is 2F and hi is 04:
    // little-endian text gets 2F 04 and big-endian text 04 2F.
    const char lo = static_cast<char>(c & 0xFF);
    const char hi = static_cast<char>(c >> 8);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  }
  return out;
}

struct TReadCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  // No value means that the key was not found; an empty string means that it was found with
  // nothing after the equals sign. Read has to keep the two apart.
  std::optional<std::string> expected;
};

TEST(TIniFile, ReadFollowsProfileRules) {
  // Ж takes two bytes in UTF-8, so this is 2100 characters in 4200 bytes.
  const std::string long_cyrillic = [] {
    std::string s;
    for (int i = 0; i < 2100; ++i) s += "Ж";
    return s;
  }();
  // The limit counts characters and not bytes: 2047 characters of two bytes are 4094 bytes. A cut
  // at 2047 bytes would end in the middle of a letter.
  const std::string capped_cyrillic = long_cyrillic.substr(0, 2047 * 2);
  // Blanks are trimmed before quotation marks are looked at, and one matching outer pair is
  // dropped. So "Key = ' a b ' " first gives "' a b '" and then " a b " with its inner blanks
  // kept, while a lone or unmatched mark stays part of the value.
  const TReadCase cases[] = {
      {"plain", "[Main]\nKey=value\n", "Main", "Key", "value"},
      {"section and key in other case", "[mAIN]\nkEY=value\n", "Main", "Key", "value"},
      {"names and value trimmed", "  [ Main ]  \n \t Key \t=  a b \t\n", "Main", "Key", "a b"},
      {"first duplicate wins", "[Main]\nKey=1\nkey=2\n", "Main", "Key", "1"},
      {"first wins across repeated sections", "[Main]\nA=1\n[Main]\nKey=2\nA=3\n", "Main", "A",
       "1"},
      {"repeated section searched too", "[Main]\nA=1\n[Main]\nKey=2\n", "Main", "Key", "2"},
      {"comment line ignored", "[Main]\n;Key=1\nKey=2\n", "Main", "Key", "2"},
      {"indented comment ignored", "[Main]\n  ; Key=1\n", "Main", "Key", std::nullopt},
      {"CR LF line ends", "[Main]\r\nKey=value\r\nOther=x\r\n", "Main", "Key", "value"},
      {"no final line end", "[Main]\nKey=value", "Main", "Key", "value"},
      {"line without equals ignored", "[Main]\nKey\nKey=2\n", "Main", "Key", "2"},
      {"empty value present", "[Main]\nKey=\n", "Main", "Key", ""},
      {"value keeps later equals", "[Main]\nKey=a=b\n", "Main", "Key", "a=b"},
      {"other section not searched", "[Other]\nKey=1\n[Main]\n", "Main", "Key", std::nullopt},
      {"key before any section", "Key=1\n[Main]\n", "Main", "Key", std::nullopt},
      {"section without closing bracket", "[Main\nKey=1\n", "Main", "Key", "1"},
      {"byte-order mark skipped", "\xEF\xBB\xBF[Main]\nKey=1\n", "Main", "Key", "1"},
      {"UTF-8 value", "[Main]\nKey=Грешка\n", "Main", "Key", "Грешка"},
      {"value cut to 2047 characters", "[Main]\nKey=" + long_cyrillic + "\n", "Main", "Key",
       capped_cyrillic},
      {"2047 characters kept whole", "[Main]\nKey=" + std::string(2047, 'a') + "\n", "Main", "Key",
       std::string(2047, 'a')},
      {"empty file", "", "Main", "Key", std::nullopt},
      {"double quotes dropped", "[Main]\nKey=\"/srv/My Data/\"\n", "Main", "Key", "/srv/My Data/"},
      {"single quotes dropped after trimming", "[Main]\nKey = ' a b ' \n", "Main", "Key", " a b "},
      {"empty quoted value", "[Main]\nKey=\"\"\n", "Main", "Key", ""},
      {"only the outer pair dropped", "[Main]\nKey=\"\"x\"\"\n", "Main", "Key", "\"x\""},
      {"lone quotation mark kept", "[Main]\nKey=\"\n", "Main", "Key", "\""},
      {"unmatched marks kept", "[Main]\nKey=\"abc'\n", "Main", "Key", "\"abc'"},
      {"opening mark only kept", "[Main]\nKey=\"abc\n", "Main", "Key", "\"abc"},
      {"inner marks kept", "[Main]\nKey=a \"b\" c\n", "Main", "Key", "a \"b\" c"},
      {"CR-only line ends", "[Main]\rA=1\rKey=value\r", "Main", "Key", "value"},
      {"UTF-16 little-endian", Utf16(u"[Main]\r\nKey=Аптека\r\n"), "Main", "Key", "Аптека"},
      {"UTF-16 big-endian", Utf16(u"[Main]\nKey=Аптека\n", false), "Main", "Key", "Аптека"},
  };
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TIniFile::FromText(c.text).Read(c.section, c.key), c.expected);
  }
}

struct TAppendCase {
  const char* name;
  std::string before;
  std::string after;  // after appending NewKey=v to Main
};

TEST(TIniFile, AppendKeepsEveryOtherLine) {
  // The new entry goes below the last line of the section that is not blank, and a comment counts
  // as such a line: it lands after "; note" and before the empty line. Its line end is the one the
  // text already uses, or LF when there is none to copy. A last line without an end is closed
  // first, otherwise "A=1" and "NewKey=v" would run together.
  const TAppendCase cases[] = {
      {"empty file gets the section", "", "[Main]\nNewKey=v\n"},
      {"section absent, file without final line end", "[Other]\nA=1",
       "[Other]\nA=1\n[Main]\nNewKey=v\n"},
      {"after the last entry, before blank lines and the next section",
       "; head\r\n[Main]\r\nA=1\r\n; note\r\n\r\n[Other]\r\nB=2\r\n",
       "; head\r\n[Main]\r\nA=1\r\n; note\r\nNewKey=v\r\n\r\n[Other]\r\nB=2\r\n"},
      {"into the first of repeated sections", "[main]\nA=1\n[Main]\nB=2\n",
       "[main]\nA=1\nNewKey=v\n[Main]\nB=2\n"},
      {"empty section", "[Main]\n[Other]\n", "[Main]\nNewKey=v\n[Other]\n"},
      {"last line without line end", "[Main]\nA=1", "[Main]\nA=1\nNewKey=v\n"},
      {"odd lines kept byte for byte", "[Main]\n  spaced = 1  \t\nno equals\n",
       "[Main]\n  spaced = 1  \t\nno equals\nNewKey=v\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF[Main]\n", "\xEF\xBB\xBF[Main]\nNewKey=v\n"},
      {"CR-only line ends kept", "[Main]\rA=1\r", "[Main]\rA=1\rNewKey=v\r"},
      {"UTF-16 stays UTF-16", Utf16(u"[Main]\r\nA=Я\r\n"), Utf16(u"[Main]\r\nA=Я\r\nNewKey=v\r\n")},
      {"big-endian UTF-16 stays so", Utf16(u"[Main]\n", false),
       Utf16(u"[Main]\nNewKey=v\n", false)},
  };
  for (const TAppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    TIniFile file = TIniFile::FromText(c.before);
    file.Append("Main", "NewKey", "v");
    // Compares the encoded bytes, so a lost byte-order mark or a changed line end fails here even
    // if the value could still be read.
    EXPECT_EQ(file.Text(), c.after);
    EXPECT_EQ(file.Read("Main", "NewKey"), "v");
  }
}

TEST(TIniFile, LoadMissingFileIsEmptyAndUnreadableRaises) {
  TTempFolder dir;
  // A missing file counts as empty settings, not as an error; only a file that exists but cannot
  // be read raises.
  EXPECT_EQ(TIniFile::Load(dir / "missing.ini").Text(), "");

  // A folder in place of the file.
  ASSERT_EQ(::mkdir((dir / "folder.ini").c_str(), 0700), 0);
  // The text of the exception matters as well as its type, because it has to name the path and the
  // system's reason.
  try {
    TIniFile::Load(dir / "folder.ini");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to read " + (dir / "folder.ini") + ": Is a directory");
  }
}

TEST(TIniFile, TextThatIsNoIniTextAndDanglingLinksAreRefused) {
  TTempFolder dir;
  struct TCase {
    const char* name;
    std::string text;
    std::string reason;
  };
  // Taking the first two bytes off the UTF-16 text removes its mark, and the zero high bytes of
  // the ASCII letters remain as NUL bytes. The binary row gives its length of 8 because a plain
  // literal would stop at the first NUL. The row cut in mid-character has 2 bytes of mark, 14 of
  // text and 1 extra, 17 in all, and D800 is half of a pair followed by a line feed.
  const TCase cases[] = {
      {"UTF-16 without its byte-order mark", Utf16(u"[Main]\nA=1\n").substr(2),
       "the text holds NUL bytes: it is neither UTF-8 nor UTF-16 with a byte-order mark"},
      {"binary junk",
       std::string("\x7F"
                   "ELF\x02\x01\x00\x00",
                   8),
       "the text holds NUL bytes: it is neither UTF-8 nor UTF-16 with a byte-order mark"},
      {"UTF-16 cut in mid-character", Utf16(u"[Main]\n") + "A",
       "the UTF-16 text has an odd number of bytes"},
      {"UTF-16 with a lone surrogate", Utf16(u"[Main]\nA=\xD800\n"),
       "the UTF-16 text holds a lone surrogate"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "junk.ini";
    // The same path is written again for every row, so the reason reported must come from the
    // present content.
    WriteFile(path, c.text);
    try {
      TIniFile::Load(path);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to read " + path + ": " + c.reason);
    }
  }

  // A link to a file on a volume that is not mounted: neither read as empty nor replaced.
  const std::string link = dir / "link.ini";
  const std::string target = dir / "unmounted/kevrin-service.ini";
  // symlink does not look at its target, so a link to a path in a folder that does not exist can
  // be made.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string reason = ": it is a symbolic link to " + target + ", which does not exist";
  try {
    TIniFile::Load(link);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to read " + link + reason);
  }
  TIniFile file;
  file.Append("Main", "A", "1");
  try {
    // Load and Save must refuse with the same reason. If Load took the link for a missing file,
    // the settings would look empty, and a save could then put a new file in place of the link.
    file.Save(link);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write " + link + reason);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The refused save must not create the target's folder either.
  EXPECT_FALSE(PathExists(dir / "unmounted"));
}

TEST(TIniFile, SaveIsAtomicAndKeepsModes) {
  TTempFolder dir;
  const std::string path = dir / "new.ini";
  TIniFile file;
  file.Append("Main", "Password", "secret");
  file.Save(path);
  EXPECT_EQ(ReadFile(path), "[Main]\nPassword=secret\n");
  // A file that Save creates can be read by its owner alone, which matters as settings may hold a
  // password.
  EXPECT_EQ(FileMode(path), 0600u);

  // An existing file keeps its mode.
  const std::string shared = dir / "shared.ini";
  WriteFile(shared, "[Main]\r\nA=1\r\n");
  // Set explicitly so that the expected mode does not depend on the umask. It differs from the
  // 0600 of a new file, so a save that ignored the old mode would show.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  TIniFile loaded = TIniFile::Load(shared);
  loaded.Append("Main", "B", "2");
  loaded.Save(shared);
  EXPECT_EQ(ReadFile(shared), "[Main]\r\nA=1\r\nB=2\r\n");
  EXPECT_EQ(FileMode(shared), 0644u);

  // A symbolic link stays a link; its target gets the new text.
  const std::string link = dir / "link.ini";
  // The link is absolute here; the relative case follows below with its own folder.
  ASSERT_EQ(::symlink(shared.c_str(), link.c_str()), 0);
  TIniFile through_link = TIniFile::Load(link);
  through_link.Append("Main", "C", "3");
  through_link.Save(link);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(shared), "[Main]\r\nA=1\r\nB=2\r\nC=3\r\n");

  // A relative link in another folder: its target, taken from the link's folder, is written.
  const std::string sub = dir / "sub/";
  std::filesystem::create_directory(sub);
  const std::string relative = sub + "relative.ini";
  // Seen from sub, the target is shared.ini one level up. Resolved from the process's working
  // directory, the same text would point somewhere else.
  ASSERT_EQ(::symlink("../shared.ini", relative.c_str()), 0);
  TIniFile through_relative = TIniFile::Load(relative);
  through_relative.Append("Main", "D", "4");
  through_relative.Save(relative);
  EXPECT_TRUE(std::filesystem::is_symlink(relative));
  EXPECT_EQ(ReadFile(shared), "[Main]\r\nA=1\r\nB=2\r\nC=3\r\nD=4\r\n");
  // Removes the folder with the link in it but not the link's target, so that the count below
  // covers just the files of the first three steps.
  std::filesystem::remove_all(sub);

  // No temporary file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
  }
  // new.ini, shared.ini and link.ini. A fourth entry would be a leftover of one of the saves.
  EXPECT_EQ(entries, 3u);
}

TEST(TIniFile, FailedSaveLeavesOldFileAndNoTemporary) {
  TTempFolder dir;
  // The target is a folder: the rename fails, the folder stays, the temporary is removed.
  const std::string path = dir / "taken";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  TIniFile file;
  file.Append("Main", "A", "1");
  // The text is fine and only the last step of the save can fail, which is the point where a
  // temporary file would already exist.
  EXPECT_THROW(file.Save(path), Exception);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
  }
  // The folder "taken" and nothing else.
  EXPECT_EQ(entries, 1u);
  // Save does not create missing folders; it raises and leaves the path absent.
  EXPECT_THROW(file.Save(dir / "no-such-folder/x.ini"), Exception);
  EXPECT_FALSE(PathExists(dir / "no-such-folder"));
}

}  // namespace
}  // namespace kevrin
