#include "database/query.h"

#include "base/text_encoding.h"
#include "database/db_session.h"
#include "database/fb_api.h"
#include "database/sql_params.h"

namespace kevrin {

TQuery::TQuery(std::shared_ptr<detail::TDbSession> session) : session_(std::move(session)) {}

TQuery::~TQuery() {
  try {
    Close();
  } catch (const std::exception&) {
  }
  DropStatement();
}

void TQuery::DropStatement() {
  if (statement_ && (generation_ != session_->generation || !session_->db.Connected())) {
    statement_->Abandon();
  }
  statement_.reset();
}

void TQuery::SetSQL(std::string_view sql) {
  Close();
  DropStatement();
  fields_.clear();
  sql_ = std::string(sql);
  TParsedSql parsed = ParseNamedParameters(sql_);
  prepared_sql_ = Utf8ToCp1251(parsed.sql);
  markers_ = std::move(parsed.markers);
  params_.clear();
  for (const std::string& name : markers_) {
    if (FindParam(name) == nullptr) params_.emplace_back(name);
  }
}

TParam* TQuery::FindParam(std::string_view name) {
  std::string upper = AsciiUpper(name);
  for (TParam& p : params_)
    if (p.Name() == upper) return &p;
  return nullptr;
}

TParam& TQuery::ParamByName(std::string_view name) {
  TParam* p = FindParam(name);
  if (p == nullptr) throw EDatabaseError("Parameter \"" + std::string(name) + "\" not found");
  return *p;
}

const TField* TQuery::FindField(std::string_view name) const {
  std::string upper = AsciiUpper(name);
  for (const TField& f : fields_)
    if (AsciiUpper(f.Name()) == upper) return &f;
  return nullptr;
}

const TField& TQuery::FieldByName(std::string_view name) const {
  const TField* f = FindField(name);
  if (f == nullptr) throw EDatabaseError("Field \"" + std::string(name) + "\" not found");
  return *f;
}

void TQuery::Prepare() {
  session_->EnsureConnected();
  if (statement_ && statement_->Prepared() && generation_ == session_->generation) return;
  DropStatement();
  auto st = std::make_unique<fb::TStatement>(session_->db);
  st->Prepare(session_->main, prepared_sql_);
  if (st->InputCount() != static_cast<int>(markers_.size())) {
    throw EDatabaseError("Parameter count mismatch in: " + sql_);
  }
  fields_.clear();
  for (int i = 0; i < st->OutputCount(); ++i) fields_.emplace_back(st->Output(i));
  statement_ = std::move(st);
  generation_ = session_->generation;
}

void TQuery::ExecuteBound() {
  Prepare();
  auto statement_scope = session_->BeginStatement(sql_);
  for (size_t i = 0; i < markers_.size(); ++i) {
    statement_->Bind(static_cast<int>(i), ParamByName(markers_[i]).Value(), session_->main);
  }
  statement_->Execute(session_->main);
}

void TQuery::ReadRow() {
  for (int i = 0; i < static_cast<int>(fields_.size()); ++i) {
    fields_[static_cast<size_t>(i)].value_ = statement_->Value(i, session_->main);
  }
}

void TQuery::Open() {
  Close();
  Prepare();
  if (statement_->OutputCount() == 0) {
    throw EDatabaseError("The statement returns no rows: " + sql_);
  }
  ExecuteBound();
  active_ = true;
  eof_ = false;
  Next();
}

void TQuery::Next() {
  if (!active_ || eof_) return;
  if (buffered_) {
    ++row_;
    ShowBufferedRow();
    return;
  }
  if (statement_->Fetch()) {
    ReadRow();
  } else {
    eof_ = true;
    for (TField& f : fields_) f.value_ = TValue();
  }
}

void TQuery::ShowBufferedRow() {
  eof_ = row_ >= rows_.size();
  for (size_t i = 0; i < fields_.size(); ++i) {
    fields_[i].value_ = eof_ ? TValue() : rows_[row_][i];
  }
}

void TQuery::FetchAll() {
  if (!active_) throw EDatabaseError("The query is not open: " + sql_);
  if (buffered_) return;
  rows_.clear();
  auto current = [this] {
    std::vector<TValue> row;
    row.reserve(fields_.size());
    for (const TField& f : fields_) row.push_back(f.value_);
    return row;
  };
  if (!eof_) {
    rows_.push_back(current());
    while (statement_->Fetch()) {
      ReadRow();
      rows_.push_back(current());
    }
  }
  buffered_ = true;
  row_ = 0;
  ShowBufferedRow();
}

void TQuery::First() {
  if (!buffered_) throw EDatabaseError("The query reads forward only; FetchAll first: " + sql_);
  row_ = 0;
  ShowBufferedRow();
}

int TQuery::RecordCount() const {
  if (!buffered_) throw EDatabaseError("The query reads forward only; FetchAll first: " + sql_);
  return static_cast<int>(rows_.size());
}

void TQuery::ExecSQL() {
  Close();
  ExecuteBound();
  if (statement_->Type() == fb::TStatementType::kExecProcedure && statement_->Fetch()) {
    ReadRow();
  }
  statement_->CloseCursor();
  rows_affected_ = statement_->RowsAffected();
}

void TQuery::Close() {
  active_ = false;
  eof_ = true;
  buffered_ = false;
  rows_.clear();
  row_ = 0;
  if (statement_ && generation_ == session_->generation && session_->db.Connected()) {
    statement_->CloseCursor();
  }
}

}  // namespace kevrin
