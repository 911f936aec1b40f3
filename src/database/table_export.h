#pragma once

// The paged export of one table's rows into XML data-packet files, page p of table T in
// folder + "T[p].xml" (the folder is a prefix used unchanged, so it ends with "/"). Pages
// hold `rows_per_file` rows each (the last one the rest), numbered from 1; an export
// without rows writes no file. Existing files of the same names are overwritten.
//
// One export is one statement with one cursor, read in a stable order (the table's primary
// key, or the row's database key where it has none); the files are cut every
// `rows_per_file` rows while the rows stream, so the cost grows linearly with the rows.
//
// Which transaction reads: when the module's main transaction is a snapshot (see
// TDM::StartSnapshotTransaction), the export reads in it, so that a caller can export and
// then delete exactly what it exported in the same snapshot, and commit both together.
// Otherwise the export reads in a read-only snapshot transaction of its own on the module's
// connection, ended before it returns: it then sees only committed rows, not the main
// transaction's own pending changes. Export and delete in one snapshot:
//
//   TSnapshotTransaction snapshot(dm);
//   ExportRange(dm, "REPL_ITEMS", "ID", first, last, folder, rows_per_file, count);
//   dm.ExecSQL("DELETE FROM REPL_ITEMS WHERE ID BETWEEN ...");  // sees the same rows
//   snapshot.Commit();  // the destructor rolls back when this is not reached
//
// `row_count` is set to 0 first and then holds the rows of the files written so far, also
// when an error is raised (EDatabaseError from the server, Exception for a file); the file
// of the page being written when the error came is removed, earlier pages stay.
// `rows_per_file` 0 writes nothing; a negative one raises EDatabaseError.
// A column the packet form cannot hold (see UnsupportedPacketType) fails the export before
// any file is written, with an EDatabaseError naming the column, its table and its type.
// Control characters that XML cannot carry are written as "?" (see xml_data_packet.h); the
// export then writes one log line per such column, naming table, column and their number.
// Table and column names are the catalogue's names, exact to the letter case (as TableNames
// and REPL_TABLES hold them); they go into the SQL as quoted identifiers. A table name that
// cannot be a file name ("/" in it, empty, "." or "..") raises Exception.

#include <cstdint>
#include <string>
#include <string_view>

#include "database/data_module.h"

namespace kevrin {

// folder + "T[page].xml".
std::string ExportFileName(std::string_view folder, std::string_view table_name, int64_t page);

// Every row of the table.
void ExportTable(TDM& dm, std::string_view table_name, std::string_view folder,
                 int32_t rows_per_file, int64_t& row_count);

// The rows of the table whose ID stands as KEY_VALUE in a REPL_ITEMS row with TABLE_ID =
// `table_id` and first_log_id <= ID <= last_log_id; each such row once, however often it
// was logged. Rows deleted since are not in the table and are not written. The statement
// takes the join form on a server whose catalogue has RDB$BACKUP_HISTORY
// (dm.HasBackupHistory()), the IN form otherwise; both select the same rows.
void ExportChangedRows(TDM& dm, std::string_view table_name, int32_t table_id, int64_t first_log_id,
                       int64_t last_log_id, std::string_view folder, int32_t rows_per_file,
                       int64_t& row_count);

// ExportChangedRows in the form the caller names: `join_form` true is the form of servers
// with RDB$BACKUP_HISTORY.
void ExportChangedRowsInForm(TDM& dm, bool join_form, std::string_view table_name, int32_t table_id,
                             int64_t first_log_id, int64_t last_log_id, std::string_view folder,
                             int32_t rows_per_file, int64_t& row_count);

// The rows whose `column_name` lies between low and high (both inclusive). After each page
// it checks that the page's file exists, else raises Exception
// "File <file name> not existst!".
void ExportRange(TDM& dm, std::string_view table_name, std::string_view column_name, int64_t low,
                 int64_t high, std::string_view folder, int32_t rows_per_file, int64_t& row_count);

}  // namespace kevrin
