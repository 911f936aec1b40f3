// The article: its stored form and one whole update save under the article lock.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "database/data_module.h"
#include "nomenclature/article.h"
#include "support/test_database.h"

namespace kevrin {
namespace {

void FillArticle(TArticle& a, int32_t id) {
  a.SetID(id);
  a.SetGROUP_ID(1);
  a.SetPRODUCER_ID(1);
  a.SetANAME("Aspirin 500");
  a.SetCYR_NAME("Аспирин 500");
  a.SetGENERICA("Acidum acetylsalicylicum");
  a.SetATC_CODE("N02BA01");
  a.SetBASE_PRICE(5);
  a.SetHasNzokData(true);
  a.SetNZOK_CODE("A0101");
  a.SetREINBURSEMENT(2.5);
  a.SetMIN_AGE(18);
  a.MeasureList().Append({id * 10 + 1, id, 10, 1, "F", "оп."});
  a.MeasureList().Append({id * 10 + 2, id, 11, 2, "F", "бл."});
  a.MeasureList().Append({id * 10 + 3, id, 12, 20, "T", "табл."});
  a.SetMeasuresModified(true);
  a.Substitudes().Add({0, 7, "Аналгин", false});
}

void BM_ArticleSaveToStream(benchmark::State& state) {
  TArticle article(nullptr);
  FillArticle(article, 5);
  TMemoryStream stream;
  for (auto _ : state) {
    stream.Clear();
    SaveToStream(article, stream);
    benchmark::DoNotOptimize(stream.MutableData());
  }
  state.counters["stored_bytes"] = static_cast<double>(stream.Size());
}
BENCHMARK(BM_ArticleSaveToStream);

void BM_ArticleLoadFromStream(benchmark::State& state) {
  TArticle source(nullptr);
  FillArticle(source, 5);
  TMemoryStream stream;
  SaveToStream(source, stream);
  TArticle loaded(nullptr);
  for (auto _ : state) {
    stream.SetPosition(0);
    LoadFromStream(loaded, stream);
    benchmark::DoNotOptimize(loaded.ID());
  }
  if (loaded.NZOK_CODE() != source.NZOK_CODE()) state.SkipWithError("loaded article differs");
}
BENCHMARK(BM_ArticleLoadFromStream);

// One update of a stored article with health-insurance data and three measures on a fresh
// pharmacy database through the embedded engine: barcode, producer and shelf checks, lock 4,
// history check, ARTICLE and ARTICLE_NZOK updates, three measure updates, the delivery count,
// the default-measure checks, the release (which commits). The ATC code alternates, so every
// other save also writes a history row.
void BM_ArticleSaveUpdate(benchmark::State& state) {
  testkit::TTestDatabase db;
  TDM dm(db.Settings());
  if (!dm.Connected()) {
    state.SkipWithError("the test database did not connect");
    return;
  }
  dm.ExecSQL("INSERT INTO PRODUCER (ID, NAME) VALUES (1, 'Актавис')");
  dm.CommitRetaining();
  {
    TArticle seed(&dm);
    FillArticle(seed, 5);
    if (!seed.Save()) {
      state.SkipWithError(("seed failed: " + seed.LastError()).c_str());
      return;
    }
  }
  int round = 0;
  for (auto _ : state) {
    TArticle article(&dm);
    FillArticle(article, 5);
    article.SetCheckReason(ncrUpdate);
    article.SetATC_CODE(++round % 2 == 0 ? "N02BA01" : "N02BA11");
    if (!article.Save()) {
      state.SkipWithError(("Save failed: " + article.LastError()).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ArticleSaveUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kevrin
