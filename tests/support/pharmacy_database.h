#pragma once

// A fresh reference pharmacy database for the tests that run the service binary. The
// binary opens it with the embedded engine, which lets one process hold the file at a
// time: the test reads or changes it only while no service process runs.

#include <memory>
#include <string>
#include <vector>

namespace kevrin::testkit {

class TTestDatabase;

class TPharmacyDatabase {
 public:
  TPharmacyDatabase();
  ~TPharmacyDatabase();
  TPharmacyDatabase(const TPharmacyDatabase&) = delete;
  TPharmacyDatabase& operator=(const TPharmacyDatabase&) = delete;

  // The folder of LorvanXP2.gdb, ending with "/".
  std::string Folder() const;
  // The INI lines (CR LF) that point the service at this database with the embedded
  // engine and one connection attempt.
  std::string IniLines() const;

  // Executes one statement and commits.
  void Exec(const std::string& sql);
  // The first column of every row, as text ("" for null).
  std::vector<std::string> Column(const std::string& sql);
  // The single value of a COUNT(*) query.
  long long Count(const std::string& sql);

 private:
  std::unique_ptr<TTestDatabase> db_;
};

}  // namespace kevrin::testkit
