// Drill: the home folder's disk fills up under a running service. A log line that cannot
// be written never stops a service; the failure is reported once; the log goes on, whole
// lines only, once there is room again.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "support/pharmacy_database.h"
#include "support/service_process.h"
#include "support/small_disk.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using testkit::TServiceProcess;

using testkit::TSmallDisk;

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(FullDiskDrill, AFullHomeDiskLosesLogLinesButNoServiceAndTheLogResumesWhole) {
  TSmallDisk disk("2m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Error();
  testkit::TPharmacyDatabase db;
  TServiceProcess service(disk.Path());
  service.WriteIni("[Main]\r\n" + db.IniLines() + "UseDebugMode=1\r\n");
  service.Start();
  ASSERT_TRUE(service.WaitAllRunning()) << service.Output();

  ASSERT_TRUE(disk.Fill());
  // Work that writes log lines while nothing can be written: stops and starts, until the
  // lines have filled what was left of the log file's last page, then a reload.
  for (int round = 0; round < 40 && service.Events().find("Cannot write") == std::string::npos;
       ++round) {
    for (const char* name : testkit::kAllServiceNames) {
      if (std::string(name) == "KevrinControllerService") continue;
      EXPECT_EQ(service.Control("stop", name).exit_code, 0) << name;
      EXPECT_EQ(service.Control("start", name).exit_code, 0) << name;
    }
  }
  // The reload's log line is lost on the full disk: the controller's status shows it.
  service.Signal(SIGHUP);
  std::string controller;
  EXPECT_TRUE(testkit::WaitFor([&] {
    controller = service.Run({"CONTROL", "status", "KevrinControllerService"}).out;
    return controller.find("\n  last settings reload: ") != std::string::npos;
  })) << controller;
  EXPECT_NE(testkit::MaskShownTimes(controller).find("\n  last settings reload: <time> OK\n"),
            std::string::npos)
      << controller;
  EXPECT_TRUE(service.WaitAllRunning()) << "the services run on a full disk";
  const size_t log_while_full = service.Log().size();

  disk.Free();
  EXPECT_EQ(service.Control("stop", "KevrinNomSyncService").exit_code, 0);
  EXPECT_EQ(service.Control("start", "KevrinNomSyncService").exit_code, 0);
  EXPECT_TRUE(service.WaitAllRunning());
  EXPECT_EQ(service.Terminate(), 0) << service.Output();

  const std::string log = service.Log();
  EXPECT_GT(log.size(), log_while_full) << "the log goes on once there is room";
  const std::string events = service.Events();
  EXPECT_EQ(CountOf(events, "Cannot write the log file"), 1u) << events;
  EXPECT_NE(events.find("No space left on device"), std::string::npos) << events;
  // Whole lines only: each ends with CR LF and carries one time stamp.
  std::istringstream lines(log);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  const std::string stamp_year = line.substr(0, line.find(' '));
  lines.seekg(0);
  while (std::getline(lines, line)) {
    EXPECT_FALSE(line.empty() || line.back() != '\r') << "torn line: " << line;
    EXPECT_EQ(CountOf(line, stamp_year + " "), 1u) << "torn line: " << line;
  }
}

}  // namespace
}  // namespace kevrin
