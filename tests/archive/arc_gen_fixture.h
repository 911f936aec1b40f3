#pragma once

// The archive generator service in-process, as the process hosts it: the controller
// started (the log and the archive list), a thread standing for the main thread that runs
// the message loop, the generator's ticks made on it, and the status figures read back.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "archive/arc_gen_service.h"
#include "archive_files.h"
#include "controller/controller_service.h"
#include "database/data_module.h"
#include "database/replication_installer.h"
#include "support/service_context.h"
#include "support/test_support.h"

namespace kevrin::testkit {

class TArcGenServiceTest : public ::testing::Test {
 protected:
  // Puts the stand-in archiver into the home folder, installs the change-capture objects,
  // configures the section Main lines `ini` (CR LF each), starts the controller and the
  // main thread and creates the generator (not yet started).
  void SetUpGenerator(const std::string& ini) {
    InstallStandInArchiver(env_.home.Path());
    {
      TDM dm(env_.db.Settings());
      ASSERT_TRUE(InstallReplication(dm, dm.ConnectionString()));
    }
    env_.Configure(ini);
    controller_.ServiceStart();  // opens the log and the archive list
    main_thread_ = std::thread([this] { env_.loop.Run(); });
    service_ = std::make_unique<TKevrinArcGenService>(*env_.context);
  }
  void TearDown() override {
    if (!main_thread_.joinable()) return;  // not set up (skipped or failed)
    // The loop stands for the main thread: it ends before the service goes, so no call the
    // run posted to it can reach a destroyed service (in the process both are one thread).
    env_.loop.Quit();
    main_thread_.join();
    service_.reset();
    controller_.ServiceStop();
  }

  // A tick on the main thread; the run it starts (if any) exists when it returns.
  void Tick() {
    std::promise<void> done;
    env_.loop.Post([&] {
      service_->tmrArchiveGeneratorTimer();
      done.set_value();
    });
    done.get_future().wait();
  }
  bool RunEnds() {
    return WaitFor([&] { return !service_->Running(); }, std::chrono::seconds(60));
  }

  // The value of the status figure `name`, or "" when there is none: of `status`, or of
  // the generator's status now.
  // The value of the status figure `name` as the status shows it, or "" when there is none.
  static std::string Figure(const TServiceStatus::TSnapshot& status, const std::string& name) {
    for (const auto& [figure, value] : status.figures) {
      if (figure == name) return value.Shown();
    }
    return "";
  }
  static TFigureValue Value(const TServiceStatus::TSnapshot& status, const std::string& name) {
    for (const auto& [figure, value] : status.figures) {
      if (figure == name) return value;
    }
    return TFigureValue::Text("(not shown)");
  }
  std::string Figure(const std::string& name) const {
    return Figure(service_->Status().Snapshot(), name);
  }

  TTestServiceContext env_;
  TKevrinControllerService controller_{*env_.context};
  std::thread main_thread_;
  std::unique_ptr<TKevrinArcGenService> service_;
};

}  // namespace kevrin::testkit
