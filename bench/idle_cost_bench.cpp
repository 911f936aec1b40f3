// The service process's idle cost: build/kevrin-service runs all four services at their
// default settings on a fresh reference database (embedded engine) in a temporary home;
// once every service runs, its resident memory and CPU time are sampled over a minute.
// A timed program, run by hand:  build/kevrin_idle_bench [seconds]

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "platform/process.h"
#include "support/pharmacy_database.h"
#include "support/temp_folder.h"

namespace {

using namespace kevrin;
using bench::StatusKb;

// User plus system CPU time of the process so far, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 2, the command name, stands in parentheses and may itself hold spaces or a ')', so the
  // text is cut at the last ')'. Adding 2 steps over that bracket and the space after it, which
  // makes field 3 the first word left.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // i is the field number as /proc counts it; it starts at 3 because the first two fields were cut
  // off above. Fields 14 and 15 are the user and system time.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Runs the binary with its output sent to a file in a temporary folder, and reads that file only
// after the wait, when the child has had its time to finish. The result is -1 when no exit code
// arrives within 30 seconds. `out` may be null if the text is not wanted.
int RunToEnd(const std::string& binary, const std::vector<std::string>& args, std::string* out) {
  testkit::TTempFolder scratch;
  TChildProcess::TSpawnOptions options;
  options.output_file = scratch / "out.txt";
  TChildProcess child(binary, args, options);
  const int code = child.Wait(std::chrono::seconds(30)).value_or(-1);
  if (out) *out = testkit::ReadFile(scratch / "out.txt");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::string binary = std::string(KEVRIN_BINARY_DIR) + "/kevrin-service";
  testkit::TPharmacyDatabase db;
  testkit::TTempFolder home;
  testkit::TTempFolder scratch;
  ::setenv("KEVRIN_HOME", home.Path().c_str(), 1);
  ::setenv("KEVRIN_EVENT_LOG_FILE", (scratch / "events.txt").c_str(), 1);
  // The ini file and the two environment variables have to be in place before the first child is
  // started, since the service and the later status calls run on them.
  testkit::WriteFile(home / "kevrin-service.ini", "[Main]\r\n" + db.IniLines());

  TChildProcess::TSpawnOptions options;
  options.output_file = scratch / "service.txt";
  TChildProcess service(binary, {}, options);
  const auto started = std::chrono::steady_clock::now();
  std::string status;
  // Asks again about every 100 ms, for up to 60 seconds. The last answer is printed below, so the
  // output shows what state the services had reached when sampling began.
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
    RunToEnd(binary, {"CONTROL", "status"}, &status);
    // Four line ends are required as well as the words: an answer listing only three running
    // services holds "Running" and no "Stopped", yet must not end the wait.
    if (status.find("Running") != std::string::npos &&
        status.find("Stopped") == std::string::npos &&
        std::count(status.begin(), status.end(), '\n') == 4) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("services:\n%s", status.c_str());
  const pid_t pid = service.Pid();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long rss_start = StatusKb(pid, "VmRSS");
  // Taken only now, so that the CPU time spent on starting the services is left out of the result.
  const long long cpu_start = CpuTicks(pid);
  long rss_max = rss_start;
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // One reading a second can miss a short peak; VmHWM, read after the loop, is the kernel's own
    // high-water mark and also covers the start-up.
    rss_max = std::max(rss_max, StatusKb(pid, "VmRSS"));
  }
  // The difference is in ticks. At 100 ticks per second, 30 ticks over 60 seconds print as 0.30 s
  // and 0.500% of one core.
  const long long cpu = CpuTicks(pid) - cpu_start;
  const long rss_end = StatusKb(pid, "VmRSS");
  const long hwm = StatusKb(pid, "VmHWM");
  std::printf(
      "idle over %d s: RSS %ld kB at the start, %ld kB at the end, %ld kB at most; "
      "peak RSS since the start (VmHWM) %ld kB; CPU %.2f s (%.3f%% of one core); "
      "threads %ld\n",
      seconds, rss_start, rss_end, rss_max, hwm,
      static_cast<double>(cpu) / static_cast<double>(ticks_per_second),
      100.0 * static_cast<double>(cpu) / static_cast<double>(ticks_per_second) / seconds,
      StatusKb(pid, "Threads"));
  ::kill(pid, SIGTERM);
  // A service that does not end within 30 seconds gives -1, so the program then returns 1, as it
  // does for a non-zero exit code.
  const int code = service.Wait(std::chrono::seconds(30)).value_or(-1);
  std::printf("exit code after SIGTERM: %d\n", code);
  return code == 0 ? 0 : 1;
}
