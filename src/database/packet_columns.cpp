#include "database/packet_columns.h"

#include "base/string_helpers.h"
#include "base/text_encoding.h"
#include "database/db_session.h"
#include "database/sql_params.h"
#include "database/xml_data_packet.h"

namespace kevrin {
namespace {

// The column names as the catalogue stores them (UTF-8), untouched by the connection's
// character set, which could not carry every name.
constexpr std::string_view kColumnNamesSql =
    "SELECT CAST(RF.RDB$FIELD_NAME AS VARCHAR(252) CHARACTER SET OCTETS) "
    "FROM RDB$RELATION_FIELDS RF WHERE RF.RDB$RELATION_NAME = ? "
    "ORDER BY RF.RDB$FIELD_POSITION";

}  // namespace

std::vector<TPacketColumnProblem> PacketColumnProblems(TDM& dm, std::string_view table_name) {
  detail::TDbSession& session = dm.Session();
  session.EnsureConnected();
  fb::TTransaction tr;
  tr.Start(session.db, fb::TTransactionKind::kSnapshotReadOnly);
  std::vector<TPacketColumnProblem> problems;

  fb::TStatement names(session.db);
  names.Prepare(tr, kColumnNamesSql);
  names.Bind(0, TValue(table_name), tr);
  names.Execute(tr);
  while (names.Fetch()) {
    const std::string name = TrimRight(names.Value(0, tr).AsString());
    if (Cp1251ToUtf8(Utf8ToCp1251(name)) != name) {
      problems.push_back({name, "a character of its name has no Windows-1251 form"});
    }
  }
  if (!problems.empty()) return problems;

  // The columns as the export sees them, judged by the packet writer's own rules.
  fb::TStatement select(session.db);
  try {
    select.Prepare(tr, Utf8ToCp1251("SELECT T.* FROM " + QuoteSqlIdentifier(table_name) + " T"));
  } catch (const EDatabaseError& e) {
    return {{"", e.what()}};
  }
  for (int i = 0; i < select.OutputCount(); ++i) {
    const fb::TColumnInfo& column = select.Output(i);
    const std::string type = UnsupportedPacketType(column);
    if (!type.empty()) problems.push_back({column.name, type});
  }
  return problems;
}

}  // namespace kevrin
