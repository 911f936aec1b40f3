// The catalogue objects: their stored form and one database write.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "database/data_module.h"
#include "nomenclature/nomenklature_object.h"
#include "nomenclature/producer.h"
#include "nomenclature/supplier.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

void FillSupplier(TSupplier& s) {
  s.SetID(1234);
  s.SetSticker("FNX");
  s.SetName("Фьоникс Фарма ЕООД");
  s.SetDiscountMethod(3);
  s.SetAddress("гр. София, бул. Европа 20");
  s.SetTel("02 123 4567");
  s.SetTaxNo("1234567890");
  s.SetBulstat("BG831234567");
  s.SetBankName("Първа банка");
  s.SetBankAccount("1234567890");
  s.SetBranchNo("12");
  s.SetBankAddress("гр. София");
  s.SetBankCode("FINVBGSF");
  s.SetIsTaxRegistered(true);
  s.SetPharmacyCode(17);
  s.SetIbanBankCode("FINVBGSF");
  s.SetIbanBankAccount("BG80FINV91501234567890");
  s.SetIbanVatAccount("BG80FINV91501234567891");
  s.SetVatID("BG831234567");
  s.SetEmail("office@example.bg");
  s.SetIsNZOKSupplier(false);
}

// The stored form: value stream of every field, then one zlib stream at level 9.
void BM_SupplierSaveToStream(benchmark::State& state) {
  TSupplier supplier(nullptr);
  FillSupplier(supplier);
  TMemoryStream stream;
  for (auto _ : state) {
    stream.Clear();
    SaveToStream(supplier, stream);
    benchmark::DoNotOptimize(stream.MutableData());
  }
  state.counters["stored_bytes"] = static_cast<double>(stream.Size());
}
BENCHMARK(BM_SupplierSaveToStream);

void BM_SupplierLoadFromStream(benchmark::State& state) {
  TSupplier source(nullptr);
  FillSupplier(source);
  TMemoryStream stream;
  SaveToStream(source, stream);
  TSupplier loaded(nullptr);
  for (auto _ : state) {
    stream.SetPosition(0);
    LoadFromStream(loaded, stream);
    benchmark::DoNotOptimize(loaded.ID());
  }
  if (loaded.Name() != source.Name() || loaded.IbanVatAccount() != source.IbanVatAccount()) {
    state.SkipWithError("loaded supplier differs");
  }
}
BENCHMARK(BM_SupplierLoadFromStream);

// One TProducer insert (key drawn from PRODUCER_ID, INSERT, COMMIT RETAINING) on a fresh
// pharmacy database through the embedded engine. The table grows by one row per iteration.
void BM_ProducerSaveInsert(benchmark::State& state) {
  testkit::TTestDatabase db;  // the template database is built outside the timed loop
  TDM dm(db.Settings());
  if (!dm.Connected()) {
    state.SkipWithError("the test database did not connect");
    return;
  }
  TProducer producer(&dm);
  for (auto _ : state) {
    producer.Clear();
    producer.SetCheckReason(ncrInsert);
    producer.SetisActive(true);
    producer.SetProdName("Софарма АД");
    producer.SetAddress("гр. София, ул. Илиенско шосе 16");
    producer.SetTel("02 8134 200");
    producer.SetEmail("mail@example.bg");
    producer.SetTaxNo("1234567890");
    producer.SetBulstat("BG831902088");
    if (!producer.Save()) {
      state.SkipWithError(("Save failed: " + producer.LastError()).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ProducerSaveInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kevrin
