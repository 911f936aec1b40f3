#pragma once

// A fresh reference pharmacy database with one data module, and small helpers to seed rows
// and read them back.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/data_module.h"
#include "support/test_database.h"

namespace kevrin::testkit {

class TCatalogueDatabase {
 public:
  TCatalogueDatabase() : dm_(std::make_unique<TDM>(db_.Settings())) {
    if (!dm_->Connected()) throw std::runtime_error("test database did not connect");
  }

  TDM& DM() { return *dm_; }

  // Runs statements and commits them.
  void Exec(const std::vector<std::string>& statements) {
    for (const std::string& sql : statements) dm_->ExecSQL(sql);
    dm_->CommitRetaining();
  }

  // The first row of `sql`, its values joined by "|", NULL as "<null>"; "<no row>" when the
  // query returns none.
  std::string Row(const std::string& sql) {
    std::unique_ptr<TQuery> q = dm_->OpenQuery(sql);
    if (q->Eof()) return "<no row>";
    std::string row;
    for (int i = 0; i < q->FieldCount(); ++i) {
      if (i > 0) row += "|";
      row += q->Field(i).IsNull() ? "<null>" : q->Field(i).AsString();
    }
    return row;
  }

  int Count(const std::string& table) { return std::stoi(Row("SELECT COUNT(*) FROM " + table)); }

 private:
  TTestDatabase db_;
  std::unique_ptr<TDM> dm_;
};

}  // namespace kevrin::testkit
