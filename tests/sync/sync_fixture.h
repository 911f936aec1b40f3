#pragma once

// What the nomenclature sync tests share: a reference pharmacy database with the
// change-capture objects installed (NOM_UPDATE_REQUEST among them), the central server
// simulator on the loopback address, stored forms of catalogue objects and a reader of the
// simulator's record lines.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/data_module.h"
#include "database/replication_installer.h"
#include "nomenclature/nomenklature_object.h"
#include "nomenclature/producer.h"
#include "platform/process.h"
#include "protocol/message_catalogue.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "support/loopback_server.h"
#include "support/temp_folder.h"
#include "support/test_database.h"
#include "support/test_support.h"
#include "sync/sync_environment.h"

namespace kevrin::testkit {

// The fixture database with the change-capture objects installed, built once per test
// program. The server's user REPLICATOR is not needed here: its creation goes to the
// server and its failure is ignored by the installer.
inline const std::string& ReplicatedTemplateFolder() {
  static TTempFolder folder(/*shared=*/true);
  static bool built = [] {
    std::filesystem::copy_file(TemplateDatabaseFolder() + kDatabaseFileName,
                               folder.Path() + kDatabaseFileName);
    ::chmod((folder.Path() + kDatabaseFileName).c_str(), 0666);
    TDMHooks hooks;
    hooks.report_connect_error = [](const EDatabaseError& e) {
      throw std::runtime_error(e.what());
    };
    TDM dm(EmbeddedSettings(folder.Path()), hooks);
    if (!InstallReplication(dm, dm.ConnectionString())) {
      throw std::runtime_error("the change-capture objects did not install");
    }
    return true;
  }();
  (void)built;
  return folder.Path();
}

// One queued change request of NOM_UPDATE_REQUEST.
struct TQueuedRequest {
  int id = 0;
  int nomenclature_id = 4;  // PRODUCER
  int update_action = 2;    // update
  std::string created = "2026-12-15 10:00:00";
  std::string description;
  std::string data;  // NOM_OBJECT_DATA
};

// Every row of `sql`, values joined by "|", NULL as "<null>".
inline std::vector<std::string> JoinedRows(TDM& dm, const std::string& sql) {
  std::vector<std::string> rows;
  for (std::unique_ptr<TQuery> q = dm.OpenQuery(sql); !q->Eof(); q->Next()) {
    std::string row;
    for (int i = 0; i < q->FieldCount(); ++i) {
      if (i > 0) row += "|";
      row += q->Field(i).IsNull() ? "<null>" : q->Field(i).AsString();
    }
    rows.push_back(row);
  }
  return rows;
}

// A fresh copy of the replicated reference database for one test. The folder and file are
// open to the Firebird server's user.
class TSyncDatabase {
 public:
  TSyncDatabase() {
    std::filesystem::copy_file(ReplicatedTemplateFolder() + kDatabaseFileName, Path());
    ::chmod(Path().c_str(), 0666);
  }
  std::string Folder() const { return folder_.Path(); }
  std::string Path() const { return folder_.Path() + kDatabaseFileName; }
  TSettingsValues Settings() const { return EmbeddedSettings(Folder()); }

  // A data module on the database (embedded engine); throws when it cannot connect.
  std::unique_ptr<TDM> Open(TDMHooks hooks = {}) const {
    hooks.report_connect_error = [](const EDatabaseError& e) {
      throw std::runtime_error(e.what());
    };
    return std::make_unique<TDM>(Settings(), hooks);
  }

  // Executes statements and commits them.
  void Exec(const std::vector<std::string>& statements) const {
    std::unique_ptr<TDM> dm = Open();
    for (const std::string& sql : statements) dm->ExecSQL(sql);
    dm->Commit();
  }

  void Queue(const std::vector<TQueuedRequest>& requests) const {
    std::unique_ptr<TDM> dm = Open();
    for (const TQueuedRequest& r : requests) {
      std::unique_ptr<TQuery> q = dm->CreateQuery(
          "INSERT INTO NOM_UPDATE_REQUEST (ID, USER_ID, NOMENCLATURE_ID, UPDATE_ACTION, "
          "DATE_CREATED, DESCRIPTION, NOM_OBJECT_DATA, IS_SEND) VALUES (:ID, 1, :NOMENCLATURE_ID, "
          ":UPDATE_ACTION, TIMESTAMP '" +
          r.created + "', :DESCRIPTION, :NOM_OBJECT_DATA, 'F')");
      q->ParamByName("ID").SetInteger(r.id);
      q->ParamByName("NOMENCLATURE_ID").SetInteger(r.nomenclature_id);
      q->ParamByName("UPDATE_ACTION").SetInteger(r.update_action);
      q->ParamByName("DESCRIPTION").SetString(r.description);
      q->ParamByName("NOM_OBJECT_DATA").SetBlob(r.data);
      q->ExecSQL();
    }
    dm->Commit();
  }

  // Every row of `sql`, values joined by "|", NULL as "<null>".
  std::vector<std::string> Rows(const std::string& sql) const {
    std::unique_ptr<TDM> dm = Open();
    return JoinedRows(*dm, sql);
  }
  std::string Row(const std::string& sql) const {
    std::vector<std::string> rows = Rows(sql);
    return rows.empty() ? "<no row>" : rows.front();
  }

  // ID|IS_SEND|ACTION_REQUEST_ID|LAST_ERROR_MESSAGE of every queued request, by ID.
  std::vector<std::string> Queue() const {
    return Rows(
        "SELECT ID, IS_SEND, ACTION_REQUEST_ID, LAST_ERROR_MESSAGE FROM NOM_UPDATE_REQUEST "
        "ORDER BY ID");
  }

 private:
  TTempFolder folder_{/*shared=*/true};
};

// The reference rows the central actions work on: producer 10 is used by article 1,
// producer 11 is not; article group 20; supplier 5; delivery 15.
inline std::vector<std::string> CatalogueRows() {
  return {
      "INSERT INTO PRODUCER (ID, NAME, IS_ACTIVE) VALUES (10, 'Софарма', 'T')",
      "INSERT INTO PRODUCER (ID, NAME, IS_ACTIVE) VALUES (11, 'Актавис', 'T')",
      "INSERT INTO ARTICLE_GROUP (ID, NAME) VALUES (20, 'Лекарства')",
      "INSERT INTO SUPPLIER (ID, NAME) VALUES (5, 'Фьоникс')",
      "INSERT INTO ARTICLE (ID, GROUP_ID, PRODUCER_ID, NAME) VALUES (1, 20, 10, 'Аналгин')",
      "INSERT INTO DELIVERY (ID, SUPPLIER_ID, DELIVERY_DATE) VALUES (15, 5, '2021-04-01')",
  };
}

// The stored form of an object.
inline std::string StoredForm(const TNomenklatureObject& object) {
  TMemoryStream stream;
  SaveToStream(object, stream);
  return stream.ToString();
}

// The stored form of producer `id` named `name`.
inline std::string ProducerForm(int id, const std::string& name, bool active = false) {
  TProducer producer(nullptr);
  producer.SetID(id);
  producer.SetProdName(name);
  if (active) producer.SetisActive(true);
  return StoredForm(producer);
}

// `count` queued updates of producers 101, 102, ..., request IDs 1, 2, ..., one a minute.
inline std::vector<TQueuedRequest> ProducerRequests(int count) {
  std::vector<TQueuedRequest> requests;
  for (int i = 1; i <= count; ++i) {
    requests.push_back({i, 4, 2, "2026-12-15 10:0" + std::to_string(i) + ":00",
                        "заявка " + std::to_string(i),
                        ProducerForm(100 + i, "Производител " + std::to_string(i))});
  }
  return requests;
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The raw JSON value of `name` in a flat record line: a number, true/false, or a string
// with its quotes; "" when the name is absent.
inline std::string JsonField(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  size_t pos = at + key.size();
  if (pos < line.size() && line[pos] == '"') {
    size_t end = pos + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    return line.substr(pos, end + 1 - pos);
  }
  size_t end = line.find_first_of(",}]", pos);
  return line.substr(pos, end - pos);
}

inline std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// build/central-sim on a free loopback port for the length of a test, with a script and
// its data files in a folder of its own.
class TCentralSim {
 public:
  explicit TCentralSim(const std::string& script,
                       const std::map<std::string, std::string>& files = {})
      : port_(UnusedPort()) {
    for (const auto& [name, bytes] : files) WriteFile(folder_.Path() + name, bytes);
    WriteFile(folder_.Path() + "script.txt", script);
    process_ = std::make_unique<TChildProcess>(
        std::string(KEVRIN_BINARY_DIR) + "/central-sim",
        std::vector<std::string>{"--port", std::to_string(port_), "--script",
                                 folder_.Path() + "script.txt", "--record", RecordPath(),
                                 "--seconds", "600"},
        TChildProcess::TSpawnOptions{"", false, folder_.Path() + "sim-output.txt", ""});
    const bool listening = WaitFor(
        [&] {
          return ReadFile(folder_.Path() + "sim-output.txt").find("listening") != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!listening) throw std::runtime_error("central-sim did not start: " + Output());
  }
  ~TCentralSim() {
    if (process_) {
      ::kill(process_->Pid(), SIGTERM);
      if (!process_->Wait(std::chrono::seconds(10))) process_->Kill();
    }
  }

  int Port() const { return port_; }
  std::string RecordPath() const { return folder_.Path() + "record.jsonl"; }
  std::string Output() const { return ReadFile(folder_.Path() + "sim-output.txt"); }

  std::vector<std::string> Records() const {
    std::vector<std::string> lines;
    std::string text = ReadFile(RecordPath());
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  bool WaitRecords(size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return WaitFor([&] { return Records().size() >= count; }, timeout);
  }

 private:
  TTempFolder folder_{/*shared=*/true};
  int port_;
  std::unique_ptr<TChildProcess> process_;
};

// A test with a home folder of its own and the service log open in it.
class TLoggedHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterProtocolClasses();
    SetHomeFolder(home_.Path());
    ServiceLog().Open();
  }
  void TearDown() override {
    ServiceLog().Close();
    SetHomeFolder("");
  }
  // Every log file of the home folder, joined.
  std::string Log() const {
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(home_.Path())) {
      if (entry.path().extension() == ".log") log += ReadFile(entry.path().string());
    }
    return log;
  }

  TTempFolder home_;
};

// A pass against central-sim on a loopback port, with an object data folder in the home
// folder.
class TSyncPassTest : public TLoggedHomeTest {
 protected:
  TNomSyncEnvironment Environment(const TSyncDatabase& db, int port) const {
    TNomSyncEnvironment env;
    env.settings = db.Settings();
    env.settings.LorvanCentralServerIPAddress = "127.0.0.1";
    env.settings.LorvanCentralServerCommunicationPort = port;
    env.settings.NomObjectDataDir = home_.Path() + "objects/";
    std::filesystem::create_directories(env.settings.NomObjectDataDir);
    return env;
  }
};

// Central-sim's script lines of a refresh reply naming a central action; `more` adds lines.
inline std::string ActionReply(const std::string& action, const std::string& more) {
  return "reply TPharmServerNomActualizationResult\nset CentralSyncAction " + action + "\n" + more;
}

// Central-sim's script lines of a confirmation reply with its next-check interval.
inline std::string ConfirmReply(int64_t next_interval) {
  return "reply TPharmServerConfirmActionResult\nset NextDataResponseCheckInterval " +
         std::to_string(next_interval) + "\n";
}

// What an article needs beside it: producer 1, shelf 2, group 1, measure names 10 to 12.
inline std::vector<std::string> ArticleRows() {
  return {
      "INSERT INTO PRODUCER (ID, NAME) VALUES (1, 'Актавис')",
      "INSERT INTO SHELF (ID, NAME) VALUES (2, 'Хладилник')",
      "INSERT INTO ARTICLE_GROUP (ID, NAME) VALUES (1, 'Лекарства')",
      "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (10, 'оп.')",
      "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (11, 'бл.')",
      "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (12, 'табл.')",
  };
}

// A refresh reply with no action.
inline constexpr const char* kNoData =
    "reply TPharmServerNomActualizationResult\nset CentralSyncAction csaNoData\n";

}  // namespace kevrin::testkit
