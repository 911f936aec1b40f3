#include "database/fb_api.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/text_encoding.h"
#include "database/transient_error.h"

namespace kevrin::fb {

static_assert(db_error::kIoError == isc_io_error && db_error::kDeadlock == isc_deadlock &&
              db_error::kNoLockManager == isc_no_lock_mgr && db_error::kLogin == isc_login &&
              db_error::kLockTimeout == isc_lock_timeout &&
              db_error::kNetworkError == isc_network_error &&
              db_error::kNetConnectError == isc_net_connect_err &&
              db_error::kNetListenError == isc_net_connect_listen_err);
static_assert(db_error::kBadDbHandle == isc_bad_db_handle &&
              db_error::kLockConflict == isc_lock_conflict &&
              db_error::kUpdateConflict == isc_update_conflict &&
              db_error::kShutdown == isc_shutdown && db_error::kConnectionLost == isc_conn_lost &&
              db_error::kNetReadError == isc_net_read_err &&
              db_error::kNetWriteError == isc_net_write_err &&
              db_error::kLostDbConnection == isc_lost_db_connection &&
              db_error::kCancelled == isc_cancelled &&
              db_error::kAttachmentShutdown == isc_att_shutdown);
namespace {

constexpr short kCharsetNone = 0;
constexpr short kCharsetOctets = 1;
// Blobs longer than this are refused rather than read into memory.
constexpr size_t kMaxBlobBytes = size_t{512} << 20;
// The largest buffer for a plan (the buffer length of an info call is a 16-bit number).
constexpr size_t kMaxPlanBytes = 32767;
constexpr unsigned short kSegmentBytes = 32 * 1024;

struct TStatus {
  ISC_STATUS_ARRAY v{};
  ISC_STATUS* operator&() { return v; }
  bool Failed() const { return v[0] == 1 && v[1] != 0; }
  void Raise() const { Check(v); }
};

void AppendDpbString(std::string& dpb, char tag, std::string_view value) {
  if (value.size() > 255) throw EDatabaseError("Connection parameter too long");
  dpb.push_back(tag);
  dpb.push_back(static_cast<char>(value.size()));
  dpb.append(value);
}

void AppendDpbInt(std::string& dpb, char tag, uint32_t value) {
  dpb.push_back(tag);
  dpb.push_back(4);
  for (int i = 0; i < 4; ++i) dpb.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string BuildDpb(const TConnectParams& p) {
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  // The file name, user name and password are UTF-8 on this system (the client reads all
  // of them in UTF-8 with this tag, whatever the locale or lc_ctype); the server keeps
  // passwords as the characters they are, so one with non-ASCII letters logs in alike.
  dpb.push_back(static_cast<char>(isc_dpb_utf8_filename));
  dpb.push_back(0);
  if (!p.user.empty()) AppendDpbString(dpb, isc_dpb_user_name, p.user);
  if (!p.password.empty()) AppendDpbString(dpb, isc_dpb_password, p.password);
  if (!p.charset.empty()) AppendDpbString(dpb, isc_dpb_lc_ctype, p.charset);
  AppendDpbInt(dpb, isc_dpb_sql_dialect, 3);
  if (p.connect_timeout_seconds > 0) {
    AppendDpbInt(dpb, isc_dpb_connect_timeout, p.connect_timeout_seconds);
  }
  // A plain path means the engine in this process; without this the client would fall
  // back to the local server when the engine cannot open the file.
  if (!p.database.empty() && p.database.front() == '/') {
    AppendDpbString(dpb, isc_dpb_config, "Providers=Engine12");
  }
  return dpb;
}

size_t StorageSize(short type, short length) {
  switch (type) {
    case SQL_VARYING:
      return static_cast<size_t>(length) + 2;
    case SQL_TEXT:
      return static_cast<size_t>(length);
    case SQL_SHORT:
      return 2;
    case SQL_LONG:
    case SQL_FLOAT:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
      return 4;
    case SQL_BOOLEAN:
      return 1;
    default:
      return std::max<size_t>(8, static_cast<size_t>(length));
  }
}

template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
std::string Store(T v) {
  std::string s(sizeof v, '\0');
  std::memcpy(s.data(), &v, sizeof v);
  return s;
}

bool IsText(short type) {
  return type == SQL_TEXT || type == SQL_VARYING;
}

// A text column's bytes in UTF-8: OCTETS stays as it is, everything else arrives in 1251.
std::string TextToUtf8(std::string_view bytes, short sub_type) {
  if ((sub_type & 0xFF) == kCharsetOctets) return std::string(bytes);
  return Cp1251ToUtf8(bytes);
}

int64_t Pow10(int n) {
  int64_t r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

TValue ScaledToValue(int64_t raw, short scale, bool wide) {
  if (scale == 0) return wide ? TValue(raw) : TValue(static_cast<int32_t>(raw));
  if (scale >= -4) {
    int64_t factor = Pow10(4 + scale);
    if (raw > std::numeric_limits<int64_t>::max() / factor ||
        raw < std::numeric_limits<int64_t>::min() / factor) {
      return TValue(static_cast<double>(raw) / static_cast<double>(Pow10(-scale)));
    }
    return TValue(TCurrency{raw * factor});
  }
  return TValue(static_cast<double>(raw) / static_cast<double>(Pow10(-scale)));
}

ISC_TIMESTAMP ToIscTimestamp(TDateTime t) {
  const TFbTimestamp stored = t.ToFb();
  ISC_TIMESTAMP ts;
  ts.timestamp_date = stored.date;
  ts.timestamp_time = stored.time;
  return ts;
}

// Opened blob handle, closed on destruction.
class TBlobHandle {
 public:
  TBlobHandle() = default;
  ~TBlobHandle() {
    if (handle_ != 0) {
      TStatus st;
      isc_cancel_blob(&st, &handle_);
      if (handle_ != 0) isc_close_blob(&st, &handle_);
    }
  }
  TBlobHandle(const TBlobHandle&) = delete;
  TBlobHandle& operator=(const TBlobHandle&) = delete;
  isc_blob_handle* operator&() { return &handle_; }
  void Close() {
    TStatus st;
    isc_close_blob(&st, &handle_);
    st.Raise();
    handle_ = 0;
  }

 private:
  isc_blob_handle handle_ = 0;
};

ISC_QUAD WriteBlob(TAttachment& db, TTransaction& tr, std::string_view bytes) {
  ISC_QUAD id{};
  TBlobHandle blob;
  TStatus st;
  isc_create_blob2(&st, db.Handle(), tr.Handle(), &blob, &id, 0, nullptr);
  st.Raise();
  size_t pos = 0;
  while (pos < bytes.size()) {
    unsigned short n =
        static_cast<unsigned short>(std::min<size_t>(kSegmentBytes, bytes.size() - pos));
    isc_put_segment(&st, &blob, n, bytes.data() + pos);
    st.Raise();
    pos += n;
  }
  blob.Close();
  return id;
}

std::string ReadBlob(TAttachment& db, TTransaction& tr, ISC_QUAD id) {
  TBlobHandle blob;
  TStatus st;
  isc_open_blob2(&st, db.Handle(), tr.Handle(), &blob, &id, 0, nullptr);
  st.Raise();
  std::string out;
  std::vector<char> segment(kSegmentBytes);
  for (;;) {
    unsigned short got = 0;
    ISC_STATUS rc = isc_get_segment(&st, &blob, &got, kSegmentBytes, segment.data());
    if (rc == isc_segstr_eof) break;
    if (rc != 0 && rc != isc_segment) st.Raise();
    if (out.size() + got > kMaxBlobBytes) throw EDatabaseError("Blob too large to read");
    out.append(segment.data(), got);
  }
  blob.Close();
  return out;
}

TStatementType ReadStatementType(isc_stmt_handle* handle) {
  const char items[] = {isc_info_sql_stmt_type};
  char buf[16] = {};
  TStatus st;
  isc_dsql_sql_info(&st, handle, sizeof items, items, sizeof buf, buf);
  st.Raise();
  if (buf[0] != isc_info_sql_stmt_type) return TStatementType::kOther;
  short len = static_cast<short>(isc_vax_integer(buf + 1, 2));
  long t = isc_vax_integer(buf + 3, len);
  switch (t) {
    case isc_info_sql_stmt_select:
    case isc_info_sql_stmt_select_for_upd:
      return TStatementType::kSelect;
    case isc_info_sql_stmt_insert:
      return TStatementType::kInsert;
    case isc_info_sql_stmt_update:
      return TStatementType::kUpdate;
    case isc_info_sql_stmt_delete:
      return TStatementType::kDelete;
    case isc_info_sql_stmt_ddl:
      return TStatementType::kDdl;
    case isc_info_sql_stmt_exec_procedure:
      return TStatementType::kExecProcedure;
    default:
      return TStatementType::kOther;
  }
}

}  // namespace

void Check(const ISC_STATUS* status) {
  if (!(status[0] == 1 && status[1] != 0)) return;
  std::string message;
  const ISC_STATUS* p = status;
  char buf[1024];
  while (fb_interpret(buf, sizeof buf, &p) > 0) {
    if (!message.empty()) message += "\n";
    message += buf;
  }
  if (message.empty()) message = "Unknown database error";
  throw EDatabaseError(Cp1251ToUtf8(message), isc_sqlcode(status), status[1]);
}

// ---- Attachment

TAttachment::~TAttachment() {
  if (handle_ != 0) {
    TStatus st;
    isc_detach_database(&st, &handle_);
    handle_ = 0;
  }
}

void TAttachment::Attach(const TConnectParams& params) {
  if (handle_ != 0) Detach();
  lock_timeout_seconds_ = params.lock_timeout_seconds;
  std::string dpb = BuildDpb(params);
  const std::string& name = params.database;
  TStatus st;
  isc_db_handle attached = 0;
  isc_attach_database(&st, 0, name.c_str(), &attached, static_cast<short>(dpb.size()), dpb.data());
  if (st.Failed()) st.Raise();
  std::lock_guard lock(handle_mutex_);
  handle_ = attached;
}

void TAttachment::Create(const TConnectParams& params, std::string_view default_charset,
                         int page_size) {
  if (handle_ != 0) Detach();
  lock_timeout_seconds_ = params.lock_timeout_seconds;
  std::string dpb = BuildDpb(params);
  AppendDpbInt(dpb, isc_dpb_page_size, static_cast<uint32_t>(page_size));
  AppendDpbString(dpb, isc_dpb_set_db_charset, default_charset);
  const std::string& name = params.database;
  TStatus st;
  isc_create_database(&st, 0, name.c_str(), &handle_, static_cast<short>(dpb.size()), dpb.data(),
                      0);
  if (st.Failed()) {
    handle_ = 0;
    st.Raise();
  }
}

bool TAttachment::Cancel() {
  std::lock_guard lock(handle_mutex_);
  if (handle_ == 0) return false;
  TStatus st;
  fb_cancel_operation(&st, &handle_, fb_cancel_raise);
  return !st.Failed();
}

void TAttachment::ClearCancel() {
  if (handle_ == 0) return;
  TStatus st;
  // Disabling drops a pending cancel; enabling lets the next one through again.
  fb_cancel_operation(&st, &handle_, fb_cancel_disable);
  fb_cancel_operation(&st, &handle_, fb_cancel_enable);
}

void TAttachment::Detach() {
  std::lock_guard lock(handle_mutex_);
  if (handle_ == 0) return;
  TStatus st;
  isc_detach_database(&st, &handle_);
  if (st.Failed()) {
    // The attachment is unusable either way; forget it so nothing touches it again.
    handle_ = 0;
    st.Raise();
  }
  handle_ = 0;
}

// ---- Transaction

TTransaction::~TTransaction() {
  if (handle_ != 0) {
    TStatus st;
    isc_rollback_transaction(&st, &handle_);
    handle_ = 0;
  }
}

void TTransaction::Start(TAttachment& db, TTransactionKind kind) {
  if (handle_ != 0) throw EDatabaseError("Transaction is already active");
  const bool read_only = kind == TTransactionKind::kReadCommittedReadOnly ||
                         kind == TTransactionKind::kSnapshotReadOnly;
  const bool snapshot =
      kind == TTransactionKind::kSnapshotWait || kind == TTransactionKind::kSnapshotReadOnly;
  std::string tpb;
  tpb.push_back(isc_tpb_version3);
  tpb.push_back(read_only ? isc_tpb_read : isc_tpb_write);
  if (snapshot) {
    tpb.push_back(isc_tpb_concurrency);
  } else {
    tpb.push_back(isc_tpb_read_committed);
    tpb.push_back(isc_tpb_rec_version);
  }
  tpb.push_back(read_only ? isc_tpb_nowait : isc_tpb_wait);
  if (!read_only && db.LockTimeoutSeconds() > 0) {
    // The wait for a lock ends with isc_lock_timeout after this many seconds.
    const uint32_t seconds = db.LockTimeoutSeconds();
    tpb.push_back(isc_tpb_lock_timeout);
    tpb.push_back(static_cast<char>(sizeof seconds));
    for (unsigned i = 0; i < sizeof seconds; ++i)
      tpb.push_back(static_cast<char>((seconds >> (8 * i)) & 0xFF));
  }
  TStatus st;
  isc_start_transaction(&st, &handle_, 1, db.Handle(), static_cast<unsigned short>(tpb.size()),
                        tpb.data());
  if (st.Failed()) {
    handle_ = 0;
    st.Raise();
  }
  kind_ = kind;
}

void TTransaction::Commit() {
  TStatus st;
  isc_commit_transaction(&st, &handle_);
  st.Raise();
  handle_ = 0;
}

void TTransaction::Rollback() {
  TStatus st;
  isc_rollback_transaction(&st, &handle_);
  st.Raise();
  handle_ = 0;
}

void TTransaction::CommitRetaining() {
  TStatus st;
  isc_commit_retaining(&st, &handle_);
  st.Raise();
}

void TTransaction::RollbackRetaining() {
  TStatus st;
  isc_rollback_retaining(&st, &handle_);
  st.Raise();
}

// ---- TSqlDescriptor

TSqlDescriptor::TSqlDescriptor() {
  Resize(1);
}

TSqlDescriptor::~TSqlDescriptor() {
  std::free(da_);
}

void TSqlDescriptor::Resize(int count) {
  if (count < 1) count = 1;
  std::free(da_);
  da_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(count)));
  if (da_ == nullptr) throw std::bad_alloc();
  da_->version = SQLDA_VERSION1;
  da_->sqln = static_cast<ISC_SHORT>(count);
  buffers_.assign(static_cast<size_t>(count), std::string());
  indicators_.assign(static_cast<size_t>(count), 0);
}

void TSqlDescriptor::AllocateBuffers() {
  for (int i = 0; i < da_->sqld; ++i) {
    XSQLVAR& v = da_->sqlvar[i];
    buffers_[i].assign(StorageSize(static_cast<short>(v.sqltype & ~1), v.sqllen), '\0');
    v.sqldata = buffers_[i].data();
    indicators_[i] = 0;
    v.sqlind = &indicators_[i];
  }
}

void TSqlDescriptor::SetData(int i, std::string bytes, short sql_type, short sub_type,
                             short scale) {
  XSQLVAR& v = da_->sqlvar[i];
  if (sql_type == SQL_TEXT &&
      bytes.size() > static_cast<size_t>(std::numeric_limits<short>::max())) {
    throw EDatabaseError("String parameter too long (" + std::to_string(bytes.size()) + " bytes)");
  }
  buffers_[i] = std::move(bytes);
  if (buffers_[i].empty()) buffers_[i].reserve(1);
  v.sqltype = static_cast<short>(sql_type | 1);
  v.sqlsubtype = sub_type;
  v.sqlscale = scale;
  v.sqllen = static_cast<short>(buffers_[i].size());
  v.sqldata = buffers_[i].data();
  indicators_[i] = 0;
  v.sqlind = &indicators_[i];
}

void TSqlDescriptor::SetNull(int i, short sql_type) {
  XSQLVAR& v = da_->sqlvar[i];
  buffers_[i].assign(StorageSize(sql_type, v.sqllen), '\0');
  v.sqltype = static_cast<short>(sql_type | 1);
  v.sqldata = buffers_[i].data();
  indicators_[i] = -1;
  v.sqlind = &indicators_[i];
}

// ---- Statement

TStatement::TStatement(TAttachment& db) : db_(db) {}

TStatement::~TStatement() {
  if (handle_ != 0) {
    TStatus st;
    isc_dsql_free_statement(&st, &handle_, DSQL_drop);
    handle_ = 0;
  }
}

void TStatement::Prepare(TTransaction& tr, std::string_view sql) {
  TStatus st;
  if (cursor_open_) CloseCursor();
  prepared_ = false;
  if (handle_ == 0) {
    isc_dsql_allocate_statement(&st, db_.Handle(), &handle_);
    if (st.Failed()) {
      handle_ = 0;
      st.Raise();
    }
  }
  std::string text(sql);
  out_.Resize(1);
  isc_dsql_prepare(&st, tr.Handle(), &handle_, 0, text.c_str(), 3, out_.Get());
  st.Raise();
  if (out_.Get()->sqld > out_.Get()->sqln) {
    int n = out_.Get()->sqld;
    out_.Resize(n);
    isc_dsql_describe(&st, &handle_, 1, out_.Get());
    st.Raise();
  }
  in_.Resize(1);
  isc_dsql_describe_bind(&st, &handle_, 1, in_.Get());
  st.Raise();
  if (in_.Get()->sqld > in_.Get()->sqln) {
    int n = in_.Get()->sqld;
    in_.Resize(n);
    isc_dsql_describe_bind(&st, &handle_, 1, in_.Get());
    st.Raise();
  }
  type_ = ReadStatementType(&handle_);
  Describe();
  out_.AllocateBuffers();
  in_.AllocateBuffers();
  for (int i = 0; i < in_.Count(); ++i) in_.SetNull(i, inputs_[i].sql_type);
  prepared_ = true;
}

void TStatement::Describe() {
  auto describe = [](TSqlDescriptor& d, std::vector<TColumnInfo>& into) {
    into.clear();
    for (int i = 0; i < d.Count(); ++i) {
      const XSQLVAR& v = d.Var(i);
      TColumnInfo c;
      c.name = Cp1251ToUtf8(std::string_view(v.aliasname, static_cast<size_t>(v.aliasname_length)));
      c.field = Cp1251ToUtf8(std::string_view(v.sqlname, static_cast<size_t>(v.sqlname_length)));
      c.relation = Cp1251ToUtf8(std::string_view(v.relname, static_cast<size_t>(v.relname_length)));
      c.sql_type = static_cast<short>(v.sqltype & ~1);
      c.sub_type = v.sqlsubtype;
      c.scale = v.sqlscale;
      c.length = v.sqllen;
      c.nullable = (v.sqltype & 1) != 0;
      into.push_back(std::move(c));
    }
  };
  describe(out_, outputs_);
  describe(in_, inputs_);
}

void TStatement::Bind(int i, const TValue& value, TTransaction& tr) {
  if (i < 0 || i >= InputCount()) throw EDatabaseError("Parameter index out of range");
  const TColumnInfo& c = inputs_[i];
  const bool to_text = IsText(c.sql_type);
  const short text_charset = to_text ? c.sub_type : kCharsetNone;
  auto as_text = [&](std::string utf8) {
    bool raw = (text_charset & 0xFF) == kCharsetOctets;
    in_.SetData(i, raw ? std::move(utf8) : Utf8ToCp1251(utf8), SQL_TEXT, text_charset, 0);
  };
  auto as_blob = [&](std::string_view bytes) {
    ISC_QUAD id = WriteBlob(db_, tr, bytes);
    in_.SetData(i, Store(id), SQL_BLOB, c.sub_type, 0);
  };

  switch (value.Kind()) {
    case TValueKind::kNull:
      in_.SetNull(i, c.sql_type);
      return;
    case TValueKind::kString:
      if (c.sql_type == SQL_BLOB) {
        std::string s = value.AsString();
        as_blob(c.sub_type == 1 ? Utf8ToCp1251(s) : s);
      } else {
        as_text(value.AsString());
      }
      return;
    case TValueKind::kBlob:
      if (c.sql_type == SQL_BLOB) {
        as_blob(value.AsBytes());
      } else {
        in_.SetData(i, value.AsBytes(), SQL_TEXT, to_text ? c.sub_type : kCharsetOctets, 0);
      }
      return;
    default:
      break;
  }
  if (to_text) {
    as_text(value.AsString());
    return;
  }
  if (c.sql_type == SQL_BLOB) {
    std::string s = value.AsString();
    as_blob(c.sub_type == 1 ? Utf8ToCp1251(s) : s);
    return;
  }
  switch (value.Kind()) {
    case TValueKind::kInteger:
    case TValueKind::kInt64:
      in_.SetData(i, Store<ISC_INT64>(value.AsInt64()), SQL_INT64, 0, 0);
      return;
    case TValueKind::kDouble:
      in_.SetData(i, Store<double>(value.AsDouble()), SQL_DOUBLE, 0, 0);
      return;
    case TValueKind::kCurrency:
      in_.SetData(i, Store<ISC_INT64>(value.AsCurrency().units), SQL_INT64, 0, -4);
      return;
    case TValueKind::kDate: {
      ISC_DATE d = value.AsDate().ToFb().date;
      in_.SetData(i, Store(d), SQL_TYPE_DATE, 0, 0);
      return;
    }
    case TValueKind::kTimestamp:
      in_.SetData(i, Store(ToIscTimestamp(value.AsTimestamp())), SQL_TIMESTAMP, 0, 0);
      return;
    default:
      break;
  }
  throw EDatabaseError("Unsupported parameter value");
}

void TStatement::Execute(TTransaction& tr) {
  if (!prepared_) throw EDatabaseError("Statement is not prepared");
  if (cursor_open_) CloseCursor();
  TStatus st;
  XSQLDA* in = in_.Count() > 0 ? in_.Get() : nullptr;
  if (type_ == TStatementType::kExecProcedure && out_.Count() > 0) {
    isc_dsql_execute2(&st, tr.Handle(), &handle_, 3, in, out_.Get());
    st.Raise();
    // The procedure's outputs are one row, delivered by the next Fetch.
    cursor_open_ = true;
    singleton_pending_ = true;
    return;
  }
  isc_dsql_execute(&st, tr.Handle(), &handle_, 3, in);
  st.Raise();
  cursor_open_ = type_ == TStatementType::kSelect;
}

bool TStatement::Fetch() {
  if (!cursor_open_) return false;
  if (type_ == TStatementType::kExecProcedure) {
    bool row = singleton_pending_;
    singleton_pending_ = false;
    if (!row) cursor_open_ = false;
    return row;
  }
  TStatus st;
  ISC_STATUS rc = isc_dsql_fetch(&st, &handle_, 3, out_.Get());
  if (rc == 100) {
    CloseCursor();
    return false;
  }
  if (st.Failed()) {
    TStatus ignored;
    isc_dsql_free_statement(&ignored, &handle_, DSQL_close);
    cursor_open_ = false;
    st.Raise();
  }
  return true;
}

void TStatement::CloseCursor() {
  if (!cursor_open_) return;
  cursor_open_ = false;
  singleton_pending_ = false;
  if (type_ != TStatementType::kSelect) return;
  // A commit of the transaction may have closed the cursor already; either way it is
  // closed afterwards, and nothing is lost by closing it.
  TStatus st;
  isc_dsql_free_statement(&st, &handle_, DSQL_close);
}

TValue TStatement::Value(int i, TTransaction& tr) {
  if (i < 0 || i >= OutputCount()) throw EDatabaseError("Column index out of range");
  const XSQLVAR& v = out_.Var(i);
  if ((v.sqltype & 1) != 0 && v.sqlind != nullptr && *v.sqlind < 0) return TValue();
  const char* p = v.sqldata;
  const short type = static_cast<short>(v.sqltype & ~1);
  switch (type) {
    case SQL_TEXT:
      return TValue(TextToUtf8(std::string_view(p, static_cast<size_t>(v.sqllen)), v.sqlsubtype));
    case SQL_VARYING: {
      size_t n = static_cast<unsigned short>(Load<short>(p));
      if (n > static_cast<size_t>(v.sqllen)) throw EDatabaseError("Malformed text value");
      return TValue(TextToUtf8(std::string_view(p + 2, n), v.sqlsubtype));
    }
    case SQL_SHORT:
      return ScaledToValue(Load<short>(p), v.sqlscale, false);
    case SQL_LONG:
      return ScaledToValue(Load<ISC_LONG>(p), v.sqlscale, false);
    case SQL_INT64:
      return ScaledToValue(Load<ISC_INT64>(p), v.sqlscale, true);
    case SQL_FLOAT:
      return TValue(static_cast<double>(Load<float>(p)));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return TValue(Load<double>(p));
    case SQL_TYPE_DATE:
      return TValue::FromDate(TDateTime::FromFb({Load<ISC_DATE>(p), 0}));
    case SQL_TYPE_TIME:
      return TValue(TDateTime::FromFbTime(Load<ISC_TIME>(p)));
    case SQL_TIMESTAMP: {
      auto ts = Load<ISC_TIMESTAMP>(p);
      return TValue(TDateTime::FromFb({ts.timestamp_date, ts.timestamp_time}));
    }
    case SQL_BOOLEAN:
      return TValue(BoolToChar(*p != 0));
    case SQL_BLOB: {
      std::string bytes = ReadBlob(db_, tr, Load<ISC_QUAD>(p));
      if (v.sqlsubtype == 1) return TValue(Cp1251ToUtf8(bytes));
      return TValue(TBlobData{std::move(bytes)});
    }
    default:
      break;
  }
  throw EDatabaseError("Unsupported column type " + std::to_string(type) + " of " +
                       outputs_[i].name);
}

const XSQLVAR& TStatement::OutputVar(int i) {
  if (i < 0 || i >= OutputCount()) throw EDatabaseError("Column index out of range");
  return out_.Var(i);
}

std::string TStatement::BlobBytes(int i, TTransaction& tr) {
  const XSQLVAR& v = OutputVar(i);
  if ((v.sqltype & ~1) != SQL_BLOB) throw EDatabaseError("Not a blob column: " + outputs_[i].name);
  return ReadBlob(db_, tr, Load<ISC_QUAD>(v.sqldata));
}

std::string TStatement::Plan() {
  if (!prepared_) throw EDatabaseError("Statement not prepared");
  const char items[] = {isc_info_sql_get_plan};
  // A plan longer than the buffer comes back cut short: ask again with a larger one.
  for (const size_t size : {size_t{4096}, kMaxPlanBytes}) {
    std::vector<char> buf(size, 0);
    TStatus st;
    isc_dsql_sql_info(&st, &handle_, sizeof items, items, static_cast<short>(size), buf.data());
    st.Raise();
    if (buf[0] == isc_info_truncated) continue;
    if (buf[0] != isc_info_sql_get_plan) return "";
    const auto len = static_cast<size_t>(static_cast<unsigned short>(isc_vax_integer(&buf[1], 2)));
    // A plan cut to fit the buffer is not followed by the end mark.
    if (3 + len >= size || buf[3 + len] != isc_info_end) continue;
    std::string plan(&buf[3], len);
    const size_t start = plan.find_first_not_of("\r\n ");
    return start == std::string::npos ? "" : plan.substr(start);
  }
  throw EDatabaseError("Plan too long to read");
}

int64_t TStatement::RowsAffected() {
  const char items[] = {isc_info_sql_records};
  char buf[64] = {};
  TStatus st;
  isc_dsql_sql_info(&st, &handle_, sizeof items, items, sizeof buf, buf);
  st.Raise();
  if (buf[0] != isc_info_sql_records) return 0;
  int64_t total = 0;
  size_t pos = 3;
  while (pos + 3 <= sizeof buf && buf[pos] != isc_info_end) {
    char item = buf[pos];
    short len = static_cast<short>(isc_vax_integer(buf + pos + 1, 2));
    if (len < 0 || pos + 3 + static_cast<size_t>(len) > sizeof buf) break;
    long value = isc_vax_integer(buf + pos + 3, len);
    if (item == isc_info_req_insert_count || item == isc_info_req_update_count ||
        item == isc_info_req_delete_count) {
      total += value;
    }
    pos += 3 + static_cast<size_t>(len);
  }
  return total;
}

void ExecuteImmediate(TAttachment& db, TTransaction& tr, std::string_view sql) {
  std::string text(sql);
  TStatus st;
  isc_dsql_execute_immediate(&st, db.Handle(), tr.Handle(), 0, text.c_str(), 3, nullptr);
  st.Raise();
}

}  // namespace kevrin::fb
