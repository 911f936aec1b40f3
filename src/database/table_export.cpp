#include "database/table_export.h"

#include <sys/stat.h>

#include <vector>

#include "base/string_helpers.h"
#include "base/text_encoding.h"
#include "database/db_session.h"
#include "database/sql_params.h"
#include "database/xml_data_packet.h"
#include "runtime/log.h"

namespace kevrin {
namespace {

constexpr std::string_view kLogSender = "TDM";

constexpr std::string_view kPrimaryKeySql =
    "SELECT S.RDB$FIELD_NAME FROM RDB$RELATION_CONSTRAINTS C "
    "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = C.RDB$INDEX_NAME "
    "WHERE C.RDB$RELATION_NAME = ? AND C.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' "
    "ORDER BY S.RDB$FIELD_POSITION";

// One log line per column whose values held characters that XML cannot carry.
void ReportReplacedCharacters(const TXmlDataPacketWriter& writer, std::string_view table_name) {
  for (size_t i = 0; i < writer.Fields().size(); ++i) {
    const int64_t n = writer.ReplacedCharacters()[i];
    if (n == 0) continue;
    WriteLog(kLogSender, "Таблица " + std::string(table_name) + ", колона " +
                             Cp1251ToUtf8(writer.Fields()[i].name) + ": " + std::to_string(n) +
                             " управляващи знака, които XML не допуска, са записани като \"?\"");
  }
}

void CheckTableFileName(std::string_view table_name) {
  if (table_name.empty() || table_name == "." || table_name == ".." ||
      table_name.find('/') != std::string_view::npos ||
      table_name.find('\0') != std::string_view::npos) {
    throw Exception("Table name \"" + std::string(table_name) + "\" cannot name an export file");
  }
}

// One export: a statement read with one cursor in one transaction, cut into page files.
class TPagedExport {
 public:
  explicit TPagedExport(TDM& dm) : session_(dm.Session()) {
    session_.EnsureConnected();
    if (dm.InSnapshot()) {
      tr_ = &session_.main;
    } else {
      own_.Start(session_.db, fb::TTransactionKind::kSnapshotReadOnly);
      tr_ = &own_;
    }
  }

  // "T.A, T.B" of the primary key, or "T.RDB$DB_KEY" for a table without one.
  std::string OrderBy(std::string_view table_name) {
    fb::TStatement st(session_.db);
    st.Prepare(*tr_, kPrimaryKeySql);
    st.Bind(0, TValue(table_name), *tr_);
    st.Execute(*tr_);
    std::string order;
    while (st.Fetch()) {
      if (!order.empty()) order += ", ";
      order += "T." + QuoteSqlIdentifier(TrimRight(st.Value(0, *tr_).AsString()));
    }
    return order.empty() ? "T.RDB$DB_KEY" : order;
  }

  // Runs `sql` (UTF-8, "?" for `params`) and writes its rows in pages.
  void Run(const std::string& sql, const std::vector<TValue>& params, std::string_view table_name,
           std::string_view folder, int32_t rows_per_file, bool check_files, int64_t& row_count) {
    fb::TStatement st(session_.db);
    st.Prepare(*tr_, Utf8ToCp1251(sql));
    if (rows_per_file < 0) {
      throw EDatabaseError("Rows per file must not be negative (" + std::to_string(rows_per_file) +
                           ")");
    }
    if (rows_per_file == 0) return;
    // A column the packet cannot hold fails the export before the statement runs.
    TXmlDataPacketWriter writer(st, *tr_);
    for (size_t i = 0; i < params.size(); ++i) st.Bind(static_cast<int>(i), params[i], *tr_);
    st.Execute(*tr_);
    int64_t page = 1;
    bool have_row = st.Fetch();
    while (have_row) {
      std::string file_name = ExportFileName(folder, table_name, page);
      {
        TXmlPacketFile file(writer, file_name);
        do {
          file.AddRow();
        } while (file.Rows() < rows_per_file && (have_row = st.Fetch()));
        file.Finish();
        row_count += file.Rows();
      }
      if (check_files) {
        struct stat info {};
        if (::stat(file_name.c_str(), &info) != 0) {
          throw Exception("File " + file_name + " not existst!");
        }
      }
      ++page;
      if (have_row) have_row = st.Fetch();
    }
    if (tr_ == &own_) own_.Commit();
    ReportReplacedCharacters(writer, table_name);
  }

 private:
  detail::TDbSession& session_;
  fb::TTransaction own_;  // read-only; rolled back by its destructor when not committed
  fb::TTransaction* tr_ = nullptr;
};

void Export(TDM& dm, std::string_view table_name, const std::string& sql_before_order,
            const std::vector<TValue>& params, std::string_view folder, int32_t rows_per_file,
            bool check_files, int64_t& row_count) {
  row_count = 0;
  CheckTableFileName(table_name);
  TPagedExport exporter(dm);
  std::string sql = sql_before_order + "\r\nORDER BY " + exporter.OrderBy(table_name);
  exporter.Run(sql, params, table_name, folder, rows_per_file, check_files, row_count);
}

}  // namespace

std::string ExportFileName(std::string_view folder, std::string_view table_name, int64_t page) {
  std::string name(folder);
  name += table_name;
  name += '[';
  name += std::to_string(page);
  name += "].xml";
  return name;
}

void ExportTable(TDM& dm, std::string_view table_name, std::string_view folder,
                 int32_t rows_per_file, int64_t& row_count) {
  Export(dm, table_name, "SELECT T.* FROM " + QuoteSqlIdentifier(table_name) + " T", {}, folder,
         rows_per_file, false, row_count);
}

void ExportChangedRows(TDM& dm, std::string_view table_name, int32_t table_id, int64_t first_log_id,
                       int64_t last_log_id, std::string_view folder, int32_t rows_per_file,
                       int64_t& row_count) {
  ExportChangedRowsInForm(dm, dm.HasBackupHistory(), table_name, table_id, first_log_id,
                          last_log_id, folder, rows_per_file, row_count);
}

void ExportChangedRowsInForm(TDM& dm, bool join_form, std::string_view table_name, int32_t table_id,
                             int64_t first_log_id, int64_t last_log_id, std::string_view folder,
                             int32_t rows_per_file, int64_t& row_count) {
  const std::string table = QuoteSqlIdentifier(table_name);
  std::string sql;
  if (join_form) {
    sql =
        "SELECT T.* \r\nFROM ( \r\nSELECT \r\n  DISTINCT RI.KEY_VALUE \r\nFROM REPL_ITEMS RI \r\n"
        "WHERE (RI.ID BETWEEN ? AND ?) \r\n    AND (RI.TABLE_ID = ?) \r\n) SP \r\nINNER JOIN " +
        table + " T ON (T.ID = SP.KEY_VALUE) ";
  } else {
    sql = "SELECT T.* \r\nFROM " + table +
          " T \r\nWHERE T.ID IN \r\n  (SELECT DISTINCT KEY_VALUE FROM REPL_ITEMS \r\n"
          "    WHERE (ID BETWEEN ? AND ?) \r\n      AND TABLE_ID = ?) ";
  }
  Export(dm, table_name, sql, {TValue(first_log_id), TValue(last_log_id), TValue(table_id)}, folder,
         rows_per_file, false, row_count);
}

void ExportRange(TDM& dm, std::string_view table_name, std::string_view column_name, int64_t low,
                 int64_t high, std::string_view folder, int32_t rows_per_file, int64_t& row_count) {
  Export(dm, table_name,
         "SELECT T.* FROM " + QuoteSqlIdentifier(table_name) + " T WHERE T." +
             QuoteSqlIdentifier(column_name) + " BETWEEN ? AND ?",
         {TValue(low), TValue(high)}, folder, rows_per_file, true, row_count);
}

}  // namespace kevrin
