#pragma once
// A service context for tests: a home folder of its own with an INI that points at a fresh
// reference database (embedded engine, one connection attempt), the settings object over
// it, a message loop, an archive list and a record of the error reports. Services under
// test are constructed with `context`, as the process entry constructs them.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/service_context.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

namespace kevrin::testkit {

class TTestServiceContext {
 public:
  // `extra_ini` holds more lines of section Main (CR LF each).
  explicit TTestServiceContext(const std::string& extra_ini = "") {
    SetHomeFolder(home.Path());
    WriteIni(extra_ini);
    settings = std::make_unique<TOptions>(HomeFilePath(".ini"), home.Path());
    settings->OnReload([](const TSettingsValues& v) { ServiceLog().SetDebugMode(v.UseDebugMode); });
    open = [this](const TSettingsValues& values) {
      return OpenReportingDataModule(values, [this](const std::string& m) { Report(m); });
    };
    context = std::make_unique<TServiceContext>(
        TServiceContext{loop, *settings, [this](const std::string& m) { Report(m); },
                        [this](const TSettingsValues& values) {
                          ++opened;
                          return open(values);
                        },
                        archive_numbers});
  }
  ~TTestServiceContext() {
    if (ServiceLog().IsOpen()) ServiceLog().Close();
    ServiceLog().SetDebugMode(false);
    SetHomeFolder("");
  }
  TTestServiceContext(const TTestServiceContext&) = delete;
  TTestServiceContext& operator=(const TTestServiceContext&) = delete;

  // Replaces the INI (the database lines stay) and reloads the settings.
  void Configure(const std::string& extra_ini) {
    WriteIni(extra_ini);
    settings->ReloadSettings();
  }

  // Sets the version in COMPANY_DATA, e.g. "2, 3, 31, 0".
  void SetDatabaseVersion(const std::string& values) {
    TDM dm(db.Settings());
    dm.ExecSQL("UPDATE COMPANY_DATA SET VER_MAJOR = " + values.substr(0, values.find(',')) +
               " WHERE ID = 1");
    std::string rest = values.substr(values.find(',') + 1);
    const char* columns[] = {"VER_MINOR", "VER_RELEASE", "VER_BUILD"};
    for (const char* column : columns) {
      const size_t comma = rest.find(',');
      dm.ExecSQL(std::string("UPDATE COMPANY_DATA SET ") + column + " = " + rest.substr(0, comma) +
                 " WHERE ID = 1");
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    dm.CommitRetaining();
  }

  std::vector<std::string> Reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }

  // Today's log file, as text.
  std::string Log() const {
    return ReadFile(ServiceLog().LogFileName(std::chrono::system_clock::now()));
  }

  TTempFolder home;
  TTestDatabase db;
  std::unique_ptr<TOptions> settings;
  TMessageLoop loop;
  TArchiveNumbers archive_numbers;
  // How the context opens a data module; a test may replace it (e.g. to fail).
  std::function<std::unique_ptr<TDM>(const TSettingsValues&)> open;
  // How often the context opened a data module.
  std::atomic<int> opened{0};
  std::unique_ptr<TServiceContext> context;

 private:
  void WriteIni(const std::string& extra_ini) {
    WriteFile(home.Path() + "kevrin-service.ini",
              "[Main]\r\nDataBaseHost=\r\nDataBaseFolder=" + db.Folder() +
                  "\r\nConnectToDBMaxTryCount=0\r\n" + extra_ini);
  }
  void Report(const std::string& message) {
    std::lock_guard lock(mutex_);
    reported_.push_back(message);
  }

  std::mutex mutex_;
  std::vector<std::string> reported_;
};

}  // namespace kevrin::testkit
