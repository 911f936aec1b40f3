#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/column_info.h"
#include "database/database_error.h"
#include "database/db_value.h"

namespace kevrin {

namespace detail {
struct TDbSession;
}
namespace fb {
class TStatement;
}

// A named parameter of a query.
class TParam {
 public:
  explicit TParam(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  const TValue& Value() const { return value_; }

  void Set(TValue value) { value_ = std::move(value); }
  void SetNull() { value_ = TValue(); }
  void SetInteger(int32_t v) { value_ = TValue(v); }
  void SetInt64(int64_t v) { value_ = TValue(v); }
  void SetDouble(double v) { value_ = TValue(v); }
  void SetCurrency(TCurrency v) { value_ = TValue(v); }
  void SetString(std::string_view v) { value_ = TValue(v); }
  void SetDate(TDateTime v) { value_ = TValue::FromDate(v); }
  void SetTimestamp(TDateTime v) { value_ = TValue(v); }
  void SetBlob(std::string bytes) { value_ = TValue(TBlobData{std::move(bytes)}); }

 private:
  std::string name_;
  TValue value_;
};

// One column of a query's current row. CHAR values keep their trailing blanks.
class TField {
 public:
  explicit TField(TColumnInfo info) : info_(std::move(info)) {}
  const std::string& Name() const { return info_.name; }
  const TValue& Value() const { return value_; }
  bool IsNull() const { return value_.IsNull(); }
  int32_t AsInteger() const { return value_.AsInteger(); }
  int64_t AsInt64() const { return value_.AsInt64(); }
  double AsDouble() const { return value_.AsDouble(); }
  TCurrency AsCurrency() const { return value_.AsCurrency(); }
  std::string AsString() const { return value_.AsString(); }
  TDateTime AsDate() const { return value_.AsDate(); }
  TDateTime AsTimestamp() const { return value_.AsTimestamp(); }
  std::string AsBytes() const { return value_.AsBytes(); }

 private:
  friend class TQuery;
  TColumnInfo info_;
  TValue value_;
};

// A query on a data module's connection and main transaction, with named parameters
// (":NAME"; one name may stand several times) and forward-only reading. Created by
// TDM::CreateQuery or TDM::OpenQuery; may outlive the module (its calls then fail).
// Nothing here commits.
class TQuery {
 public:
  explicit TQuery(std::shared_ptr<detail::TDbSession> session);
  ~TQuery();
  TQuery(const TQuery&) = delete;
  TQuery& operator=(const TQuery&) = delete;

  // Closes the query and sets a new text; the parameters are the names found in it.
  void SetSQL(std::string_view sql);
  const std::string& SQL() const { return sql_; }

  int ParamCount() const { return static_cast<int>(params_.size()); }
  TParam& Param(int i) { return params_.at(static_cast<size_t>(i)); }
  // Raises EDatabaseError for an unknown name. Names are compared without regard to case.
  TParam& ParamByName(std::string_view name);
  TParam* FindParam(std::string_view name);

  // Prepares the statement (done by Open and ExecSQL when needed).
  void Prepare();
  // Executes a statement that returns rows and moves to its first row. Opening while the
  // connection is closed opens it once and starts the main transaction.
  void Open();
  // Executes a statement; the outputs of an executed procedure become the fields.
  void ExecSQL();
  void Close();
  bool Active() const { return active_; }
  bool Eof() const { return eof_; }
  void Next();
  // Reads the rest of the result, from the current row on, into memory. Afterwards
  // First() returns to that row, RecordCount() counts the rows, and later changes in the
  // database do not show. Close() drops the rows.
  void FetchAll();
  void First();
  int RecordCount() const;

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const TField& Field(int i) const { return fields_.at(static_cast<size_t>(i)); }
  // Raises EDatabaseError for an unknown name. Names are compared without regard to case.
  const TField& FieldByName(std::string_view name) const;
  const TField* FindField(std::string_view name) const;

  // Rows inserted, updated and deleted by the last ExecSQL.
  int64_t RowsAffected() const { return rows_affected_; }

 private:
  void ExecuteBound();
  void DropStatement();
  void ReadRow();
  void ShowBufferedRow();

  std::shared_ptr<detail::TDbSession> session_;
  std::string sql_;
  std::string prepared_sql_;  // with "?" markers, in the connection's character set
  std::vector<std::string> markers_;
  std::vector<TParam> params_;
  std::vector<TField> fields_;
  std::unique_ptr<fb::TStatement> statement_;
  uint64_t generation_ = 0;
  bool active_ = false;
  bool buffered_ = false;
  std::vector<std::vector<TValue>> rows_;
  size_t row_ = 0;
  bool eof_ = true;
  int64_t rows_affected_ = 0;
};

// Closes a query when it goes out of scope. A failing close is ignored there: it must not
// replace the error that may be leaving the scope.
class TQueryCloser {
 public:
  explicit TQueryCloser(TQuery& query) : query_(query) {}
  ~TQueryCloser() {
    try {
      query_.Close();
    } catch (...) {
    }
  }
  TQueryCloser(const TQueryCloser&) = delete;
  TQueryCloser& operator=(const TQueryCloser&) = delete;

 private:
  TQuery& query_;
};

}  // namespace kevrin
