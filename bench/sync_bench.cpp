// The nomenclature sync's drain of the request queue against central-sim on the loopback
// address, and the floor under it: the same number of bare exchanges with the simulator
// plus the same number of committed one-row updates of the queue.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nomenclature/article_group.h"
#include "nomenclature/measure_name.h"
#include "nomenclature/nom_object_registry.h"
#include "nomenclature/producer.h"
#include "nomenclature/supplier.h"
#include "protocol/exchange.h"
#include "sync/request_sender.h"
#include "sync/sync_fixture.h"

namespace kevrin {
namespace {

constexpr int kRequests = 1000;

using TClock = std::chrono::steady_clock;

double Seconds(TClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Request i in its realistic stored form, kinds and changes mixed: producers, suppliers,
// article groups and measure names with their fields filled.
testkit::TQueuedRequest Request(int i) {
  testkit::TQueuedRequest r;
  r.id = i + 1;
  r.update_action = 1 + i % 3;
  char created[32];
  std::snprintf(created, sizeof created, "2026-12-15 %02d:%02d:%02d", 8 + i / 3600, (i / 60) % 60,
                i % 60);
  r.created = created;
  r.description = "Заявка " + std::to_string(i) + ": промяна от аптека 17";
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0: {
      TProducer p(nullptr);
      p.SetID(100 + i);
      p.SetisActive(true);
      p.SetProdName("Производител " + n + " АД");
      p.SetAddress("гр. Пловдив, ул. Христо Ботев " + n);
      p.SetTel("032 60 " + n);
      p.SetEmail("office" + n + "@example.bg");
      p.SetTaxNo("11" + n);
      p.SetBulstat("BG8" + n);
      p.SetBankName("Банка ДСК");
      p.SetIbanBankAccount("BG80STSA9300" + n);
      r.nomenclature_id = 4;
      r.data = testkit::StoredForm(p);
      break;
    }
    case 1: {
      TSupplier s(nullptr);
      s.SetID(100 + i);
      s.SetSticker("S" + n);
      s.SetName("Доставчик " + n + " ЕООД");
      s.SetAddress("гр. София, бул. Европа " + n);
      s.SetTel("02 123 " + n);
      s.SetTaxNo("12" + n);
      s.SetBulstat("BG83" + n);
      s.SetBankName("Първа банка");
      s.SetIbanBankAccount("BG80FINV9150" + n);
      s.SetEmail("sales" + n + "@example.bg");
      s.SetIsTaxRegistered(true);
      r.nomenclature_id = 3;
      r.data = testkit::StoredForm(s);
      break;
    }
    case 2: {
      TArticleGroup g(nullptr);
      g.SetID(100 + i);
      g.SetNAME("Група " + n);
      g.SetTICKET_GROUP(2);
      r.nomenclature_id = 2;
      r.data = testkit::StoredForm(g);
      break;
    }
    default: {
      TMeasureName m(nullptr);
      m.SetID(100 + i);
      m.SetANAME("Опаковка " + n);
      m.SetSHORT_NAME("оп" + n);
      r.nomenclature_id = 5;
      r.data = testkit::StoredForm(m);
      break;
    }
  }
  return r;
}

std::vector<testkit::TQueuedRequest> Requests() {
  std::vector<testkit::TQueuedRequest> requests;
  for (int i = 0; i < kRequests; ++i) requests.push_back(Request(i));
  return requests;
}

// A script taking every request under its own number, then no more actions.
std::string DrainScript() {
  std::string script;
  for (int i = 0; i < kRequests; ++i) {
    script += "reply TPharmServerNomActualizationResult\nset ActionRequestID " +
              std::to_string(5000 + i) + "\n";
  }
  return script + "reply TPharmServerNomActualizationResult\nset CentralSyncAction csaNoData\n";
}

// The service's own way: its data modules keep the process's record of held resource
// locks (`held_locks`), so each take and release of lock 16 also rewrites that file.
TNomSyncEnvironment Environment(const testkit::TSyncDatabase& db, int port,
                                const std::string& object_dir, THeldLocksRecord& held_locks) {
  TNomSyncEnvironment env;
  env.settings = db.Settings();
  env.settings.LorvanCentralServerIPAddress = "127.0.0.1";
  env.settings.LorvanCentralServerCommunicationPort = port;
  env.settings.NomObjectDataDir = object_dir;
  env.open_data_module = [&held_locks](const TSettingsValues& settings) {
    TDMHooks hooks;
    hooks.held_locks = &held_locks;
    return std::make_unique<TDM>(settings, hooks);
  };
  return env;
}

// One pass over 1000 pending requests: read, decode, re-encode, exchange, mark under
// resource lock 16, object data file.
void BM_SyncDrain1000(benchmark::State& state) {
  RegisterProtocolClasses();
  const std::vector<testkit::TQueuedRequest> requests = Requests();
  const std::string script = DrainScript();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<testkit::TSyncDatabase>();
    db->Queue(requests);
    auto sim = std::make_unique<testkit::TCentralSim>(script);
    testkit::TTempFolder objects;
    testkit::TTempFolder home;
    THeldLocksRecord held_locks(home.Path() + "kevrin-service.dblocks");
    const TNomSyncEnvironment env = Environment(*db, sim->Port(), objects.Path(), held_locks);
    state.ResumeTiming();

    SendPendingRequests(env);

    state.PauseTiming();
    const std::string pending =
        db->Row("SELECT COUNT(*) FROM NOM_UPDATE_REQUEST WHERE IS_SEND = 'F'");
    if (pending != "0") state.SkipWithError(("requests left pending: " + pending).c_str());
    sim.reset();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(kRequests) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncDrain1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: 1000 bare exchanges (connect, send a request of the same size, read the
// reply), then 1000 committed one-row updates of the queue on the same kind of database.
void BM_SyncFloor1000(benchmark::State& state) {
  RegisterProtocolClasses();
  const std::vector<testkit::TQueuedRequest> requests = Requests();
  double exchange_seconds = 0;
  double update_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<testkit::TSyncDatabase>();
    db->Queue(requests);
    auto sim = std::make_unique<testkit::TCentralSim>(
        "loop\nreply TPharmServerNomActualizationResult\nset ActionRequestID 5000\n");
    TSettingsValues settings = db->Settings();
    settings.LorvanCentralServerIPAddress = "127.0.0.1";
    TOrderCustomer customer;
    FillCustomerFromSettings(customer, settings);
    std::vector<std::unique_ptr<TPharmServerNomActualizationCommand1>> commands;
    for (const testkit::TQueuedRequest& r : requests) {
      auto command = std::make_unique<TPharmServerNomActualizationCommand1>();
      command->AssignCustomer(customer);
      command->Data.Write(r.data);
      command->PacketSize = static_cast<int64_t>(r.data.size());
      command->Remark = r.description;
      commands.push_back(std::move(command));
    }
    std::unique_ptr<TDM> dm = db->Open();
    std::unique_ptr<TQuery> update = dm->CreateQuery(
        "UPDATE NOM_UPDATE_REQUEST SET ACTION_REQUEST_ID = :ACTION_REQUEST_ID, "
        "IS_SEND = :IS_SEND WHERE ID = :ID;");
    state.ResumeTiming();

    const TClock::time_point start = TClock::now();
    for (const auto& command : commands) {
      std::unique_ptr<TTcpClient> connection = ConnectToCentralServer(settings, sim->Port());
      benchmark::DoNotOptimize(
          SendCommand<TPharmServerNomActualizationResult>(*connection, *command));
      CloseConnection(connection);
    }
    const TClock::time_point exchanged = TClock::now();
    for (int i = 0; i < kRequests; ++i) {
      update->ParamByName("ACTION_REQUEST_ID").SetInt64(5000 + i);
      update->ParamByName("IS_SEND").SetString("T");
      update->ParamByName("ID").SetInteger(i + 1);
      update->ExecSQL();
      dm->CommitRetaining();
    }
    exchange_seconds += Seconds(exchanged - start);
    update_seconds += Seconds(TClock::now() - exchanged);

    state.PauseTiming();
    update.reset();
    dm.reset();
    sim.reset();
    db.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(kRequests) * n, benchmark::Counter::kIsRate);
  state.counters["exchanges_ms"] = exchange_seconds / n * 1000;
  state.counters["updates_ms"] = update_seconds / n * 1000;
}
BENCHMARK(BM_SyncFloor1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The database part the queue's rules put on each taken request, without the network:
// resource lock 16 (its procedure and commit), the update committed together with the
// release of the lock; with record:1 the process's record of held locks is written after
// the take and before the release, as the service does.
void BM_SyncMarkUnderLock1000(benchmark::State& state) {
  const std::vector<testkit::TQueuedRequest> requests = Requests();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<testkit::TSyncDatabase>();
    db->Queue(requests);
    testkit::TTempFolder home;
    THeldLocksRecord held_locks(home.Path() + "kevrin-service.dblocks");
    TDMHooks hooks;
    if (state.range(0) != 0) hooks.held_locks = &held_locks;
    std::unique_ptr<TDM> dm = db->Open(hooks);
    std::unique_ptr<TQuery> update = dm->CreateQuery(
        "UPDATE NOM_UPDATE_REQUEST SET ACTION_REQUEST_ID = :ACTION_REQUEST_ID, "
        "IS_SEND = :IS_SEND WHERE ID = :ID;");
    state.ResumeTiming();

    for (int i = 0; i < kRequests; ++i) {
      if (!dm->LockResource(16)) state.SkipWithError("resource lock 16 not obtained");
      update->ParamByName("ACTION_REQUEST_ID").SetInt64(5000 + i);
      update->ParamByName("IS_SEND").SetString("T");
      update->ParamByName("ID").SetInteger(i + 1);
      update->ExecSQL();
      dm->CommitAndUnlockResource(16);
    }

    state.PauseTiming();
    update.reset();
    dm.reset();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(kRequests) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncMarkUnderLock1000)
    ->ArgName("record")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The object data file each taken request leaves: 1000 objects of the drain written with
// SaveToFile into a folder of their own (a new file each, flushed, renamed into place).
void BM_SyncObjectDataFiles1000(benchmark::State& state) {
  RegisterProtocolClasses();
  const std::vector<testkit::TQueuedRequest> requests = Requests();
  std::vector<std::unique_ptr<TNomenklatureObject>> objects;
  for (const testkit::TQueuedRequest& r : requests) {
    objects.push_back(NomObjectClassOf(r.nomenclature_id - 1, nullptr));
    TMemoryStream data(r.data);
    LoadFromStream(*objects.back(), data);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<testkit::TTempFolder>();
    state.ResumeTiming();
    for (int i = 0; i < kRequests; ++i) {
      SaveToFile(*objects[static_cast<size_t>(i)],
                 folder->Path() + std::to_string(5000 + i) + ".PUD");
    }
    state.PauseTiming();
    folder.reset();
    state.ResumeTiming();
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(kRequests) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncObjectDataFiles1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kevrin
