#include "check/run_checks.h"

#include <exception>
#include <memory>
#include <vector>

#include "check/archiver_check.h"
#include "check/central_check.h"
#include "check/check_line.h"
#include "check/database_check.h"
#include "check/ftp_check.h"
#include "check/metrics_check.h"
#include "check/settings_check.h"
#include "check/unit_check.h"
#include "protocol/message_catalogue.h"
#include "runtime/settings.h"

namespace kevrin {
namespace {

void Print(std::FILE* out, const TCheckLine& line, int& failures) {
  if (line.status == TCheckStatus::kFailed) ++failures;
  std::fprintf(out, "%s\n", FormatCheckLine(line).c_str());
  std::fflush(out);
}

}  // namespace

int RunChecks(const std::string& ini_path, const std::string& home_folder, std::FILE* out) {
  int failures = 0;
  std::unique_ptr<TOptions> settings;
  try {
    // A folder others may write is reported on its own line below.
    settings = std::make_unique<TOptions>(ini_path, home_folder, TUnsafeFolders::kAccept);
    // The problems go to the settings line here, not to the service log.
    settings->SetProblemReporter([](const std::string&) { return true; });
  } catch (const std::exception& e) {
    Print(out, CheckFailed("Settings file " + ini_path, OneLine(e.what())), failures);
    std::fprintf(out, "Nothing else was checked: the settings cannot be read.\n");
    return 1;
  }
  const std::shared_ptr<const TSettingsValues> values = settings->Values();
  RegisterProtocolClasses();

  Print(out, CheckSettingsFile(ini_path, *settings), failures);
  for (const TCheckLine& line : CheckFolders(home_folder, *values)) Print(out, line, failures);
  Print(out, CheckMetricsFile(home_folder, *values), failures);
  Print(out, CheckServiceUnit(home_folder, *values), failures);
  for (const TCheckLine& line : CheckDatabase(*values, home_folder)) Print(out, line, failures);
  Print(out, CheckCentralServer(*values), failures);
  Print(out, CheckFtpLogin(*values), failures);
  Print(out, CheckArchiver(home_folder, *values), failures);

  if (failures == 0) {
    std::fprintf(out, "All checks passed.\n");
  } else {
    std::fprintf(out, "%d check%s failed.\n", failures, failures == 1 ? "" : "s");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace kevrin
