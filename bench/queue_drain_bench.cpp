// Load: 10,000 queued change requests drained by one sync pass against central-sim on the
// loopback address, with the process's peak resident memory before and after. A timed
// program, run by hand:  build/kevrin_queue_bench [requests]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nomenclature/producer.h"
#include "protocol/message_catalogue.h"
#include "sync/request_sender.h"
#include "sync/sync_fixture.h"

namespace {

// Measures a single call of SendPendingRequests on a queue filled beforehand. One loop builds both
// the queued requests and the simulator's script, so that each request has its reply; the pass is
// then timed, with a reading of peak memory on either side. The simulator has to be started before
// the environment is completed, because its port goes into the settings. Afterwards the database
// is asked how many rows are still unsent, and that count decides the exit code.
long PeakKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports this in kilobytes. It is a high-water mark that does not fall, so the second
  // reading exceeds the first only if the pass needed more than the preparation did.
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kevrin;
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  RegisterProtocolClasses();
  testkit::TSyncDatabase db;
  std::vector<testkit::TQueuedRequest> requests;
  // The same password is put into the settings below; the two must be changed together.
  std::string script = "password s3cret\n";
  for (int i = 1; i <= count; ++i) {
    TProducer producer(nullptr);
    producer.SetID(100000 + i);
    producer.SetProdName("Производител " + std::to_string(i));
    testkit::TQueuedRequest r;
    r.id = i;
    r.description = "заявка " + std::to_string(i);
    r.data = testkit::StoredForm(producer);
    requests.push_back(std::move(r));
    // Replies stand in queue order, each with its own number: request 1 gets 500001, request 2
    // gets 500002.
    script += "reply TPharmServerNomActualizationResult\nset ActionRequestID " +
              std::to_string(500000 + i) + "\n";
  }
  // One reply more than there are requests: it comes last and tells the pass that the server has
  // no further action.
  script += "reply TPharmServerNomActualizationResult\nset CentralSyncAction csaNoData\n";
  db.Queue(requests);
  testkit::TCentralSim sim(script);
  testkit::TTempFolder objects;

  TNomSyncEnvironment env;
  env.settings = db.Settings();
  env.settings.LorvanCentralServerIPAddress = "127.0.0.1";
  env.settings.LorvanCentralServerCommunicationPort = sim.Port();
  env.settings.ClientPharmacyID = 17;
  env.settings.ClientPharmacyPassword = "s3cret";
  env.settings.NomObjectDataDir = objects.Path();

  const long before = PeakKb();
  const auto start = std::chrono::steady_clock::now();
  SendPendingRequests(env);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = PeakKb();
  const std::string pending = db.Row("SELECT COUNT(*) FROM NOM_UPDATE_REQUEST WHERE IS_SEND = 'F'");
  const std::string sent = db.Row("SELECT COUNT(*) FROM NOM_UPDATE_REQUEST WHERE IS_SEND = 'T'");
  std::printf(
      "%d requests drained in %.1f s (%.0f per second); still pending %s, sent %s; "
      "peak RSS %ld kB before the pass, %ld kB after\n",
      count, seconds, count / seconds, pending.c_str(), sent.c_str(), before, after);
  // Row gives the count as text, hence the comparison with "0"; a single unsent row makes the
  // program return 1.
  return pending == "0" ? 0 : 1;
}
