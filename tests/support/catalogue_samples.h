#pragma once
// One filled-in object of each plain catalogue kind (group, measure, producer, supplier, data
// pack), for the tests that damage stored forms and value streams.

#include <memory>
#include <vector>

#include "nomenclature/article_group.h"
#include "nomenclature/measure_name.h"
#include "nomenclature/producer.h"
#include "nomenclature/sql_data_pack.h"
#include "nomenclature/supplier.h"
#include "protocol/variant.h"

namespace kevrin::testkit {

inline std::vector<std::unique_ptr<TNomenklatureObject>> SampleCatalogueObjects() {
  std::vector<std::unique_ptr<TNomenklatureObject>> samples;
  auto g = std::make_unique<TArticleGroup>(nullptr);
  g->SetNAME("Група");
  g->SetMAX_OVERRATE(TCurrency{5});
  samples.push_back(std::move(g));
  auto m = std::make_unique<TMeasureName>(nullptr);
  m->SetANAME("кутия");
  samples.push_back(std::move(m));
  auto p = std::make_unique<TProducer>(nullptr);
  p->SetProdName("Производител");
  samples.push_back(std::move(p));
  auto s = std::make_unique<TSupplier>(nullptr);
  s->SetName("Доставчик");
  samples.push_back(std::move(s));
  auto d = std::make_unique<TSQLDataPack>(nullptr);
  d->SQLFB().SetText("SELECT 1 FROM DUMMY;\r\nSELECT 2 FROM DUMMY;");
  d->SQLFB().Add("<lvx_command>PAY:I:15:0:2:03.04.2021:12.50</lvx_command>");
  d->SQLMy().Add("x");
  samples.push_back(std::move(d));
  return samples;
}

}  // namespace kevrin::testkit
