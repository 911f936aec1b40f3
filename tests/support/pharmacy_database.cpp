#include "support/pharmacy_database.h"

#include "database/data_module.h"
#include "support/test_database.h"

namespace kevrin::testkit {
namespace {

// A data module on the database; throws when it cannot connect.
std::unique_ptr<TDM> Open(const TTestDatabase& db) {
  TDMHooks hooks;
  hooks.report_connect_error = [](const EDatabaseError&) {};
  auto dm = std::make_unique<TDM>(db.Settings(), hooks);
  if (!dm->Connected()) throw std::runtime_error(dm->ConnectionError().value_or("no connection"));
  return dm;
}

}  // namespace

TPharmacyDatabase::TPharmacyDatabase() : db_(std::make_unique<TTestDatabase>()) {}

TPharmacyDatabase::~TPharmacyDatabase() = default;

std::string TPharmacyDatabase::Folder() const {
  return db_->Folder();
}

std::string TPharmacyDatabase::IniLines() const {
  return "DataBaseHost=\r\nDataBaseFolder=" + Folder() +
         "\r\nConnectToDBMaxTryCount=0\r\nConnectToDBAttemptIntervalInSec=0\r\n";
}

void TPharmacyDatabase::Exec(const std::string& sql) {
  auto dm = Open(*db_);
  dm->ExecSQL(sql);
  dm->Commit();
}

std::vector<std::string> TPharmacyDatabase::Column(const std::string& sql) {
  auto dm = Open(*db_);
  std::vector<std::string> values;
  auto query = dm->OpenQuery(sql);
  for (; !query->Eof(); query->Next()) values.push_back(query->Field(0).AsString());
  return values;
}

long long TPharmacyDatabase::Count(const std::string& sql) {
  auto dm = Open(*db_);
  auto query = dm->OpenQuery(sql);
  return query->Eof() ? -1 : query->Field(0).AsInt64();
}

}  // namespace kevrin::testkit
