// The runtime: one log line and one settings reload.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench_support.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

// One line through the daily log: open for appending, write, close.
void BM_ServiceLogWriteLine(benchmark::State& state) {
  testkit::TTempFolder folder;
  TServiceLog log(folder.Path(), "kevrin-service");
  // Opened once, outside the timing; the loop measures only the writing of lines.
  log.Open();
  for (auto _ : state) {
    log.Write("TNomSyncService", "Проверка за промени в номенклатурата: няма нови данни");
  }
  log.Close();
}
// Wall-clock time, so that waiting for the file system counts too.
BENCHMARK(BM_ServiceLogWriteLine)->UseRealTime();

// Every key of section Main, as a configured pharmacy's file holds it.
std::string FullIni(const std::string& home) {
  // The folder names are joined straight onto `home`, which must therefore end in a slash:
  // "/tmp/a/" gives "/tmp/a/Archives/", while "/tmp/a" would give "/tmp/aArchives/". Both folders
  // lie under the caller's temporary home, so the folder checks of a reload stay inside it.
  return "[Main]\r\n"
         "DataBaseHost=127.0.0.1\r\n"
         "DataBaseFolder=/opt/Orvenda/LorvanXP2/Data/\r\n"
         "RarFilesDir=" +
         home +
         "Archives/\r\n"
         "SplitDataRowCount=100\r\n"
         "LorvanCentralServerIPAddress=127.0.0.1\r\n"
         "LorvanCentralServerCommunicationPort=3052\r\n"
         "ClientPharmacyID=17\r\n"
         "ClientPharmacyPassword=pharmacy-secret\r\n"
         "TCPClientConnTimeOut=10000\r\n"
         "TCPClientReadTimeOut=30000\r\n"
         "ArchiveCreationPeriodInMins=10\r\n"
         "PacketSendPeriodInMins=10\r\n"
         "NomSyncCheckPeriodInMiliS=120000\r\n"
         "SendTimeOut=600000\r\n"
         "FileTransferPort=21\r\n"
         "RarFileMask=xml%d.rar\r\n"
         "AlreadySentExt=.sent\r\n"
         "UseDebugMode=0\r\n"
         "UsePassiveMode=1\r\n"
         "UseSecondaryDataProtocol=0\r\n"
         "SecondaryDataPort=3053\r\n"
         "NomObjectDataDir=" +
         home +
         "KevrinNomObjectData/\r\n"
         "ConnectToDBMaxTryCount=30\r\n"
         "ConnectToDBAttemptIntervalInSec=1\r\n"
         "BlockStandardReplType=1\r\n"
         "DataBaseUser=SYSDBA\r\n"
         "DataBasePassword=db-secret\r\n"
         "ReplicatorPassword=repl-secret\r\n";
}

// Re-reading the whole file, applying the bounds and checking the two folders.
void BM_OptionsReloadFullIni(benchmark::State& state) {
  testkit::TTempFolder home;
  const std::string ini = home.Path() + "kevrin-service.ini";
  {
    // The scope closes the stream, and so writes out its buffer, before TOptions is given the
    // file. Without it the options could meet an empty or partial file.
    std::ofstream out(ini, std::ios::binary | std::ios::trunc);
    out << FullIni(home.Path());
  }
  TOptions options(ini, home.Path());
  for (auto _ : state) {
    options.ReloadSettings();
    // Fetching the current values belongs to the timed step, and handing the pointer on keeps the
    // compiler from dropping it.
    benchmark::DoNotOptimize(options.Values().get());
  }
  // 17 is the ClientPharmacyID that FullIni writes. Any other number means the values did not come
  // from this file, and the timing would then say nothing about reading a full one.
  if (options.Values()->ClientPharmacyID != 17) state.SkipWithError("the file was not read");
}
// A reload reads a file and checks folders, so wall-clock time is used to include the waiting that
// CPU time would miss.
BENCHMARK(BM_OptionsReloadFullIni)->UseRealTime();

}  // namespace
}  // namespace kevrin
