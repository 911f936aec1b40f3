// The platform: a control request answered while other clients hang on the socket.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "platform/control_socket.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

// One "status" request, connect to reply, with range(0) idle clients connected that have
// sent nothing (the requests of a one-client server would each wait out their time-out).
void BM_ControlStatusWithIdleClients(benchmark::State& state) {
  testkit::TTempFolder folder;
  const std::string path = folder.Path() + "bench.ctl";
  TControlServer server(path, [](std::string_view) {
    return std::string(
        "OK\nKevrinControllerService Running\nKevrinArcGenService Running\n"
        "KevrinNomSyncService Running\nKevrinPacketSenderService Running\n");
  });
  std::vector<TUniqueFd> idle;
  for (int64_t i = 0; i < state.range(0); ++i) {
    TUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      state.SkipWithError("connect failed");
      return;
    }
    idle.push_back(std::move(fd));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(SendControlRequest(path, "status", std::chrono::seconds(5)));
  }
}
BENCHMARK(BM_ControlStatusWithIdleClients)
    ->Arg(0)
    ->Arg(30)
    ->Arg(static_cast<int64_t>(kMaxControlClients) - 1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace kevrin
