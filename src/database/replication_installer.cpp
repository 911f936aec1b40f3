#include "database/replication_installer.h"

#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "database/sql_params.h"

namespace kevrin {

const std::array<std::string_view, 54> kReplicationExcludedTables = {
    "REPL_ITEMS",
    "REPL_DATA",
    "REPL_TABLES",
    "LOCKS",
    "INVENTORY_FULL_INFO",
    "REPORT",
    "LOGIN_STATS",
    "APP_UPDATE",
    "ACTION_ARTICLE_VELTA",
    "ARTICLE",
    "ARTICLE_CENTRAL_LOCK",
    "ARTICLE_GROUP",
    "ARTICLE_VELTA",
    "ARTICLE_NZOK",
    "ARTICLE_SUPPLIER",
    "ARTICLE_VELTA_TARGETACTION",
    "DISEASE",
    "DOCTOR_PRACTICE",
    "DRUG_DISEASE",
    "DUMMY",
    "MEASURE",
    "MEASURE_NAME",
    "N_AD_PRICE_SOURCE",
    "N_DELIVERY_TYPE",
    "N_DRUG_TYPE",
    "N_INV_COR_TYPE",
    "N_NZOK_GROUP",
    "N_ORDER_TYPE",
    "N_PAYMENT_TYPE",
    "N_PRESCRIPTION_TYPE",
    "N_SALE_TYPE",
    "NZOK_UPDATE_FIX",
    "PRODUCER",
    "RZOK",
    "SUBSTITUDE_ARTICLE",
    "SUPPLIER",
    "LICENCE",
    "LOGIN_INFO",
    "OBJECT",
    "STATION",
    "SYSTEM",
    "VOID_PATIENTS",
    "SQL_EDITOR_LOG",
    "SQL_EDITOR_USER",
    "SQL_TEMPLATES",
    "RZOK_REPORT_STAT",
    "NZOK_INACTIVE_AFTER_DATE",
    "NZOK_INACTIVE_DRUG_DISEASE",
    "NZOK_BLANKS",
    "NHIF_ART_NZOK_HIST",
    "NHIF_DIS_HIST",
    "NHIF_DRUG_DIS_HIST",
    "NHIF_PERIOD",
    "NOM_UPDATE_REQUEST",
};

namespace {

constexpr const char* kReplicatorUser = "REPLICATOR";
constexpr const char* kLoopbackAddress = "127.0.0.1";

// The CREATE TABLE statement of NOM_UPDATE_REQUEST. Where BOOLEAN is the server's native
// type, IS_SEND is CHAR(1) so that it holds "T"/"F" like the rest of the database.
constexpr std::string_view kCreateNomUpdateRequest =
    "CREATE TABLE NOM_UPDATE_REQUEST ( \r\n"
    "  ID               INTEGER NOT NULL, \r\n"
    "  USER_ID          INTEGER NOT NULL, \r\n"
    "  NOMENCLATURE_ID  INTEGER NOT NULL, \r\n"
    "  UPDATE_ACTION    INTEGER NOT NULL, \r\n"
    "  DATE_CREATED     TIMESTAMP NOT NULL, \r\n"
    "  DESCRIPTION      DDESCRIPTION /* DDESCRIPTION = VARCHAR(200) */, \r\n"
    "  NOM_OBJECT_DATA  BLOB SUB_TYPE 0 SEGMENT SIZE 400 NOT NULL, \r\n"
    "  IS_SEND          CHAR(1) NOT NULL, /* BOOLEAN = CHAR(1) */ \r\n"
    "  ACTION_REQUEST_ID  BIGINT, \r\n"
    "  LAST_ERROR_MESSAGE DDESCRIPTION /* DDESCRIPTION = VARCHAR(200) */ \r\n"
    "); ";

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool HasIdColumn(TDM& dm, const std::string& table) {
  auto q = dm.OpenQuery(
      "Select R.RDB$FIELD_NAME from RDB$RELATION_FIELDS R, RDB$FIELDS F where "
      "R.RDB$RELATION_NAME = " +
      QuoteSqlLiteral(table) +
      " and R.RDB$FIELD_SOURCE = F.RDB$FIELD_NAME ORDER BY R.RDB$FIELD_NAME");
  for (; !q->Eof(); q->Next()) {
    std::string column = q->Field(0).AsString();
    while (!column.empty() && column.back() == ' ') column.pop_back();
    if (AsciiUpper(column) == "ID") return true;
  }
  return false;
}

bool ServerHasGeneratorPrivileges(TDM& dm) {
  std::string version =
      dm.QueryValues("SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE")[0]
          .AsString();
  return !version.empty() && std::atoi(version.c_str()) >= 3;
}

std::vector<std::string> UserGenerators(TDM& dm) {
  std::vector<std::string> names;
  for (auto q = dm.OpenQuery("SELECT RDB$GENERATOR_NAME FROM RDB$GENERATORS WHERE "
                             "COALESCE(RDB$SYSTEM_FLAG, 0) = 0 ORDER BY RDB$GENERATOR_NAME");
       !q->Eof(); q->Next()) {
    std::string name = q->Field(0).AsString();
    while (!name.empty() && name.back() == ' ') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// All rights on `tables` and, where the server guards generators, the use of `generators`,
// each with the grant option.
void GrantToReplicator(TDM& dm, const std::vector<std::string>& tables,
                       const std::vector<std::string>& generators) {
  for (const std::string& table : tables) {
    dm.ExecSQL("GRANT ALL ON " + QuoteSqlIdentifier(table) + " TO REPLICATOR WITH GRANT OPTION");
  }
  // Servers from version 3 on guard generators too, and check a trigger's generator at
  // every write, even where USER = 'REPLICATOR' skips its use: all rights on the tables
  // take in the generators there.
  if (!generators.empty() && ServerHasGeneratorPrivileges(dm)) {
    for (const std::string& generator : generators) {
      dm.ExecSQL("GRANT USAGE ON GENERATOR " + QuoteSqlIdentifier(generator) +
                 " TO REPLICATOR WITH GRANT OPTION");
    }
  }
}

}  // namespace

bool IsExcludedTable(std::string_view name) {
  if (name.substr(0, 2) == "N_") return true;
  const std::string upper = AsciiUpper(name);
  return std::find(kReplicationExcludedTables.begin(), kReplicationExcludedTables.end(), upper) !=
         kReplicationExcludedTables.end();
}

std::string ReplicationTriggerName(std::string_view table, char letter) {
  return std::string("RB") + letter + "_" + std::string(table);
}

std::string ReplicationTriggerSql(char letter, std::string_view table, std::string_view trigger,
                                  int32_t table_id) {
  const std::string head =
      "CREATE TRIGGER " + QuoteSqlIdentifier(trigger) + " FOR " + QuoteSqlIdentifier(table) + "\r";
  const std::string id = std::to_string(table_id);
  switch (letter) {
    case 'I':
      return head +
             "ACTIVE BEFORE INSERT POSITION 0\rAS\rBEGIN\r  IF (USER<>'REPLICATOR') THEN\r  "
             "BEGIN\r    INSERT INTO REPL_ITEMS(ID, OP, TABLE_ID, KEY_VALUE)\r    "
             "VALUES(GEN_ID(GEN_REPL_ID, 1), 1, " +
             id + ", NEW.ID);\r  END\rEND";
    case 'U':
      return head +
             "ACTIVE BEFORE UPDATE POSITION 0\rAS\rBEGIN\r  IF (USER<>'REPLICATOR') THEN\r  "
             "BEGIN\r    INSERT INTO REPL_ITEMS(ID, OP, TABLE_ID, KEY_VALUE)\r    "
             "VALUES(GEN_ID(GEN_REPL_ID, 1), 2, " +
             id + ", NEW.ID);\r  END\rEND";
    case 'D':
      return head +
             "ACTIVE AFTER DELETE POSITION 0\rAS\rBEGIN\r  IF (USER<>'REPLICATOR') THEN\r  "
             "BEGIN\r    INSERT INTO REPL_ITEMS(ID, OP, TABLE_ID, KEY_VALUE)\r    "
             "VALUES(GEN_ID(GEN_REPL_ID,1), 3, " +
             id + ", OLD.ID);\r  END\rEND";
    default:
      throw Exception(std::string("Unknown trigger kind ") + letter);
  }
}

void CreateReplicatorUser(TDM& dm, TUserAdministration* users) {
  try {
    std::unique_ptr<TUserAdministration> server;
    if (users == nullptr) {
      server = ConnectServerUsers(kLoopbackAddress, dm.SettingsValues().DataBaseUser,
                                  dm.SettingsValues().DataBasePassword);
      users = server.get();
    }
    std::vector<std::string> names = users->UserNames();
    if (!Contains(names, kReplicatorUser)) {
      users->AddUser(kReplicatorUser, dm.SettingsValues().ReplicatorPassword);
    }
  } catch (const std::exception&) {
    // The user may exist already or be managed elsewhere; the grants below still apply.
  }

  const bool was_connected = dm.Connected();
  if (!was_connected) dm.Connect(dm.ConnectionString());
  dm.StartTransaction();
  GrantToReplicator(dm, dm.TableNames(), UserGenerators(dm));
  dm.Commit();
  if (!was_connected) dm.Disconnect();
}

namespace {

// What one install run created: REPLICATOR is granted its rights on them at the run's end.
struct TCreatedObjects {
  std::vector<std::string> tables;
  std::vector<std::string> generators;
};

// The table of replicated tables and its generator, with a row for every table that is
// replicated.
void InstallReplicatedTables(TDM& dm, const std::vector<std::string>& tables,
                             TCreatedObjects& created) {
  if (!dm.GeneratorExists("REPL_TABLES_ID")) {
    dm.ExecSQL("CREATE GENERATOR REPL_TABLES_ID;");
    created.generators.push_back("REPL_TABLES_ID");
  }
  if (!Contains(tables, "REPL_TABLES")) {
    created.tables.push_back("REPL_TABLES");
    dm.ExecSQL(
        "CREATE TABLE REPL_TABLES ( \r\n  ID INTEGER NOT NULL, \r\n  TABLE_NAME VARCHAR(50), "
        "\r\n  CONSTRAINT PK_REPL_TABLES PRIMARY KEY (ID))");
    dm.CommitRetaining();
  }
  for (const std::string& table : tables) {
    if (IsExcludedTable(table)) continue;
    if (!dm.QueryHasRows("SELECT ID FROM REPL_TABLES WHERE TABLE_NAME = " +
                         QuoteSqlLiteral(table))) {
      int32_t id = dm.NextGeneratorValue("REPL_TABLES_ID");
      dm.ExecSQL("INSERT INTO REPL_TABLES(ID, TABLE_NAME) VALUES (" + std::to_string(id) + ", " +
                 QuoteSqlLiteral(table) + ");");
    }
  }
  dm.CommitRetaining();
}

// The change log (REPL_ITEMS, its generator and index) and the packet counter (REPL_DATA).
void InstallChangeLog(TDM& dm, const std::vector<std::string>& tables, TCreatedObjects& created) {
  if (!dm.GeneratorExists("GEN_REPL_ID")) {
    dm.ExecSQL("CREATE GENERATOR GEN_REPL_ID;");
    created.generators.push_back("GEN_REPL_ID");
  }
  if (!Contains(tables, "REPL_ITEMS")) {
    created.tables.push_back("REPL_ITEMS");
    dm.ExecSQL(
        "CREATE TABLE REPL_ITEMS (\r  ID BIGINT NOT NULL,\r  OP INTEGER,\r  TABLE_ID INTEGER,\r  "
        "KEY_VALUE INTEGER,\r  CONSTRAINT PK_REPL_ITEMS PRIMARY KEY (ID))");
  }
  if (!Contains(tables, "REPL_DATA")) {
    created.tables.push_back("REPL_DATA");
    dm.ExecSQL(
        "CREATE TABLE REPL_DATA (\r  ID INTEGER NOT NULL, \r  CURRENT_RECORD_ID INT,\r  "
        "CONSTRAINT PK_REPL_DATA PRIMARY KEY (ID))");
    dm.CommitRetaining();
    dm.ExecSQL("INSERT INTO REPL_DATA(ID, CURRENT_RECORD_ID) VALUES(1, 0);");
  }
  if (!dm.IndexExists("REPL_ITEMS_IDX1")) {
    dm.ExecSQL("CREATE INDEX REPL_ITEMS_IDX1 ON REPL_ITEMS (TABLE_ID, KEY_VALUE);");
  }
}

// The insert, update and delete triggers of every replicated table with an ID column,
// committed table by table; no transaction is open on return.
void InstallTriggers(TDM& dm, const std::vector<std::string>& tables) {
  for (const std::string& table : tables) {
    if (IsExcludedTable(table) || !HasIdColumn(dm, table)) continue;
    for (char letter : {'I', 'U', 'D'}) {
      const std::string trigger = ReplicationTriggerName(table, letter);
      if (dm.TriggerExists(table, trigger)) continue;
      auto q = dm.OpenQuery(
          "select id from REPL_TABLES where table_name = " + QuoteSqlLiteral(table) + ";");
      const int32_t id = q->FieldByName("id").AsInteger();
      q.reset();
      dm.ExecSQL(ReplicationTriggerSql(letter, table, trigger, id));
    }
    dm.Commit();
    dm.StartTransaction();
  }
  dm.Commit();
}

// The kinds of nomenclature (N_NOMENCLATURE_DESC) with their five rows.
void InstallNomenclatureKinds(TDM& dm, const std::vector<std::string>& tables,
                              TCreatedObjects& created) {
  dm.StartTransaction();
  if (!Contains(tables, "N_NOMENCLATURE_DESC")) {
    created.tables.push_back("N_NOMENCLATURE_DESC");
    dm.ExecSQL(
        "CREATE TABLE N_NOMENCLATURE_DESC ( \r\nID            INTEGER NOT NULL, \r\nNAME         "
        " "
        "DNAME NOT NULL /* DNAME = VARCHAR(100) */, \r\nDISPLAY_NAME  DNAME /* DNAME = "
        "VARCHAR(100) */ \r\n); ");
    dm.ExecSQL(
        "ALTER TABLE N_NOMENCLATURE_DESC ADD CONSTRAINT PK_N_NOMENCLATURE_DESC PRIMARY KEY "
        "(ID);");
    dm.Commit();
    dm.StartTransaction();
    dm.ExecSQL(
        "INSERT INTO N_NOMENCLATURE_DESC (ID, NAME, DISPLAY_NAME) VALUES (1, 'ARTICLE', "
        "'Стоки');");
    dm.ExecSQL(
        "INSERT INTO N_NOMENCLATURE_DESC (ID, NAME, DISPLAY_NAME) VALUES (2, 'ARTICLE_GROUP', "
        "'Групи стоки');");
    dm.ExecSQL(
        "INSERT INTO N_NOMENCLATURE_DESC (ID, NAME, DISPLAY_NAME) VALUES (3, 'SUPPLIER', "
        "'Доставчици');");
    dm.ExecSQL(
        "INSERT INTO N_NOMENCLATURE_DESC (ID, NAME, DISPLAY_NAME) VALUES (4, 'PRODUCER', "
        "'Производители');");
    dm.ExecSQL(
        "INSERT INTO N_NOMENCLATURE_DESC (ID, NAME, DISPLAY_NAME) VALUES (5, 'MEASURE_NAME', "
        "'Мерни единици - наименования');");
    dm.Commit();
  }
}

// The queue of update requests (NOM_UPDATE_REQUEST) and the generator of its IDs.
void InstallUpdateRequestQueue(TDM& dm, const std::vector<std::string>& tables,
                               TCreatedObjects& created) {
  dm.StartTransaction();
  if (!Contains(tables, "NOM_UPDATE_REQUEST")) {
    created.tables.push_back("NOM_UPDATE_REQUEST");
    dm.ExecSQL(kCreateNomUpdateRequest);
    dm.ExecSQL(
        "ALTER TABLE NOM_UPDATE_REQUEST ADD CONSTRAINT PK_NOM_UPDATE_REQUEST PRIMARY KEY (ID);");
    dm.ExecSQL(
        "ALTER TABLE NOM_UPDATE_REQUEST ADD CONSTRAINT FK_NOM_UPDATE_REQUEST_1 FOREIGN KEY "
        "(NOMENCLATURE_ID) REFERENCES N_NOMENCLATURE_DESC (ID);");
    dm.Commit();
  }

  dm.StartTransaction();
  if (!dm.GeneratorExists("NOM_UPDATE_REQUEST_ID")) {
    dm.ExecSQL("CREATE GENERATOR NOM_UPDATE_REQUEST_ID;");
    created.generators.push_back("NOM_UPDATE_REQUEST_ID");
    dm.Commit();
  }
  dm.Commit();
}

}  // namespace

bool InstallReplication(TDM& dm, const std::string& connection_string, TUserAdministration* users) {
  try {
    if (!dm.Connected()) dm.Connect(connection_string);
    CreateReplicatorUser(dm, users);
    dm.StartTransaction();
    const std::vector<std::string>& tables = dm.TableNames();
    // The grants above went to the tables and generators that existed before this run;
    // what the run creates is granted at its end, so that REPLICATOR can write the
    // replicated tables (whose triggers insert into REPL_ITEMS) after the first install.
    TCreatedObjects created;
    InstallReplicatedTables(dm, tables, created);
    InstallChangeLog(dm, tables, created);
    InstallTriggers(dm, tables);
    InstallNomenclatureKinds(dm, tables, created);
    InstallUpdateRequestQueue(dm, tables, created);

    // REPLICATOR's rights on what this run created, in the form of the grants above.
    if (!created.tables.empty() || !created.generators.empty()) {
      dm.StartTransaction();
      GrantToReplicator(dm, created.tables, created.generators);
      dm.Commit();
    }
    return true;
  } catch (const std::exception&) {
    dm.RollbackQuietly();
    return false;
  }
}

bool UninstallReplication(TDM& dm, const std::string& connection_string, std::string* error_text) {
  try {
    if (!dm.Connected()) dm.Connect(connection_string);
    const std::vector<std::string> tables = dm.ReadTableNames();
    dm.StartTransaction();
    if (Contains(tables, "NOM_UPDATE_REQUEST")) dm.ExecSQL("DROP TABLE NOM_UPDATE_REQUEST;");
    if (Contains(tables, "N_NOMENCLATURE_DESC")) dm.ExecSQL("DROP TABLE N_NOMENCLATURE_DESC");
    if (dm.GeneratorExists("NOM_UPDATE_REQUEST_ID")) {
      dm.ExecSQL("DROP GENERATOR NOM_UPDATE_REQUEST_ID;");
    }
    for (const std::string& table : tables) {
      if (table == "REPL_ITEMS") continue;
      for (char letter : {'I', 'U', 'D'}) {
        const std::string trigger = ReplicationTriggerName(table, letter);
        if (dm.TriggerExists(table, trigger))
          dm.ExecSQL("DROP TRIGGER " + QuoteSqlIdentifier(trigger));
      }
      dm.Commit();
      dm.StartTransaction();
    }
    if (dm.GeneratorExists("GEN_REPL_ID")) dm.ExecSQL("DROP GENERATOR GEN_REPL_ID;");
    if (dm.IndexExists("REPL_ITEMS_IDX1")) {
      dm.ExecSQL("DROP INDEX REPL_ITEMS_IDX1;");
      dm.Commit();
      dm.StartTransaction();
    }
    if (Contains(tables, "REPL_ITEMS")) dm.ExecSQL("DROP TABLE REPL_ITEMS;");
    if (Contains(tables, "REPL_DATA")) dm.ExecSQL("DROP TABLE REPL_DATA;");
    if (dm.GeneratorExists("REPL_TABLES_ID")) dm.ExecSQL("DROP GENERATOR REPL_TABLES_ID;");
    if (Contains(tables, "REPL_TABLES")) dm.ExecSQL("DROP TABLE REPL_TABLES;");
    dm.Commit();
    return true;
  } catch (const std::exception& e) {
    dm.RollbackQuietly();
    if (error_text != nullptr) {
      *error_text = e.what();
    } else {
      std::fprintf(stderr, "%s\n", e.what());
    }
    return false;
  }
}

std::vector<std::string> MissingReplicationObjects(TDM& dm) {
  std::vector<std::string> missing;
  const std::vector<std::string> tables = dm.ReadTableNames();
  const auto need_table = [&](const char* name) {
    if (!Contains(tables, name)) missing.push_back(std::string("TABLE ") + name);
  };
  const auto need_generator = [&](const char* name) {
    if (!dm.GeneratorExists(name)) missing.push_back(std::string("GENERATOR ") + name);
  };
  need_generator("REPL_TABLES_ID");
  need_table("REPL_TABLES");
  need_generator("GEN_REPL_ID");
  need_table("REPL_ITEMS");
  need_table("REPL_DATA");
  if (!dm.IndexExists("REPL_ITEMS_IDX1")) missing.push_back("INDEX REPL_ITEMS_IDX1");
  // The triggers of every table the installer would give them to.
  for (const std::string& table : tables) {
    if (IsExcludedTable(table) || !HasIdColumn(dm, table)) continue;
    for (char letter : {'I', 'U', 'D'}) {
      const std::string trigger = ReplicationTriggerName(table, letter);
      if (!dm.TriggerExists(table, trigger)) missing.push_back("TRIGGER " + trigger);
    }
  }
  need_table("N_NOMENCLATURE_DESC");
  need_table("NOM_UPDATE_REQUEST");
  need_generator("NOM_UPDATE_REQUEST_ID");
  return missing;
}

}  // namespace kevrin
