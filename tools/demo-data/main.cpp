// demo-data: fills the demo pharmacy database that scripts/demo has created and whose
// change capture the service has installed, and writes the objects the demo's central
// server sends.
//
//   demo-data DATABASE_FOLDER OBJECT_FOLDER
//
// Opens DATABASE_FOLDER/LorvanXP2.gdb with the embedded engine (SYSDBA), adds the catalogue
// rows the central actions work on, queues two catalogue change requests in
// NOM_UPDATE_REQUEST (a producer's new name, a new supplier), and writes
// OBJECT_FOLDER/article.bin: the stored form of a new article (ID 501) for the central
// server's data-receiving action. Exit code 0 on success.

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "database/data_module.h"
#include "database/query.h"
#include "nomenclature/article.h"
#include "nomenclature/nomenklature_object.h"
#include "nomenclature/producer.h"
#include "nomenclature/supplier.h"
#include "protocol/memory_stream.h"

namespace kevrin {
namespace {

// Run does the work in one pass: it connects, inserts the catalogue rows, queues the change
// requests, commits, and only then writes the object file. Objects are filled in memory and turned
// into bytes by StoredForm, so the request blobs and article.bin share the form SaveToStream
// produces. The pieces are tied together by literal IDs: the article names producer 10, group 20,
// shelf 2 and measure names 10 to 12, which Run inserts as rows. Changing an ID in one place means
// changing it in the other.
std::string StoredForm(const TNomenklatureObject& object) {
  TMemoryStream stream;
  SaveToStream(object, stream);
  return stream.ToString();
}

// The row carries both the name's ID and its text, and nothing here checks one against the other,
// so the pair must match the MEASURE_NAME rows inserted in Run.
TMeasureRow Measure(int32_t id, int32_t name_id, int32_t factor, std::string name,
                    std::string atomic = "F") {
  TMeasureRow row;
  row.ID = id;
  row.MEASURE_NAME_ID = name_id;
  row.FACTOR = factor;
  row.IS_ATOMIC = std::move(atomic);
  row.MeasureName = std::move(name);
  return row;
}

// A new article as the central server sends it: three measures, producer 10, group 20.
std::string ArticleForm() {
  TArticle article(nullptr);
  article.SetID(501);
  article.SetGROUP_ID(20);
  article.SetPRODUCER_ID(10);
  article.SetANAME("Paracetamol 500");
  article.SetCYR_NAME("Парацетамол 500");
  article.SetGENERICA("Paracetamolum");
  article.SetATC_CODE("N02BE01");
  article.SetACTIVE_QUANTITY("500 mg");
  article.SetDESCRIPTION("таблетки");
  article.SetBASE_PRICE(3.2);
  article.SetMAX_OVERRATE(25);
  article.SetSHELF_ID(2);
  article.SetIS_MEDICINE(true);
  article.SetDIRECT_SALE_MAX_PRICE(4);
  // These three point at the first measure appended below, by its row ID 5011 and not by its
  // MEASURE_NAME_ID 10.
  article.SetSALE_DEFAULT_MEASURE_ID(5011);
  article.SetMIN_RESERVE_MEASURE_ID(5011);
  article.SetAUTO_DELIVERY_MEASURE_ID(5011);
  article.MeasureList().Append(Measure(5011, 10, 1, "оп."));
  article.MeasureList().Append(Measure(5012, 11, 2, "бл."));
  article.MeasureList().Append(Measure(5013, 12, 20, "табл.", "T"));
  article.SetMeasuresModified(true);
  return StoredForm(article);
}

// The two pointers refer to string literals and own nothing; `data` is a std::string because it
// owns binary bytes that may include zeros.
struct TRequest {
  int id;
  int nomenclature_id;  // 4 producer, 3 supplier
  int update_action;    // 1 insert, 2 update
  const char* created;
  const char* description;
  std::string data;
};

// Returns 1 where the message has already been printed; other failures leave as exceptions, which
// main prints and also turns into 1.
int Run(const std::string& database_folder, const std::string& object_folder) {
  TSettingsValues settings;
  settings.DataBaseHost = "";
  settings.DataBaseFolder = database_folder;
  settings.DataBaseUser = "SYSDBA";
  settings.DataBasePassword = "";
  settings.ConnectToDBMaxTryCount = 0;
  TDMHooks hooks;
  hooks.report_connect_error = [](const EDatabaseError& e) {
    std::fprintf(stderr, "demo-data: %s\n", e.what());
  };
  TDM dm(settings, hooks);
  if (!dm.Connected()) return 1;

  // ARTICLE comes last because its row refers to group 20 and producer 10. The IDs are fixed and
  // no existing rows are looked up, so a second run on the same database would insert the same IDs
  // again.
  for (const char* sql : {
           "INSERT INTO PRODUCER (ID, NAME, IS_ACTIVE) VALUES (10, 'Софарма', 'T')",
           "INSERT INTO PRODUCER (ID, NAME, IS_ACTIVE) VALUES (11, 'Актавис', 'T')",
           "INSERT INTO ARTICLE_GROUP (ID, NAME) VALUES (20, 'Лекарства')",
           "INSERT INTO SUPPLIER (ID, NAME) VALUES (5, 'Фьоникс')",
           "INSERT INTO SHELF (ID, NAME) VALUES (2, 'Хладилник')",
           "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (10, 'оп.')",
           "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (11, 'бл.')",
           "INSERT INTO MEASURE_NAME (ID, NAME) VALUES (12, 'табл.')",
           "INSERT INTO ARTICLE (ID, GROUP_ID, PRODUCER_ID, NAME) VALUES (1, 20, 10, 'Аналгин')",
       }) {
    dm.ExecSQL(sql);
  }

  // ID 10 is already in PRODUCER as "Софарма", so this new name goes out as an update (2).
  // Supplier 6 has no row, only 5 does, so it goes out as an insert (1).
  TProducer producer(nullptr);
  producer.SetID(10);
  producer.SetProdName("Софарма АД");
  producer.SetisActive(true);
  TSupplier supplier(nullptr);
  supplier.SetID(6);
  supplier.SetName("Стинг АД");
  const std::vector<TRequest> requests = {
      {1, 4, 2, "2026-12-15 10:00:00", "Ново име на производител", StoredForm(producer)},
      {2, 3, 1, "2026-12-15 10:05:00", "Нов доставчик", StoredForm(supplier)},
  };
  for (const TRequest& r : requests) {
    std::unique_ptr<TQuery> q = dm.CreateQuery(
        "INSERT INTO NOM_UPDATE_REQUEST (ID, USER_ID, NOMENCLATURE_ID, UPDATE_ACTION, "
        "DATE_CREATED, DESCRIPTION, NOM_OBJECT_DATA, IS_SEND) VALUES (:ID, 1, :NOMENCLATURE_ID, "
        ":UPDATE_ACTION, CAST(:DATE_CREATED AS TIMESTAMP), :DESCRIPTION, :NOM_OBJECT_DATA, 'F')");
    q->ParamByName("ID").SetInteger(r.id);
    q->ParamByName("NOMENCLATURE_ID").SetInteger(r.nomenclature_id);
    q->ParamByName("UPDATE_ACTION").SetInteger(r.update_action);
    q->ParamByName("DATE_CREATED").SetString(r.created);
    q->ParamByName("DESCRIPTION").SetString(r.description);
    q->ParamByName("NOM_OBJECT_DATA").SetBlob(r.data);
    q->ExecSQL();
  }
  // An exception in any statement above skips this commit. A failure to write the file below comes
  // too late to undo the rows.
  dm.Commit();

  const std::string path = object_folder + "/article.bin";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ArticleForm();
  // Closing flushes the buffer, so the single check below catches a failed open, write or flush.
  out.close();
  if (!out) {
    std::fprintf(stderr, "demo-data: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kevrin

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: demo-data DATABASE_FOLDER OBJECT_FOLDER\n");
    return 2;
  }
  try {
    std::string folder = argv[1];
    // The database folder is passed on with a trailing slash: "/tmp/db" becomes "/tmp/db/". An
    // empty argument stays empty instead of turning into the root folder. The object folder needs
    // no such step, since Run adds its own slash.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return kevrin::Run(folder, argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo-data: %s\n", e.what());
    return 1;
  }
}
