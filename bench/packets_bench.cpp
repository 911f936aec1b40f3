// Archive uploads on loopback: over the data channel to build/central-sim (one connection
// per 200000-byte round) and by FTP to a pyftpdlib server.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "packets/central_sim.h"
#include "packets/data_channel_upload.h"
#include "packets/ftp_server.h"
#include "packets/ftp_upload.h"
#include "protocol/message_catalogue.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

std::string NoiseBytes(size_t size) {
  bench::TXorshift rng(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng.Next());
  return bytes;
}

void BM_DataChannelUpload(benchmark::State& state) {
  RegisterProtocolClasses();
  const auto size = static_cast<size_t>(state.range(0));
  testkit::TTempFolder local;
  testkit::WriteFile(local / "xml1.rar", NoiseBytes(size));
  testkit::TCentralSim sim("");
  if (!sim.Started()) {
    state.SkipWithError("central-sim did not start");
    return;
  }
  TSettingsValues settings;
  settings.LorvanCentralServerIPAddress = "127.0.0.1";
  settings.SecondaryDataPort = sim.DataPort();
  for (auto _ : state) {
    // Each iteration sends the whole file: the server's copy of the last one is removed.
    state.PauseTiming();
    ::unlink((sim.Files() + "xml1.rar").c_str());
    state.ResumeTiming();
    const TResult upload = UploadOverDataChannel(settings, local / "xml1.rar");
    if (!upload.ok) {
      state.SkipWithError(upload.error.c_str());
    }
  }
  // Counts the file's own bytes, without what the protocol adds around them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
// The upload waits for a server outside this thread, so wall-clock time is used; the thread's CPU
// time would leave that waiting out.
BENCHMARK(BM_DataChannelUpload)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FtpUpload(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  testkit::TFtpServer server("pharm1", "bench");
  testkit::TTempFolder local;
  testkit::WriteFile(local / "xml1.rar", NoiseBytes(size));
  TSettingsValues settings;
  settings.LorvanCentralServerIPAddress = "127.0.0.1";
  settings.FileTransferPort = server.Port();
  settings.ClientPharmacyPassword = "bench";
  settings.UsePassiveMode = state.range(1) != 0;
  for (auto _ : state) {
    const TResult upload = UploadByFtp(settings, local / "xml1.rar");
    if (!upload.ok) state.SkipWithError(upload.error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
// The 8 MiB file is sent in both modes, so those two rows differ only in the passive setting.
BENCHMARK(BM_FtpUpload)
    ->ArgNames({"bytes", "passive"})
    ->Args({1 << 20, 1})
    ->Args({8 << 20, 1})
    ->Args({8 << 20, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kevrin
