/*
 * Drives TOptions with real settings files in temporary folders and checks what comes out: the
 * values read, the problems listed, the file written back and the folders created. The larger
 * tests are tables of cases run by one loop; in most tests a file is written first, then TOptions
 * is constructed, which already reads it, and later steps rewrite the file and call ReloadSettings
 * or SaveMissingSettings on the same object. Several checks concern failure: a reload that throws
 * must leave the previous values in force. The last test reloads on one thread while others read,
 * so it covers the sharing of values between threads.
 */
#include "runtime/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "runtime/file_checks.h"
#include "runtime/ini_file.h"

namespace kevrin {
namespace {

using testkit::FileMode;
using testkit::ReadFile;
using testkit::TTempFolder;
using testkit::WriteFile;

// The search goes on behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty: an empty one is found at each
// position and the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Counts by exact letter case and splits at line feeds only. In a CRLF file the carriage return
// stays at the end of the line, which does no harm to a prefix.
size_t CountLinesStartingWith(const std::string& text, const std::string& prefix) {
  size_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed still counts; the start then moves one past the end of the
    // text and the loop stops.
    if (end == std::string::npos) end = text.size();
    // On a short line the compared span can reach into the next one, but a prefix without a line
    // feed cannot match across the break.
    if (text.compare(start, prefix.size(), prefix) == 0) ++count;
    start = end + 1;
  }
  return count;
}

// The file written back from no file at all: every key the table writes back, in table
// order, with the default the table gives it.
std::string AllDefaults(const std::string& home) {
  // The expected text follows the table, so a new row needs no edit here. The literal lines
  // checked in the first case of EdgeCases pin some of the defaults independently.
  std::string text = "[Main]\n";
  for (const TSettingDescription& row : DescribeSettings(home)) {
    if (row.written_back) text += row.key + "=" + row.default_value + "\n";
  }
  return text;
}

// One row of EdgeCases. With an error message set, construction must throw and both checks are
// skipped. Without one, the values are checked, and a saved-file check additionally turns on the
// write-back and the second reading.
struct TSettingsCase {
  const char* name;
  std::optional<std::string> ini;  // "{home}" stands for the home folder; nothing: no file
  const char* error = nullptr;     // the reload fails with this message
  // Must be set when no error is expected, because the loop calls it without testing it. It runs
  // again after a write-back on a fresh reading, so it has to hold for the completed file too.
  std::function<void(const TSettingsValues&, const TOptions&, const std::string& home)> check;
  // The file after SaveMissingSettings, with "{home}" replaced.
  std::function<void(const std::string& saved, const std::string& home)> check_saved;
};

// Each row gets its own home folder, so folders or files made for one case cannot satisfy the
// checks of another.
TEST(Settings, EdgeCases) {
  const TSettingsCase cases[] = {
      {"no file: defaults, every key but the minutes key written back with mode 0600", std::nullopt,
       nullptr,
       [](const TSettingsValues& v, const TOptions& o, const std::string& home) {
         EXPECT_EQ(v.DataBaseHost, "127.0.0.1");
         // The home path is joined without a separator here, so it has to end in a slash.
         EXPECT_EQ(v.RarFilesDir, home + "Archives/");
         EXPECT_EQ(v.NomObjectDataDir, home + "KevrinNomObjectData/");
         // The default is 2 minutes: 2 * 60000 = 120000 milliseconds.
         EXPECT_EQ(v.NomSyncCheckPeriodInMiliS, 120000);
         EXPECT_TRUE(v.BlockStandardReplType);
         EXPECT_TRUE(v.UsePassiveMode);
         EXPECT_FALSE(v.UseDebugMode);
         EXPECT_EQ(o.DatabaseConnectionString(),
                   "127.0.0.1:/opt/Orvenda/LorvanXP2/Data/LorvanXP2.gdb");
         // The folders exist right after the reading; no write-back has happened yet when these
         // checks first run.
         EXPECT_TRUE(std::filesystem::is_directory(home + "Archives"));
         EXPECT_TRUE(std::filesystem::is_directory(home + "KevrinNomObjectData"));
       },
       [](const std::string& saved, const std::string& home) {
         EXPECT_EQ(saved, AllDefaults(home));
         // The interval is written back under its milliseconds key instead, which would override a
         // minutes line anyway.
         EXPECT_EQ(CountLinesStartingWith(saved, "NomSyncCheckPeriodInMins="), 0u);
         EXPECT_EQ(CountLinesStartingWith(saved, "RarFilesDir=" + home + "Archives/"), 1u);
         EXPECT_EQ(CountLinesStartingWith(saved, "TCPClientReadTimeOut=30000"), 1u);
         // The file can hold passwords as plain text, and mode 0600 lets no other user than the
         // owner read it, root aside.
         EXPECT_EQ(FileMode(home + "kevrin-service.ini"), 0600u);
       }},
      {"minutes key alone supplies the interval and is kept",
       "[Main]\r\nNomSyncCheckPeriodInMins=5\r\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         // 5 minutes * 60000 = 300000 milliseconds.
         EXPECT_EQ(v.NomSyncCheckPeriodInMiliS, 300000);
       },
       [](const std::string& saved, const std::string&) {
         // The lines already present stay in front, byte for byte, and the appended ones take over
         // the CRLF ends of the file.
         EXPECT_TRUE(saved.starts_with("[Main]\r\nNomSyncCheckPeriodInMins=5\r\nDataBaseHost="));
         // The value derived from the minutes is what gets written, not the default 120000. From
         // then on the milliseconds line decides, so the second reading must still give 300000.
         EXPECT_NE(saved.find("\r\nNomSyncCheckPeriodInMiliS=300000\r\n"), std::string::npos);
         EXPECT_EQ(CountLinesStartingWith(saved, "NomSyncCheckPeriodInMins="), 1u);
       }},
      {"milliseconds key wins over minutes",
       "[Main]\nNomSyncCheckPeriodInMins=5\nNomSyncCheckPeriodInMiliS=1500\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         EXPECT_EQ(v.NomSyncCheckPeriodInMiliS, 1500);
       },
       nullptr},
      {"huge minutes do not wrap to a negative interval",
       "[Main]\nNomSyncCheckPeriodInMins=100000\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         // 100000 * 60000 = 6000000000 does not fit in 32 bits, so the interval is held at the
         // largest int32_t.
         EXPECT_EQ(v.NomSyncCheckPeriodInMiliS, 2147483647);
       },
       nullptr},
      {"time-out lower bounds; a present key is never rewritten",
       "[Main]\nTCPClientReadTimeOut=5000\nTCPClientConnTimeOut=9999\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         // 5000 is raised to 30000 and 9999 to 10000. The raised numbers apply to the values in
         // memory; the file keeps what its owner wrote, as the saved-file check shows.
         EXPECT_EQ(v.TCPClientReadTimeOut, 30000);
         EXPECT_EQ(v.TCPClientConnTimeOut, 10000);
       },
       [](const std::string& saved, const std::string&) {
         EXPECT_TRUE(
             saved.starts_with("[Main]\nTCPClientReadTimeOut=5000\nTCPClientConnTimeOut=9999\n"));
         EXPECT_EQ(CountLinesStartingWith(saved, "TCPClientReadTimeOut="), 1u);
         EXPECT_EQ(CountLinesStartingWith(saved, "TCPClientConnTimeOut="), 1u);
       }},
      {"time-outs above the bounds kept",
       "[Main]\nTCPClientReadTimeOut=45000\nTCPClientConnTimeOut=12000\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         EXPECT_EQ(v.TCPClientReadTimeOut, 45000);
         EXPECT_EQ(v.TCPClientConnTimeOut, 12000);
       },
       nullptr},
      {"text flags: only \"1\" sets",
       "[Main]\nUseDebugMode=true\nUsePassiveMode=yes\nUseSecondaryDataProtocol=1\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         EXPECT_FALSE(v.UseDebugMode);
         // The default of this flag is on, yet "yes" turns it off: a text flag with an unknown
         // word does not fall back to its default, unlike the numeric flag BlockStandardReplType
         // below.
         EXPECT_FALSE(v.UsePassiveMode);
         EXPECT_TRUE(v.UseSecondaryDataProtocol);
       },
       nullptr},
      {"FTP over TLS with a CA file", "[Main]\nUseFtpTls=1\nFtpTlsCaFile=/etc/kevrin/ca.pem\n",
       nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         EXPECT_TRUE(v.UseFtpTls);
         EXPECT_EQ(v.FtpTlsCaFile, "/etc/kevrin/ca.pem");
         // Shows that the two results above come from the file, since the untouched values are off
         // and empty.
         EXPECT_FALSE(TSettingsValues().UseFtpTls);
         EXPECT_EQ(TSettingsValues().FtpTlsCaFile, "");
       },
       nullptr},
      {"numeric flag 2 unblocks", "[Main]\nBlockStandardReplType=2\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         // 2 is a valid integer but not 1, so the flag goes off. Compare the next case, where the
         // text is no integer and the default stays.
         EXPECT_FALSE(v.BlockStandardReplType);
       },
       nullptr},
      {"numeric flag that is no integer keeps the default (blocked)",
       "[Main]\nBlockStandardReplType=abc\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         EXPECT_TRUE(v.BlockStandardReplType);
       },
       nullptr},
      {"numeric flag 0 written back as 0", "[Main]\nUsePassiveMode=0\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         EXPECT_FALSE(v.UsePassiveMode);
       },
       [](const std::string& saved, const std::string&) {
         // A present 0 must survive the write-back although the default is on. The missing numeric
         // flag beside it is written as the digit 1, not as a word.
         EXPECT_EQ(CountLinesStartingWith(saved, "UsePassiveMode=0"), 1u);
         EXPECT_EQ(CountLinesStartingWith(saved, "BlockStandardReplType=1"), 1u);
       }},
      {"hexadecimal with 0x", "[Main]\nSplitDataRowCount=0x20\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         // 0x20 is 2 * 16 = 32.
         EXPECT_EQ(v.SplitDataRowCount, 32);
       },
       nullptr},
      {"hexadecimal with $", "[Main]\nSplitDataRowCount=$20\nFileTransferPort=0X1f\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         EXPECT_EQ(v.SplitDataRowCount, 32);
         // The prefix and the digits are accepted in either letter case: 0X1f is 16 + 15 = 31.
         EXPECT_EQ(v.FileTransferPort, 31);
       },
       nullptr},
      {"integers that are not integers give the default",
       "[Main]\nSplitDataRowCount=12abc\nFileTransferPort=99999999999\nSecondaryDataPort=\n"
       "SendTimeOut=0x\nClientPharmacyID=-7\n",
       nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         // The whole text has to be a number, so the leading 12 of "12abc" is not used. The next
         // three fail for other reasons: too large for 32 bits, empty, and a prefix without
         // digits.
         EXPECT_EQ(v.SplitDataRowCount, 100);
         EXPECT_EQ(v.FileTransferPort, 21);
         EXPECT_EQ(v.SecondaryDataPort, 3053);
         EXPECT_EQ(v.SendTimeOut, 600000);
         // A negative number is a proper integer and is kept, in contrast to the four values
         // above.
         EXPECT_EQ(v.ClientPharmacyID, -7);
       },
       nullptr},
      {"empty host: no host part and no colon", "[Main]\nDataBaseHost=\n", nullptr,
       [](const TSettingsValues& v, const TOptions& o, const std::string&) {
         EXPECT_EQ(v.DataBaseHost, "");
         EXPECT_EQ(o.DatabaseConnectionString(), "/opt/Orvenda/LorvanXP2/Data/LorvanXP2.gdb");
       },
       [](const std::string& saved, const std::string&) {
         // One line means that the write-back did not append a second, default host beside the
         // empty one.
         EXPECT_EQ(CountLinesStartingWith(saved, "DataBaseHost="), 1u);
       }},
      {"quoted values lose their quotation marks",
       "[Main]\nDataBaseFolder=\"/srv/My Data/\"\nClientPharmacyPassword='pa ss'\n"
       "SplitDataRowCount=\"25\"\n",
       nullptr,
       [](const TSettingsValues& v, const TOptions& o, const std::string&) {
         EXPECT_EQ(v.DataBaseFolder, "/srv/My Data/");
         EXPECT_EQ(v.ClientPharmacyPassword, "pa ss");
         // The quotation marks are removed before the number is parsed, so "25" in quotes is no
         // error.
         EXPECT_EQ(v.SplitDataRowCount, 25);
         EXPECT_EQ(o.DatabaseConnectionString(), "127.0.0.1:/srv/My Data/LorvanXP2.gdb");
       },
       nullptr},
      {"host and a folder without delimiter",
       "[Main]\nDataBaseHost=srv\nDataBaseFolder=/srv/data\n", nullptr,
       [](const TSettingsValues&, const TOptions& o, const std::string&) {
         // The missing slash is supplied between the folder and the file name.
         EXPECT_EQ(o.DatabaseConnectionString(), "srv:/srv/data/LorvanXP2.gdb");
       },
       nullptr},
      {"key names in another letter case are found and not rewritten",
       "[MAIN]\ndatabasehost=db1\nSPLITDATAROWCOUNT=7\nclientpharmacypassword=Тайна\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         // The section name and the key names are matched without regard to letter case.
         EXPECT_EQ(v.DataBaseHost, "db1");
         EXPECT_EQ(v.SplitDataRowCount, 7);
         EXPECT_EQ(v.ClientPharmacyPassword, "Тайна");
       },
       [](const std::string& saved, const std::string&) {
         EXPECT_TRUE(saved.starts_with(
             "[MAIN]\ndatabasehost=db1\nSPLITDATAROWCOUNT=7\nclientpharmacypassword=Тайна\n"));
         // The count is case-sensitive, so zero here proves that no line in the table's own
         // spelling was added beside the existing one. The section header is checked the same way.
         EXPECT_EQ(CountLinesStartingWith(saved, "DataBaseHost="), 0u);
         EXPECT_EQ(CountLinesStartingWith(saved, "SplitDataRowCount="), 0u);
         EXPECT_EQ(CountLinesStartingWith(saved, "ClientPharmacyPassword="), 0u);
         EXPECT_EQ(CountLinesStartingWith(saved, "[Main]"), 0u);
       }},
      {"other sections and comments kept, keys go to the end of Main",
       "; pharmacy 12\n[Main]\nDataBaseHost=db1\n\n[Extra]\nDataBaseFolder=/x/\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string&) {
         // The DataBaseFolder line belongs to [Extra], so it does not count as a setting and the
         // default applies.
         EXPECT_EQ(v.DataBaseFolder, "/opt/Orvenda/LorvanXP2/Data/");
       },
       [](const std::string& saved, const std::string&) {
         EXPECT_TRUE(saved.starts_with("; pharmacy 12\n[Main]\nDataBaseHost=db1\nDataBaseFolder="));
         // New keys go in before the blank line that separates [Main] from [Extra]. The literal
         // also pins the last two rows of the table, so a row added at its end has to be added
         // here.
         EXPECT_TRUE(saved.ends_with(
             "ArchiveDiskMinFreePercent=5\nMetricsTextFile=\n\n[Extra]\nDataBaseFolder=/x/\n"));
       }},
      {"folders created with their parents",
       "[Main]\nRarFilesDir={home}a/b/c/\nNomObjectDataDir={home}d/e\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string& home) {
         EXPECT_EQ(v.RarFilesDir, home + "a/b/c/");
         // The value is kept as written; no slash is added to a folder name that lacks one.
         EXPECT_EQ(v.NomObjectDataDir, home + "d/e");
         EXPECT_TRUE(std::filesystem::is_directory(home + "a/b/c"));
         EXPECT_TRUE(std::filesystem::is_directory(home + "d/e"));
       },
       nullptr},
      {"uncreatable folder is not reported",
       "[Main]\nRarFilesDir={home}kevrin-service.ini/sub/\nNomObjectDataDir=ab\n", nullptr,
       [](const TSettingsValues& v, const TOptions&, const std::string& home) {
         // The parent of this folder is the settings file itself, a regular file, so creating the
         // folder must fail. The reading succeeds all the same and keeps the value, while an empty
         // folder name, in the next cases, throws.
         EXPECT_EQ(v.RarFilesDir, home + "kevrin-service.ini/sub/");
         EXPECT_FALSE(std::filesystem::exists("ab"));
       },
       nullptr},
      {"empty RarFilesDir", "[Main]\nRarFilesDir=\n", "Unable to create directory", nullptr,
       nullptr},
      {"empty NomObjectDataDir", "[Main]\nNomObjectDataDir=  \n", "Unable to create directory",
       nullptr, nullptr},
  };

  for (const TSettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder home;
    const std::string ini = home / "kevrin-service.ini";
    // Without a text no file is made at all, which is the first-start case and not the same as an
    // empty file.
    if (c.ini) WriteFile(ini, ReplaceAll(*c.ini, "{home}", home.Path()));
    if (c.error != nullptr) {
      try {
        TOptions options(ini, home.Path());
        // ADD_FAILURE records the failure and lets the remaining rows run; FAIL would leave the
        // whole test.
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    TOptions options(ini, home.Path());
    c.check(*options.Values(), options, home.Path());
    if (c.check_saved) {
      options.SaveMissingSettings();
      const std::string saved = ReadFile(ini);
      c.check_saved(saved, home.Path());
      // Every key is there now: a second write-back changes nothing, and reading the file
      // again gives the same values.
      options.SaveMissingSettings();
      // Catches a write-back that appends a key it has already written or reformats lines.
      EXPECT_EQ(ReadFile(ini), saved);
      TOptions reread(ini, home.Path());
      c.check(*reread.Values(), reread, home.Path());
    }
  }
}

// Checks the wording of the messages as well as the values, so each message has to name the value
// that is really in force.
TEST(Settings, BadValuesAndLinesAreNamedWithTheValueUsed) {
  struct TCase {
    const char* name;
    std::string ini;
    // The whole list is compared, order included. Problems with values do not follow the lines of
    // the file: TCPClientReadTimeOut stands second in the integers case but is reported last.
    std::vector<std::string> problems;
    std::function<void(const TSettingsValues&)> check;
  };
  // Minutes are converted whatever their sign: -5 * 60000 = -300000, which is reported and still
  // used. The header "[main ]" counts as [Main] despite its case and trailing space, so the key
  // above it is reported as lying before the section.
  const TCase cases[] = {
      {"good values",
       "[Main]\r\nSplitDataRowCount=0x20\r\nUseDebugMode=1\r\n; note\r\n\r\n",
       {},
       [](const TSettingsValues& v) { EXPECT_EQ(v.SplitDataRowCount, 32); }},
      {"negative minutes turn the sync timer off, as before, but not silently",
       "[Main]\nNomSyncCheckPeriodInMins=-5\n",
       {"The setting NomSyncCheckPeriodInMins=-5 gives NomSyncCheckPeriodInMiliS=-300000, which "
        "is not positive, so the nomenclature sync timer never fires; -300000 is used"},
       [](const TSettingsValues& v) { EXPECT_EQ(v.NomSyncCheckPeriodInMiliS, -300000); }},
      {"minutes that are no integer",
       "[Main]\nNomSyncCheckPeriodInMins=five\n",
       {"The setting NomSyncCheckPeriodInMins=five is not an integer; the default 2 is used"},
       [](const TSettingsValues& v) { EXPECT_EQ(v.NomSyncCheckPeriodInMiliS, 120000); }},
      {"minutes do not count beside milliseconds",
       "[Main]\nNomSyncCheckPeriodInMins=five\nNomSyncCheckPeriodInMiliS=60000\n",
       {},
       [](const TSettingsValues& v) { EXPECT_EQ(v.NomSyncCheckPeriodInMiliS, 60000); }},
      {"integers, flags and ranges",
       "[Main]\n"
       "SplitDataRowCount=many\n"
       "TCPClientReadTimeOut=5000\n"
       "ArchiveCreationPeriodInMins=0\n"
       "FileTransferPort=70000\n"
       "UseDebugMode=true\n"
       "BlockStandardReplType=yes\n"
       "UsePassiveMode=\n"
       "ConnectToDBMaxTryCount=-1\n"
       "SecondaryDataPort=99999999999\n",
       {"The setting SplitDataRowCount=many is not an integer; the default 100 is used",
        "The setting ArchiveCreationPeriodInMins=0 is not positive, so the timer never fires; 0 "
        "is used",
        "The setting FileTransferPort=70000 is no TCP port (1 to 65535); 70000 is used",
        "The setting UseDebugMode=true is neither 1 nor 0; 0 (off) is used",
        "The setting UsePassiveMode= is neither 1 nor 0; 0 (off) is used",
        "The setting SecondaryDataPort=99999999999 is not an integer; the default 3053 is used",
        "The setting ConnectToDBMaxTryCount=-1 is negative; -1 is used",
        "The setting BlockStandardReplType=yes is not an integer; the default 1 (on) is used",
        "The setting TCPClientReadTimeOut=5000 is below the least time-out; 30000 is used"},
       [](const TSettingsValues& v) {
         EXPECT_EQ(v.SplitDataRowCount, 100);
         // Raised to the bound, whereas the 0 checked on the next line is reported but stays in
         // force: a report does not always mean that the value was replaced.
         EXPECT_EQ(v.TCPClientReadTimeOut, 30000);
         EXPECT_EQ(v.ArchiveCreationPeriodInMins, 0);
         EXPECT_FALSE(v.UseDebugMode);
         EXPECT_FALSE(v.UsePassiveMode);
         // "yes" is no integer, so this numeric flag keeps its default of on, while the two text
         // flags above go off.
         EXPECT_TRUE(v.BlockStandardReplType);
       }},
      {"a flag integer other than 1 unblocks",
       "[Main]\nBlockStandardReplType=2\n",
       {"The setting BlockStandardReplType=2 is neither 1 nor 0; 0 (off) is used"},
       [](const TSettingsValues& v) { EXPECT_FALSE(v.BlockStandardReplType); }},
      {"junk lines, unknown and repeated keys",
       "[Main]\nthis is junk\nDataBaseHost=a\nDataBasHost=b\ndatabasehost=c\n[Other]\nx\n",
       {"Line 2 of the settings file is no key=value line and is ignored: this is junk",
        "Line 4 of the settings file names no setting and is ignored: DataBasHost=b",
        "Line 5 of the settings file repeats the setting of line 3 and is ignored: "
        "databasehost=c"},
       [](const TSettingsValues& v) { EXPECT_EQ(v.DataBaseHost, "a"); }},
      {"a key before [Main]",
       "DataBaseHost=a\n[main ]\n",
       {"Line 1 of the settings file lies before [Main] and is ignored: DataBaseHost=a"},
       [](const TSettingsValues& v) { EXPECT_EQ(v.DataBaseHost, "127.0.0.1"); }},
      {"junk without any section",
       "some words\nmore\n",
       {"The settings file has no section [Main]; every setting takes its default"},
       nullptr},
      {"CR-only line ends are read",
       "[Main]\rDataBaseHost=srv\rUseDebugMode=1\r",
       {},
       [](const TSettingsValues& v) {
         // The text has no line feed at all; a reader that split at line feeds alone would see one
         // long line.
         EXPECT_EQ(v.DataBaseHost, "srv");
         EXPECT_TRUE(v.UseDebugMode);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder home;
    const std::string ini = home / "kevrin-service.ini";
    WriteFile(ini, c.ini);
    TOptions options(ini, home.Path());
    EXPECT_EQ(options.Problems(), c.problems);
    // The case without any section has no value check; its message is the whole expectation.
    if (c.check) c.check(*options.Values());
  }
}

// A default-constructed TSettingsValues holds what a reading of no file starts from, but
// for the folders inside the home folder, which only TOptions knows.
TEST(Settings, DefaultConstructedValuesAreTheTablesDefaults) {
  TTempFolder home;
  const TOptions options(home / "kevrin-service.ini", home.Path());
  // A copy, so that the two folders can be cleared below without touching the values TOptions
  // holds.
  TSettingsValues read = *options.Values();
  const TSettingsValues fresh;
  EXPECT_EQ(OwnFolderSettings(read),
            (std::vector<std::pair<std::string, std::string>>{
                {"RarFilesDir", home.Path() + "Archives/"},
                {"NomObjectDataDir", home.Path() + "KevrinNomObjectData/"}}));
  for (const auto& [key, folder] : OwnFolderSettings(fresh)) EXPECT_EQ(folder, "") << key;
  // With these two folders emptied, comparing the whole structures covers every compared field at
  // once. A further default that depends on the home folder would make the comparison fail until
  // it is cleared here as well.
  read.RarFilesDir.clear();
  read.NomObjectDataDir.clear();
  EXPECT_TRUE(read == fresh);
  EXPECT_EQ(fresh.TCPClientConnTimeOut, kMinTCPClientConnTimeOut);
  EXPECT_EQ(fresh.NomSyncCheckPeriodInMiliS, 120000);
  EXPECT_TRUE(fresh.BlockStandardReplType);
}

// Every key with a lower bound: one below it is raised and reported, the bound itself is
// taken as it is. The central server's client holds the same bounds.
TEST(Settings, ValuesBelowAKeysMinimumAreRaisedToIt) {
  // The bounds are collected from the table and then compared with a fixed list, so a new minimum
  // in the table fails this test until it is listed here too.
  std::vector<std::pair<std::string, int32_t>> bounds;
  for (const TSettingDescription& row : DescribeSettings("/home/")) {
    if (row.minimum) bounds.emplace_back(row.key, *row.minimum);
  }
  EXPECT_EQ(bounds, (std::vector<std::pair<std::string, int32_t>>{
                        {"TCPClientConnTimeOut", kMinTCPClientConnTimeOut},
                        {"TCPClientReadTimeOut", kMinTCPClientReadTimeOut}}));
  for (const auto& [key, least] : bounds) {
    SCOPED_TRACE(key);
    TTempFolder home;
    const std::string ini = home / "kevrin-service.ini";
    // One below the bound, for example 9999 for TCPClientConnTimeOut, is the largest value that
    // must still be raised.
    WriteFile(ini, "[Main]\n" + key + "=" + std::to_string(least - 1) + "\n");
    TOptions below(ini, home.Path());
    EXPECT_EQ(below.Problems(),
              std::vector<std::string>{"The setting " + key + "=" + std::to_string(least - 1) +
                                       " is below the least time-out; " + std::to_string(least) +
                                       " is used"});
    WriteFile(ini, "[Main]\n" + key + "=" + std::to_string(least) + "\n");
    // The reload replaces the earlier problem list, so an empty list now means that the bound
    // itself was accepted.
    below.ReloadSettings();
    EXPECT_TRUE(below.Problems().empty());
  }
}

TEST(Settings, EmptyRequiredSettingsAreNamedInFileOrder) {
  const struct {
    const char* ini;
    // The order of the result is fixed and does not follow the lines read: the last case has
    // DataBaseUser first but expects it second. An empty ClientPharmacyPassword is not listed, and
    // a missing key is not either, since its default is not empty.
    std::vector<std::string> keys;
  } cases[] = {
      {"[Main]\n", {}},
      {"[Main]\nDataBaseUser=\nClientPharmacyPassword=\n", {"DataBaseUser"}},
      {"[Main]\nDataBaseUser=\nLorvanCentralServerIPAddress=\n",
       {"LorvanCentralServerIPAddress", "DataBaseUser"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    TTempFolder home;
    WriteFile(home / "kevrin-service.ini", c.ini);
    const TOptions options(home / "kevrin-service.ini", home.Path());
    EXPECT_EQ(EmptyRequiredSettings(*options.Values()), c.keys);
    EXPECT_TRUE(options.Problems().empty());  // the reading itself accepts them
  }
}

// A problem counts as reported once the reporter returns true; until then it is offered again at
// each reload.
TEST(Settings, EachProblemIsReportedOnceWhenItCanBe) {
  TTempFolder home;
  const std::string ini = home / "kevrin-service.ini";
  WriteFile(ini, "[Main]\nSendTimeOut=0\n");
  TOptions options(ini, home.Path());
  std::vector<std::string> reports;
  bool reader_listens = false;
  // The return value tells TOptions whether the message was taken. While it is false nothing is
  // stored, so the later checks count accepted reports alone.
  options.SetProblemReporter([&](const std::string& text) {
    if (reader_listens) reports.push_back(text);
    return reader_listens;
  });
  options.ReloadSettings();  // nobody listens yet: offered again at the next reload
  reader_listens = true;
  options.ReloadSettings();
  // The same problem is found again here but must not be reported a second time.
  options.ReloadSettings();
  EXPECT_EQ(reports,
            std::vector<std::string>{"The setting SendTimeOut=0 is not positive; 0 is used"});
  WriteFile(ini, "[Main]\nSendTimeOut=0\nFileTransferPort=0\n");
  options.ReloadSettings();
  // The SendTimeOut problem is still in the file; just the new port problem adds a report.
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.back(),
            "The setting FileTransferPort=0 is no TCP port (1 to 65535); 0 is used");
  // The file has been mended: nothing to report, nothing found.
  WriteFile(ini, "[Main]\nSendTimeOut=1000\n");
  options.ReloadSettings();
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_TRUE(options.Problems().empty());
}

TEST(Settings, ALongLineOrValueIsQuotedByItsBeginningAndLength) {
  TTempFolder home;
  const std::string ini = home / "kevrin-service.ini";
  // 199 letters and a two-byte letter across the quoting limit, then more.
  const std::string key_line = "NoSuchSetting=" + std::string(185, 'A') + "Жzz";
  // For a bad value the limit applies to the value alone, without the key: 200 sevens are quoted
  // out of 300.
  const std::string value = std::string(300, '7');
  WriteFile(ini, "[Main]\n" + key_line + "\nSendTimeOut=" + value + "\nUsePassiveMode=1\n");
  TOptions options(ini, home.Path());
  EXPECT_EQ(options.Problems(),
            (std::vector<std::string>{
                "Line 2 of the settings file names no setting and is ignored: NoSuchSetting=" +
                    std::string(185, 'A') + "... (203 bytes in all)",
                "The setting SendTimeOut=" + std::string(200, '7') +
                    "... (300 bytes in all) is not an integer; the default 600000 is used"}));
}

TEST(Settings, ASettingsFileBehindALinkIsKeptOrRefused) {
  TTempFolder home;
  TTempFolder volume;
  const std::string ini = home / "kevrin-service.ini";
  const std::string target = volume / "config/kevrin-service.ini";
  // A symbolic link can be made before its target exists, which is how the unmounted volume is
  // imitated.
  ASSERT_EQ(::symlink(target.c_str(), ini.c_str()), 0);
  // The volume is not mounted: the start stops with a clear message, the link stays.
  try {
    TOptions options(ini, home.Path());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to read " + ini + ": it is a symbolic link to " +
                                         target + ", which does not exist");
  }
  // Treating the dangling link as a missing file could put a file of defaults in its place, and
  // the real settings would then be ignored once the volume is back.
  EXPECT_TRUE(std::filesystem::is_symlink(ini));

  // Mounted: the missing keys are written to the target, through the link.
  std::filesystem::create_directories(volume / "config");
  WriteFile(target, "[Main]\r\nDataBaseHost=srv\r\n");
  TOptions options(ini, home.Path());
  EXPECT_EQ(options.Values()->DataBaseHost, "srv");
  options.SaveMissingSettings();
  // Saving by renaming a new file over this path would replace the link and leave the target
  // unchanged, so both the link and the target's content are checked.
  EXPECT_TRUE(std::filesystem::is_symlink(ini));
  const std::string saved = ReadFile(target);
  // A reverse search limited to position 0 is a test for the beginning of the text.
  EXPECT_EQ(saved.rfind("[Main]\r\nDataBaseHost=srv\r\nDataBaseFolder=", 0), 0u) << saved;
  EXPECT_EQ(CountLinesStartingWith(saved, "DataBaseHost="), 1u);

  // Unmounted again before the process ends: the write-back fails, the link stays.
  std::filesystem::remove_all(volume / "config");
  // The values are still in memory, but the folder of the target is gone, so the save has to throw
  // and must not create a plain file where the link is.
  EXPECT_THROW(options.SaveMissingSettings(), Exception);
  EXPECT_TRUE(std::filesystem::is_symlink(ini));
}

TEST(Settings, AUtf16FileIsReadAndCompletedInUtf16) {
  TTempFolder home;
  const std::string ini = home / "kevrin-service.ini";
  // FF FE is the byte order mark of little-endian UTF-16. Each ASCII character then follows as its
  // own byte and a zero byte.
  std::string text = "\xFF\xFE";
  for (char c : std::string("[Main]\r\nDataBaseHost=srv\r\n")) {
    text += c;
    text += '\0';
  }
  WriteFile(ini, text);
  TOptions options(ini, home.Path());
  EXPECT_EQ(options.Values()->DataBaseHost, "srv");
  EXPECT_TRUE(options.Problems().empty());
  options.SaveMissingSettings();
  const std::string saved = ReadFile(ini);
  // Proves that keys were appended; otherwise the loop below would check nothing.
  ASSERT_GT(saved.size(), text.size());
  EXPECT_EQ(saved.substr(0, text.size()), text);
  // Every character of the appended keys is two bytes, the second one NUL.
  EXPECT_EQ(saved.size() % 2, 0u);
  // The original text has an even number of bytes, 2 + 2 * 26 = 54, so the first index checked,
  // 55, is the high byte of the first appended character. This relies on the appended defaults,
  // the temporary folder's path among them, being plain ASCII.
  for (size_t i = text.size() + 1; i < saved.size(); i += 2) ASSERT_EQ(saved[i], '\0') << i;
  EXPECT_EQ(TIniFile::Load(ini).Read("Main", "ReplicatorPassword"), "");
}

TEST(Settings, IntegerForms) {
  // Decimal numbers take one optional sign and must fit int32_t. Hexadecimal ones take no sign and
  // are read as 32 bits, so $FFFFFFFF is -1, while $100000000 needs a 33rd bit and is refused. The
  // least value is written as -2147483647 - 1 because 2147483648 is too large for an int literal.
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"0", 0},
      {"100", 100},
      {"-5", -5},
      {"+5", 5},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"0x20", 32},
      {"0X20", 32},
      {"0x", std::nullopt},
      {"0xg", std::nullopt},
      {"$20", 32},
      {"$ff", 255},
      {"$FFFFFFFF", -1},
      {"$100000000", std::nullopt},
      {"$", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"12abc", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"0x-1", std::nullopt},
      {"x20", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSettingsInteger(c.text), c.value);
  }
}

// The file is swapped for a folder of the same name. Unlike a file without read permission, this
// cannot be read by root either, so the test works under any user.
TEST(Settings, UnreadableFileRaisesAndKeepsValues) {
  TTempFolder home;
  const std::string ini = home / "kevrin-service.ini";
  WriteFile(ini, "[Main]\nDataBaseHost=db1\n");
  TOptions options(ini, home.Path());
  std::filesystem::remove(ini);
  ASSERT_EQ(::mkdir(ini.c_str(), 0700), 0);
  try {
    options.ReloadSettings();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to read " + ini + ": Is a directory");
  }
  // The failed reload has not touched the values from the first reading.
  EXPECT_EQ(options.Values()->DataBaseHost, "db1");
  EXPECT_THROW(options.SaveMissingSettings(), Exception);
  // A new object has no earlier values to keep, so its construction must fail as a whole.
  EXPECT_THROW(TOptions(ini, home.Path()), Exception);
}

TEST(Settings, FoldersOthersMayWriteAreRefusedAndTheValuesInForceKept) {
  struct TCase {
    const char* what;
    const char* key;                                // the folder spoilt
    std::function<void(const std::string&)> spoil;  // given the folder
    // The middle of the expected message; the loop puts the key and folder before it and the
    // common ending behind it.
    std::string why;
  };
  // The sticky bit stops users from removing each other's files but not from creating new ones, so
  // mode 1777 is refused as well. Giving the folder to user 65534 needs the right to change
  // owners, normally root; an ASSERT inside that lambda leaves the lambda alone, not the test.
  const TCase cases[] = {
      {"group may write the archive folder", "RarFilesDir",
       [](const std::string& f) { ::chmod(f.c_str(), 0775); },
       "can be written by users other than its owner (mode 0775)"},
      {"everybody may write the object data folder, sticky", "NomObjectDataDir",
       [](const std::string& f) { ::chmod(f.c_str(), 01777); },
       "can be written by users other than its owner (mode 1777)"},
      {"the object data folder belongs to another user", "NomObjectDataDir",
       [](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
       "belongs to user 65534, not to this process's user"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTempFolder home;
    const std::string ini = home / "kevrin-service.ini";
    const std::string folder = home / "spoilt/";
    WriteFile(ini, "[Main]\nSplitDataRowCount=7\n");
    TOptions options(ini, home.Path());
    EXPECT_EQ(FileMode(home / "Archives"), 0755u);
    EXPECT_EQ(FileMode(home / "KevrinNomObjectData"), 0755u);

    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    c.spoil(folder);
    // The row count changes from 7 to 8 together with the bad folder, so the count shows which of
    // the two files is in force afterwards.
    WriteFile(ini, "[Main]\nSplitDataRowCount=8\n" + std::string(c.key) + "=" + folder + "\n");
    const std::string message = "The folder " + std::string(c.key) + "=" + folder + " " + c.why +
                                "; another user could plant links and files there. Refusing to "
                                "use it";
    try {
      options.ReloadSettings();
      ADD_FAILURE() << "reloaded";
    } catch (const EUnsafeFolder& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(options.Values()->SplitDataRowCount, 7);  // the values in force stay
    try {
      TOptions refused(ini, home.Path());
      ADD_FAILURE() << "read";
    } catch (const EUnsafeFolder& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // The check run reads them and reports the folder itself.
    TOptions accepted(ini, home.Path(), TUnsafeFolders::kAccept);
    // The same file is accepted in this mode, so the folder was the sole reason for the refusals
    // above.
    EXPECT_EQ(accepted.Values()->SplitDataRowCount, 8);
  }
}

TEST(Settings, FoldersAreCreatedClosedToOthersWhateverTheUmask) {
  TTempFolder home;
  // The mask belongs to the whole process. With 0 nothing is filtered out of the requested mode,
  // so the 0755 expected below has to come from the code that creates the folders.
  const mode_t old_mask = ::umask(0);
  // An optional allows the construction to happen inside the try block while the object outlives
  // it.
  std::optional<TOptions> options;
  try {
    options.emplace(home / "kevrin-service.ini", home.Path());
  } catch (...) {
    ::umask(old_mask);
    // The mask is restored first, so later tests do not run with it open, and then the exception
    // goes on to the test framework.
    throw;
  }
  ::umask(old_mask);
  EXPECT_EQ(FileMode(home / "Archives"), 0755u);
  EXPECT_EQ(FileMode(home / "KevrinNomObjectData"), 0755u);
}

TEST(Settings, ReloadListenersSeeTheValuesInForce) {
  TTempFolder home;
  WriteFile(home / "kevrin-service.ini", "[Main]\nUseDebugMode=1\n");
  TOptions options(home / "kevrin-service.ini", home.Path());
  std::vector<bool> seen;
  // The listener is called once on registration with the values already in force; that is where
  // the first true in the expected list comes from.
  options.OnReload([&](const TSettingsValues& values) { seen.push_back(values.UseDebugMode); });
  WriteFile(home / "kevrin-service.ini", "[Main]\nUseDebugMode=0\n");
  options.ReloadSettings();
  // A reload that fails keeps the values and tells nobody.
  WriteFile(home / "kevrin-service.ini", "[Main]\nRarFilesDir=\n");
  // An empty folder name makes the reload throw, and the list below has no third entry for it.
  EXPECT_THROW(options.ReloadSettings(), Exception);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// Readers take snapshots while another thread reloads between two consistent files; a
// snapshot must always be one whole file's values, never a mix or a released string.
TEST(Settings, ReloadWhileOthersRead) {
  TTempFolder home;
  const std::string ini = home / "kevrin-service.ini";
  // The two hosts differ in length and letter, and both are too long for the small-string buffers
  // of the usual standard libraries, so their text lies on the heap and a string released too
  // early has a chance to show.
  const std::string host_a(64, 'a');
  const std::string host_b(200, 'b');
  // Called on the main thread alone and before each reload, so no reload meets a half-written
  // file; the readers touch just the options object.
  const auto write_config = [&](const std::string& host, const std::string& folder) {
    TIniFile file;
    file.Append("Main", "DataBaseHost", host);
    file.Append("Main", "DataBaseFolder", folder);
    file.Save(ini);
  };
  write_config(host_a, "/fa/");
  TOptions options(ini, home.Path());

  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // The body runs at least once even if the reloads are over before this thread starts.
      do {
        const auto values = options.Values();
        // This call takes its own look at the values, so a reload may fall between it and the
        // snapshot above. The connection string is therefore compared with both files, not with
        // the snapshot.
        const std::string connection = options.DatabaseConnectionString();
        const bool a = values->DataBaseHost == host_a && values->DataBaseFolder == "/fa/";
        const bool b = values->DataBaseHost == host_b && values->DataBaseFolder == "/fb/";
        const bool connection_ok = connection == host_a + ":/fa/LorvanXP2.gdb" ||
                                   connection == host_b + ":/fb/LorvanXP2.gdb";
        // The threads just count; the expectation is checked once on the main thread after they
        // have ended.
        if (!(a || b) || !connection_ok) ++mismatches;
      } while (!done.load());
    });
  }
  for (int i = 0; i < 300; ++i) {
    if (i % 2 == 0) {
      write_config(host_b, "/fb/");
    } else {
      write_config(host_a, "/fa/");
    }
    options.ReloadSettings();
  }
  // Has to come before the joins, because the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The last round has i = 299, an odd number, so the file with the first host is the one left in
  // force.
  EXPECT_EQ(options.Values()->DataBaseHost, host_a);
}

}  // namespace
}  // namespace kevrin
