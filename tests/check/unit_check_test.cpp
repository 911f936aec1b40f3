// CHECK's line for the systemd unit: the unit in the unit folder against the one -install
// would write now for this program, home folder and settings.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "check/unit_check.h"
#include "platform/process.h"
#include "platform/systemd_registration.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::WriteFile;

// One state of the unit file and the line it should give. A null `prepare` leaves nothing at the
// path.
struct TCase {
  const char* name;
  // Puts something at the unit's path, given the unit -install would write now.
  std::function<void(const std::string& path, const std::string& current)> prepare;
  TCheckStatus status;
  std::string detail;  // the whole detail of the line
};

TEST(ServiceUnitCheck, TheUnitPassesOnlyAsInstallWouldWriteItNow) {
  testkit::TTempFolder home;
  // KEVRIN_UNIT_DIR is pointed at this folder, so the check meets the test's unit and not one
  // installed on the machine.
  testkit::TTempFolder units;
  ::setenv("KEVRIN_UNIT_DIR", units.Path().c_str(), 1);
  TSettingsValues values;
  // This folder lies inside the home folder and does not show in the ReadWritePaths line the cases
  // expect, which names just the two /srv folders.
  values.RarFilesDir = home.Path() + "Archives/";
  values.NomObjectDataDir = "/srv/objects/";
  values.DataBaseFolder = "/srv/pharmacy/";
  // Built from the same home folder and settings that CheckServiceUnit gets below, so a difference
  // it finds is one a case put there.
  const std::string current =
      ServiceUnitText(CurrentExecutablePath(), ServiceWritableFolders(values, home.Path()),
                      HomeFolderOwner(home.Path()), home.Path());
  // The details about a differing unit are put together as `other`, the line concerned, then
  // `again`.
  const std::string again =
      "; run kevrin-service -install again (the service may write only in "
      "the folders its unit names)";
  const std::string other = "it was written for other settings or another program: ";
  // Works on a copy and changes the first match. If `from` is not in the text, the unit stays as
  // it is now and the case fails visibly, because the check then has nothing to object to.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const TCase cases[] = {
      {"no unit", nullptr, TCheckStatus::kNotUsed,
       "the service is not registered with systemd: run kevrin-service -install"},
      {"the unit of now",
       [](const std::string& path, const std::string& now) { WriteFile(path, now); },
       TCheckStatus::kOk, ""},
      // Written when NomObjectDataDir named another folder: the service could not write the
      // folder it names now.
      {"another folder",
       [&](const std::string& path, const std::string& now) {
         // The space and the "-" in front tie the match to an entry in the list of folders, after
         // the first one.
         WriteFile(path, replaced(now, " -/srv/objects/", " -/srv/old-objects/"));
       },
       TCheckStatus::kFailed,
       other +
           "its line \"ReadWritePaths=-/srv/pharmacy/ -/srv/old-objects/\" would now be "
           "\"ReadWritePaths=-/srv/pharmacy/ -/srv/objects/\"" +
           again},
      // The same length: only the text tells them apart.
      {"another folder of the same length",
       [&](const std::string& path, const std::string& now) {
         WriteFile(path, replaced(now, " -/srv/objects/", " -/srv/objectz/"));
       },
       TCheckStatus::kFailed,
       other +
           "its line \"ReadWritePaths=-/srv/pharmacy/ -/srv/objectz/\" would now be "
           "\"ReadWritePaths=-/srv/pharmacy/ -/srv/objects/\"" +
           again},
      {"another program",
       [&](const std::string& path, const std::string& now) {
         // The line breaks on both sides make the match the whole line, not the beginning of a
         // longer one.
         WriteFile(path, replaced(now, "\nExecStart=" + CurrentExecutablePath() + "\n",
                                  "\nExecStart=/opt/kevrin-service/kevrin-service\n"));
       },
       TCheckStatus::kFailed,
       other +
           "its line \"ExecStart=/opt/kevrin-service/kevrin-service\" would now be "
           "\"ExecStart=" +
           CurrentExecutablePath() + "\"" + again},
      {"a line short",
       [&](const std::string& path, const std::string& now) {
         // The line goes with its line break, so no empty line is left as a second difference.
         WriteFile(path, replaced(now, "WantedBy=multi-user.target\n", ""));
       },
       TCheckStatus::kFailed, other + "it lacks the line \"WantedBy=multi-user.target\"" + again},
      {"a line more",
       [&](const std::string& path, const std::string& now) {
         // The addition becomes a line of its own only because the unit's text ends in a line
         // break.
         WriteFile(path, now + "Alias=pharmacy.service\n");
       },
       TCheckStatus::kFailed,
       other + "its line \"Alias=pharmacy.service\" is one it would no longer have" + again},
      {"a folder at its name",
       [](const std::string& path, const std::string&) { ::mkdir(path.c_str(), 0755); },
       TCheckStatus::kFailed, "is not a file: remove it and run kevrin-service -install"},
      {"far too large",
       [](const std::string& path, const std::string& now) {
         // 2 << 20 is 2,097,152 characters. The correct unit stands in front of them, yet the
         // expected detail speaks of the size and not of a differing line.
         WriteFile(path, now + std::string(2 << 20, '#'));
       },
       TCheckStatus::kFailed,
       "is far larger than a unit: remove it and run kevrin-service -install"},
  };
  // All cases share this path, the home folder and the settings; what stands at the path is all
  // that changes.
  const std::string path = units.Path() + "kevrin-service.service";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, which may be a folder; a path with nothing at it is no
    // error.
    std::filesystem::remove_all(path);
    if (c.prepare) c.prepare(path, current);
    const TCheckLine line = CheckServiceUnit(home.Path(), values);
    EXPECT_EQ(line.item, "Service unit " + path);
    EXPECT_EQ(line.status, c.status);
    EXPECT_EQ(line.detail, c.detail);
  }
  ::unsetenv("KEVRIN_UNIT_DIR");
}

}  // namespace
}  // namespace kevrin
