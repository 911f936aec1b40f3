// The nomenclature sync of the real kevrin-service binary, in a temporary home folder,
// against the central server simulator on the loopback address and a reference pharmacy
// database with the change-capture objects installed. The binary opens the database with
// the embedded engine, so the test reads it after the process has ended.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nomenclature/article.h"
#include "nomenclature/article_fixture.h"
#include "nomenclature/article_group.h"
#include "nomenclature/producer.h"
#include "nomenclature/sql_data_pack.h"
#include "nomenclature/supplier.h"
#include "support/other_process.h"
#include "support/service_process.h"
#include "sync/sync_fixture.h"

namespace kevrin {
namespace {

using testkit::ActionReply;
using testkit::AsAnotherUser;
using testkit::ConfirmReply;
using testkit::JsonField;
using testkit::kNoData;
using testkit::ProducerForm;
using testkit::Quoted;
using testkit::ReadFile;
using testkit::StoredForm;
using testkit::TCentralSim;
using testkit::TQueuedRequest;
using testkit::TSyncDatabase;
using testkit::WaitFor;

// The service process in a home folder of its own, pointed at `db` and at the simulator's
// port; ends (SIGTERM) at the latest with the object.
class TServiceRun {
 public:
  // `before_start` is given the home folder once the settings file is written.
  TServiceRun(const TSyncDatabase& db, int port, const std::string& more_ini = "",
              int period_ms = 1500,
              const std::function<void(const std::string& home)>& before_start = nullptr) {
    // The lines end in CRLF and all belong to [Main]. `more_ini` goes last, so it can add keys to
    // [Main] or open a section of its own; a piece that holds more than one line has to bring its
    // own line ends.
    service_.WriteIni("[Main]\r\nDataBaseHost=\r\nDataBaseFolder=" + db.Folder() +
                      "\r\nConnectToDBMaxTryCount=0\r\nConnectToDBAttemptIntervalInSec=0"
                      "\r\nLorvanCentralServerIPAddress=127.0.0.1"
                      "\r\nLorvanCentralServerCommunicationPort=" +
                      std::to_string(port) + "\r\nNomSyncCheckPeriodInMiliS=" +
                      std::to_string(period_ms) + "\r\nNomObjectDataDir=" + ObjectDir() +
                      "\r\nClientPharmacyID=17\r\nClientPharmacyPassword=s3cret"
                      "\r\nUseDebugMode=1\r\n" +
                      more_ini);
    // The hook runs between writing the settings and starting the process, so whatever it puts
    // into the home folder is already there when the service first looks. It is called inside the
    // constructor, which is why callers may pass lambdas that capture their locals by reference.
    if (before_start) before_start(service_.Home());
    service_.Start();
  }
  // Tests that read the database call Terminate() themselves and check the exit code. This covers
  // the other ways out, such as a failed ASSERT that returns early. Tests declare the database and
  // the simulator before this object, so the process ends before either of them is destroyed.
  ~TServiceRun() {
    if (service_.Pid() > 0) Terminate();
  }

  // SIGTERM; the exit code, or -1 when the process did not end within 30 s (then killed).
  int Terminate() { return service_.Terminate(); }
  pid_t Pid() const { return service_.Pid(); }

  // Lies below the home folder and ends in a slash, so callers append a bare file name. The same
  // value goes into the settings as NomObjectDataDir, so the tests look where the service writes.
  std::string ObjectDir() const { return service_.Home() + "objects/"; }
  std::string Events() const { return service_.Events(); }
  std::string Log() const { return service_.Log(); }
  bool WaitLog(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // Reads the whole log again on each poll, so a line written before the call also counts. To
    // wait for a second occurrence of the same text, count the occurrences instead.
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
  }
  // The control command's output.
  std::string Control(const std::vector<std::string>& args) { return service_.Run(args).out; }

 private:
  testkit::TServiceProcess service_;
};

// A log line of the sync service.
std::string Line(const std::string& message) {
  // The closing CRLF makes a search match the message to its very end, so a longer message that
  // merely begins the same way does not pass. Tests that know only the beginning of a message
  // write the bracketed tag out themselves.
  return " [TKevrinNomSyncService] " + message + "\r\n";
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa". The log lines counted here cannot overlap, since each begins with a space and the tag
// and ends in CRLF.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Only the key and the name are set; the other fields keep what the constructor gives them. The
// result is the byte form that a queued request carries, so a test can compare it directly with
// what was sent and with the object file.
std::string SupplierForm(int id, const std::string& name) {
  TSupplier supplier(nullptr);
  supplier.SetID(id);
  supplier.SetName(name);
  return StoredForm(supplier);
}

std::string GroupForm(int id, const std::string& name) {
  TArticleGroup group(nullptr);
  group.SetID(id);
  group.SetNAME(name);
  return StoredForm(group);
}

// Each string becomes one line of the pack, in the given order. A line may be plain SQL or an
// <lvx_command> element; the tests below use both.
std::string SqlPackForm(const std::vector<std::string>& lines) {
  TSQLDataPack pack(nullptr);
  for (const std::string& line : lines) pack.SQLFB().Add(line);
  return StoredForm(pack);
}

// ---- queued change requests ----

struct TQueueFixture {
  // These three must stay above `requests`: members are initialised in the order of declaration,
  // and the initialiser of `requests` copies them.
  std::string group = GroupForm(20, "Лекарства");
  std::string producer = ProducerForm(10, "Софарма АД", true);
  std::string supplier = SupplierForm(5, "Фьоникс-2");
  // Keys out of creation order, so only DATE_CREATED gives the order.
  std::vector<TQueuedRequest> requests = {
      {1, 4, 2, "2026-12-15 10:05:00", "втора", producer},
      {2, 3, 1, "2026-12-15 10:10:00", "трета", supplier},
      {3, 2, 3, "2026-12-15 10:00:00", "първа", group},
  };
};

TEST(NomSyncBinary, SendsQueuedRequestsInCreationOrderMarksThemAndWritesTheirObjectFiles) {
  TQueueFixture fixture;
  TSyncDatabase db;
  db.Exec(testkit::CatalogueRows());
  db.Queue(fixture.requests);
  // The replies are used up in the order the requests arrive: three answers to the sends, then the
  // no-data answer to the refresh that follows. Only the first one sets RequestProceeded, yet all
  // three requests are expected to end up marked, so the mark must not depend on that field.
  TCentralSim sim(
      "password s3cret\n"
      "reply TPharmServerNomActualizationResult\nset ActionRequestID 77\nset RequestProceeded "
      "True\n"
      "reply TPharmServerNomActualizationResult\nset ActionRequestID 78\n"
      "reply TPharmServerNomActualizationResult\nset ActionRequestID 79\n" +
      std::string(kNoData));
  TServiceRun service(db, sim.Port());
  // Three sends and one refresh. It has to be an ASSERT, because the checks below index records[0]
  // to records[3].
  ASSERT_TRUE(sim.WaitRecords(4)) << service.Log();
  // The status shows the pass: nothing pending, the time of the last good exchange.
  std::string status;
  // A recorded request does not mean that the service has dealt with its reply yet, so the status
  // is polled until the count reaches zero. `status` keeps the last answer for the checks that
  // follow.
  EXPECT_TRUE(WaitFor([&] {
    status = service.Control({"CONTROL", "status", "KevrinNomSyncService"});
    return status.find("  pending requests: 0\n") != std::string::npos;
  })) << status;
  // rfind with position 0 tests only the start of the string, so this means "begins with". The
  // expected text stops inside the time because the rest changes from run to run.
  EXPECT_EQ(status.rfind("KevrinNomSyncService Running\n  last tick: 20", 0), 0u) << status;
  EXPECT_NE(status.find("  last error: none\n"), std::string::npos) << status;
  EXPECT_NE(status.find("  last exchange: 20"), std::string::npos) << status;
  const std::string json = service.Control({"CONTROL", "status", "--json"});
  EXPECT_NE(json.find("\"pending requests\":\"0\""), std::string::npos) << json;
  // The same as numbers for a monitor.
  const std::string metrics =
      service.Control({"CONTROL", "status", "--prometheus", "KevrinNomSyncService"});
  // The leading line break ties the match to the start of a line, so a comment line that names the
  // metric does not count. The first sample is given with its value and line end; the second stops
  // before the number, because the age varies.
  for (const char* line :
       {"\nkevrin_sync_pending_requests{service=\"KevrinNomSyncService\"} 0\n",
        "\nkevrin_sync_last_exchange_age_seconds{service=\"KevrinNomSyncService\"} "}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  EXPECT_EQ(service.Terminate(), 0);

  const std::vector<std::string> records = sim.Records();
  // Listed in sending order, not in key order. `data` is a reference into `fixture`, which
  // outlives the array.
  const struct {
    const char* remark;
    const char* type;
    const char* kind;
    const std::string& data;
  } expected[] = {{"първа", "notArticleGroup", "noatDelete", fixture.group},
                  {"втора", "notProducer", "noatUpdate", fixture.producer},
                  {"трета", "notSupplier", "noatInsert", fixture.supplier}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(records[i]);
    EXPECT_EQ(JsonField(records[i], "class"), Quoted("TPharmServerNomActualizationCommand1"));
    EXPECT_EQ(JsonField(records[i], "Remark"), Quoted(expected[i].remark));
    EXPECT_EQ(JsonField(records[i], "NomObjectType"), Quoted(expected[i].type));
    EXPECT_EQ(JsonField(records[i], "NomObjectActualizationType"), Quoted(expected[i].kind));
    // JsonField returns the raw JSON text, so numbers and booleans are compared bare, while
    // strings need Quoted(). PacketSize is the length in bytes, which for Cyrillic text is more
    // than the number of letters.
    EXPECT_EQ(JsonField(records[i], "PacketSize"), std::to_string(expected[i].data.size()));
    EXPECT_EQ(JsonField(records[i], "data_hex"), Quoted(testkit::Hex(expected[i].data)));
    EXPECT_EQ(JsonField(records[i], "password_ok"), "true");
    EXPECT_NE(records[i].find("\"CustomerCode=17\""), std::string::npos);
  }
  EXPECT_EQ(JsonField(records[3], "class"), Quoted("TPharmServerRefreshDataCommand1"));

  // A row reads key, processed flag, ActionRequestID, last error. The ids were handed out in
  // sending order, so key 3 went first and has 77, key 1 has 78 and key 2 has 79.
  EXPECT_EQ(db.Queue(),
            (std::vector<std::string>{"1|T|78|<null>", "2|T|79|<null>", "3|T|77|<null>"}));
  // The file is named after the id the server returned, not after the queue key, and the extension
  // depends on the object type and the kind of change: .AGDD for the deleted group, .PUD for the
  // updated producer, .SID for the inserted supplier. The content is the object data exactly as it
  // was queued.
  EXPECT_EQ(ReadFile(service.ObjectDir() + "77.AGDD"), fixture.group);
  EXPECT_EQ(ReadFile(service.ObjectDir() + "78.PUD"), fixture.producer);
  EXPECT_EQ(ReadFile(service.ObjectDir() + "79.SID"), fixture.supplier);
  const std::string log = service.Log();
  EXPECT_NE(log.find(Line("Starting in debug mode.")), std::string::npos) << log;
  EXPECT_EQ(log.find("Error Cmd Send"), std::string::npos) << log;
}

TEST(NomSyncBinary, AnObjectDataFileIsNeverWrittenThroughWhatAnotherUserPutInItsPlace) {
  // The folder was open to others when the name was planted and closed before the start
  // (the start refuses a folder others may write).
  const std::string producer = ProducerForm(10, "Софарма АД", true);
  // `plant` runs as the other user and returns whether the entry was really created; without that,
  // a case could pass with nothing in the way.
  struct TCase {
    const char* what;
    std::function<bool(const std::string& file, const std::string& elsewhere)> plant;
    const char* refused;  // the end of the log line, or nullptr when the file is written
  };
  // Three kinds of entry must be left alone and reported, while a regular file must give way to
  // the service's own. In each case the exchange with the server is expected to go on as usual.
  const TCase cases[] = {
      {"a link to a file of root",
       [](const std::string& file, const std::string& elsewhere) {
         return ::symlink((elsewhere + "shadow").c_str(), file.c_str()) == 0;
       },
       "a symbolic link is in its place; it is left as it is"},
      {"a dangling link into a folder of root",
       [](const std::string& file, const std::string& elsewhere) {
         // The target does not exist. An ordinary open with O_CREAT would follow the link and
         // create the target, which is why the test later checks that "made-by-root" did not
         // appear.
         return ::symlink((elsewhere + "made-by-root").c_str(), file.c_str()) == 0;
       },
       "a symbolic link is in its place; it is left as it is"},
      {"a FIFO",
       [](const std::string& file, const std::string&) {
         // Opening a FIFO for writing normally blocks until a reader comes, and here none does. A
         // service that simply opened the name would hang, and the wait for the second record
         // would fail.
         return ::mkfifo(file.c_str(), 0666) == 0;
       },
       "something other than a regular file is in its place; it is left as it is"},
      {"a regular file of the other user",
       [](const std::string& file, const std::string&) {
         // O_EXCL makes the call fail if the name already exists, so success proves that the file
         // is new and belongs to the other user. That ownership is what the uid check at the end
         // relies on.
         const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         return fd >= 0 && ::close(fd) == 0;
       },
       nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, outside the service's home. Mode 0755 lets the other user reach
    // it but not create anything in it, so a change found there later can only come from a process
    // with more rights.
    testkit::TTempFolder elsewhere;
    ::chmod(elsewhere.Path().c_str(), 0755);
    testkit::WriteFile(elsewhere.Path() + "shadow", "root:secret\n");
    TSyncDatabase db;
    db.Exec(testkit::CatalogueRows());
    db.Queue({{1, 4, 2, "2026-12-15 10:05:00", "втора", producer}});
    TCentralSim sim(
        "password s3cret\n"
        "reply TPharmServerNomActualizationResult\nset ActionRequestID 77\n" +
        std::string(kNoData));
    bool planted = false;
    // The lambda has run by the time the constructor returns, so `planted` is final when it is
    // checked below. If planting failed, the ASSERT returns and the destructor ends the service
    // that has already started.
    TServiceRun service(db, sim.Port(), "", 1500, [&](const std::string& home) {
      const std::string objects = home + "objects/";
      ::chmod(home.c_str(), 0755);
      ::mkdir(objects.c_str(), 0777);
      ::chmod(objects.c_str(), 0777);
      // The name can be known in advance: the script answers with ActionRequestID 77, and the
      // queued request is a producer update, which gives 77.PUD. The objects folder is open to
      // others only around this call.
      planted = AsAnotherUser([&] { return c.plant(objects + "77.PUD", elsewhere.Path()); });
      ::chmod(objects.c_str(), 0755);
    });
    ASSERT_TRUE(planted);
    const std::string file = service.ObjectDir() + "77.PUD";
    // One send and one refresh. The refresh is expected in the refused cases as well, so a file
    // that cannot be saved must not end the pass.
    ASSERT_TRUE(sim.WaitRecords(2)) << service.Log();
    if (c.refused != nullptr) {
      EXPECT_TRUE(
          service.WaitLog("Failed to save Nom Object Data for ActionRequestID = 77 | "
                          "Грешка: Cannot write the file \"" +
                          file + "\": " + c.refused + "\r\n"))
          << service.Log();
    }
    EXPECT_EQ(service.Terminate(), 0);
    // The request counts as sent even when its file was refused. The mark follows the server's
    // acceptance, and the file is only a local copy; a request left pending would go out a second
    // time.
    EXPECT_EQ(db.Queue(), (std::vector<std::string>{"1|T|77|<null>"}));
    EXPECT_EQ(ReadFile(elsewhere.Path() + "shadow"), "root:secret\n");
    EXPECT_FALSE(std::filesystem::exists(elsewhere.Path() + "made-by-root"));
    struct stat st {};
    // lstat looks at the entry itself. stat would follow the planted links, report the owner of
    // the target in the first case and fail on the dangling link in the second.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    if (c.refused == nullptr) {
      EXPECT_EQ(ReadFile(file), producer);
      // Writing into the existing file would leave it with the other user as its owner. Uid 0
      // together with mode 0644 shows that a new file took its place. The check needs the service
      // to run as root, just as AsAnotherUser needs the rights to change user.
      EXPECT_EQ(st.st_uid, 0u) << "the service's own file, not the other user's";
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else {
      EXPECT_EQ(st.st_uid, 65534u) << "what was planted stays as it was";
    }
  }
}

TEST(NomSyncBinary, ASecondRequestThatFailsKeepsItsErrorAndHoldsBackTheThird) {
  TQueueFixture fixture;
  TSyncDatabase db;
  db.Queue(fixture.requests);
  TCentralSim sim(
      "reply TPharmServerNomActualizationResult\nset ActionRequestID 77\n"
      "reply TPharmServerNomActualizationResult\nset ErrorMessage Производителят е блокиран\n" +
      std::string(kNoData));
  TServiceRun service(db, sim.Port());
  // Two sends and one refresh; a fourth record would be possible only if a later tick came before
  // the stop. The sends are records 0 and 1 because the queue is taken by creation time: key 3,
  // then key 1.
  ASSERT_TRUE(sim.WaitRecords(3)) << service.Log();
  EXPECT_EQ(service.Terminate(), 0);

  const std::vector<std::string> records = sim.Records();
  EXPECT_EQ(JsonField(records[0], "Remark"), Quoted("първа"));
  EXPECT_EQ(JsonField(records[1], "Remark"), Quoted("втора"));
  // The refresh loop runs after a failed send.
  EXPECT_EQ(JsonField(records[2], "class"), Quoted("TPharmServerRefreshDataCommand1"));
  // Key 3 was accepted with 77. Key 1 keeps the server's message and stays pending. Key 2 comes
  // last by time and has neither an id nor an error, which shows that it was never tried: a later
  // request must not overtake a failed one.
  EXPECT_EQ(db.Queue(), (std::vector<std::string>{"1|F|<null>|Производителят е блокиран",
                                                  "2|F|<null>|<null>", "3|T|77|<null>"}));
  // The failure is logged twice in different words, once as a plain error and once as a failed
  // send, and both lines are expected.
  const std::string log = service.Log();
  EXPECT_NE(log.find(Line("Грешка: Производителят е блокиран")), std::string::npos) << log;
  EXPECT_NE(log.find(Line("Error Cmd Send: Производителят е блокиран")), std::string::npos) << log;
}

TEST(NomSyncBinary, ARequestWhoseObjectNoLongerDecodesIsRefusedAndEndsThePass) {
  TSyncDatabase db;
  db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "повредена", "\x10\x00\x00\x00not zlib"},
            {2, 4, 2, "2026-12-15 10:05:00", "здрава", ProducerForm(10, "Софарма", true)}});
  TCentralSim sim(kNoData);
  TServiceRun service(db, sim.Port());
  // The refusal goes to the log and to the event list. They are waited for one after the other,
  // because the text being in the log does not mean that the event is there already.
  ASSERT_TRUE(service.WaitLog("Отказана заявка!")) << service.Log();
  ASSERT_TRUE(
      WaitFor([&] { return service.Events().find("Отказана заявка!") != std::string::npos; }));
  EXPECT_EQ(service.Terminate(), 0);

  const std::vector<std::string> queue = db.Queue();
  ASSERT_EQ(queue.size(), 2u);
  // Unlike a failed send, a refused request is marked T although it has no ActionRequestID. It
  // would fail the same way on each try, so leaving it pending would block the queue for good.
  // Only the beginning is compared, since the text in the brackets carries details of the decoding
  // error.
  EXPECT_EQ(
      queue[0].rfind("1|T|<null>|Отказана заявка! Причина: Променена структура на данните! (", 0),
      0u)
      << queue[0];
  EXPECT_EQ(queue[1], "2|F|<null>|<null>");
  EXPECT_NE(service.Log().find(" [TKevrinNomSyncService] Отказана заявка! Причина: Променена "
                               "структура на данните! (NOM_UPDATE_REQUEST.ID = 1: "),
            std::string::npos)
      << service.Log();
  // The error ends the tick: neither the later request nor a refresh went out.
  EXPECT_EQ(sim.Records().size(), 0u);
  EXPECT_NE(service.Events().find("Отказана заявка! Причина: Променена структура на данните!"),
            std::string::npos)
      << service.Events();
}

TEST(NomSyncBinary, ASendReplyAskingAgainRunsTheCentralActionsBeforeTheNextRequest) {
  TSyncDatabase db;
  db.Exec(testkit::CatalogueRows());
  db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "първа", ProducerForm(10, "Софарма", true)},
            {2, 4, 2, "2026-12-15 10:05:00", "втора", ProducerForm(11, "Актавис", true)}});
  // The interval of -1 in the first send's reply asks the service to fetch the waiting actions at
  // once, before the next queued request. The confirmation's reply carries 0, which ends that
  // round, and the second request follows.
  TCentralSim sim(
      "reply TPharmServerNomActualizationResult\nset ActionRequestID 77\n"
      "set NextDataResponseCheckInterval -1\n" +
      ActionReply("csaCheck",
                  "set NomObjectType notProducer\nset NomCheckReason ncrDelete\nset NomKey "
                  "11\nset ActionRequestID 700\n") +
      ConfirmReply(0) + "reply TPharmServerNomActualizationResult\nset ActionRequestID 78\n" +
      kNoData);
  TServiceRun service(db, sim.Port());
  ASSERT_TRUE(sim.WaitRecords(5)) << service.Log();
  EXPECT_EQ(service.Terminate(), 0);

  const std::vector<std::string> records = sim.Records();
  // The full order: send, refresh, confirm, second send, closing refresh. Without the -1 the two
  // sends would be next to each other.
  const char* const classes[] = {
      "TPharmServerNomActualizationCommand1", "TPharmServerRefreshDataCommand1",
      "TPharmServerConfirmActionCommand", "TPharmServerNomActualizationCommand1",
      "TPharmServerRefreshDataCommand1"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(JsonField(records[i], "class"), Quoted(classes[i])) << i;
  EXPECT_EQ(JsonField(records[2], "ActionRequestID"), "700");
  // Producer 11 is used by no article, so the check for a delete answers true.
  EXPECT_EQ(JsonField(records[2], "CheckResult"), "true");
  EXPECT_EQ(db.Queue(), (std::vector<std::string>{"1|T|77|<null>", "2|T|78|<null>"}));
}

// ---- central actions ----

TEST(NomSyncBinary, CarriesOutAScriptedSeriesOfCentralActionsAndConfirmsEach) {
  TSyncDatabase db;
  db.Exec(testkit::CatalogueRows());
  // Seven actions, each fetched by a refresh and answered by a confirmation. ConfirmReply(-1)
  // makes the service ask again at once, so the whole series runs in one pass instead of one
  // action per tick.
  TCentralSim sim(
      // a supplier has no central lock: nothing local, confirmed
      ActionReply("csaLock",
                  "set NomObjectType notSupplier\nset NomKey 5\nset ActionRequestID 301\n") +
          ConfirmReply(-1) +
          // producer 10 is used by an article, 11 is not
          ActionReply("csaCheck",
                      "set NomObjectType notProducer\nset NomCheckReason ncrDelete\nset NomKey "
                      "10\nset ActionRequestID 302\n") +
          ConfirmReply(-1) +
          ActionReply("csaCheck",
                      "set NomObjectType notProducer\nset NomCheckReason ncrDelete\nset NomKey "
                      "11\nset ActionRequestID 303\n") +
          ConfirmReply(-1) +
          // an update of a group passes without a query
          ActionReply("csaCheck",
                      "set NomObjectType notArticleGroup\nset NomCheckReason ncrUpdate\nset NomKey "
                      "20\nset ActionRequestID 304\ndata group.bin\n") +
          ConfirmReply(-1) +
          // an SQL data pack inserting a payment answers with its key
          ActionReply("csaDataReceiving",
                      "set NomObjectType notSQLDataPack\nset NomCheckReason ncrInsert\nset "
                      "ActionRequestID 305\ndata pay.bin\n") +
          ConfirmReply(-1) +
          // received data of a producer
          ActionReply("csaDataReceiving",
                      "set NomObjectType notProducer\nset NomCheckReason ncrUpdate\nset NomKey "
                      "11\nset ActionRequestID 306\ndata producer.bin\n") +
          ConfirmReply(-1) +
          // a health-insurance note is no error
          ActionReply("csaDataReceiving",
                      "set NomObjectType notProducer\nset NomCheckReason ncrDelete\nset NomKey "
                      "11\nset ActionRequestID 311\nset ErrorMessage  акт. нзок - нова "
                      "стока \n") +
          ConfirmReply(-1) + kNoData,
      {{"group.bin", GroupForm(20, "Лекарства Rx")},
       {"pay.bin", SqlPackForm({"<lvx_command>PAY:I:15:0:2:03.04.2021:12.50</lvx_command>"})},
       {"producer.bin", ProducerForm(11, "Актавис ЕАД", true)}});
  TServiceRun service(db, sim.Port());
  // Seven pairs of refresh and confirmation make 14 records, and the refresh that gets the no-data
  // answer is the 15th.
  ASSERT_TRUE(sim.WaitRecords(15)) << service.Log();
  EXPECT_EQ(service.Terminate(), 0);

  const std::vector<std::string> records = sim.Records();
  const struct {
    const char* id;
    const char* action;
    const char* reason;
    const char* result;
    const char* response;
  } confirmations[] = {
      {"301", "csaLock", "ncrNone", "true", ""},
      {"302", "csaCheck", "ncrDelete", "false", ""},
      {"303", "csaCheck", "ncrDelete", "true", ""},
      {"304", "csaCheck", "ncrUpdate", "true", ""},
      {"305", "csaDataReceiving", "ncrInsert", "true", "1001"},
      {"306", "csaDataReceiving", "ncrUpdate", "true", ""},
      {"311", "csaDataReceiving", "ncrDelete", "true", ""},
  };
  // Refreshes have the even indexes and confirmations the odd ones: action 302 has i = 1, so its
  // refresh is records[2] and its confirmation records[3].
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(JsonField(records[2 * i], "class"), Quoted("TPharmServerRefreshDataCommand1"));
    const std::string& confirm = records[2 * i + 1];
    EXPECT_EQ(JsonField(confirm, "class"), Quoted("TPharmServerConfirmActionCommand")) << confirm;
    EXPECT_EQ(JsonField(confirm, "ActionRequestID"), confirmations[i].id) << confirm;
    EXPECT_EQ(JsonField(confirm, "CentralSyncAction"), Quoted(confirmations[i].action)) << confirm;
    EXPECT_EQ(JsonField(confirm, "NomCheckReason"), Quoted(confirmations[i].reason)) << confirm;
    EXPECT_EQ(JsonField(confirm, "CheckResult"), confirmations[i].result) << confirm;
    EXPECT_EQ(JsonField(confirm, "ResponseText"), Quoted(confirmations[i].response)) << confirm;
  }
  // csaNoData: no confirmation.
  EXPECT_EQ(JsonField(records[14], "class"), Quoted("TPharmServerRefreshDataCommand1"));

  // Shows how the pack line "PAY:I:15:0:2:03.04.2021:12.50" is read: delivery 15, payment type 2,
  // the date with the day first, so 3 April 2021, and the amount 12.50. The key 1001 is the one
  // sent back in the confirmation of 305.
  EXPECT_EQ(db.Row("SELECT ID, DELIVERY_ID, PAYMENT_DATE, AMOUNT, PAYMENT_TYPE_ID FROM PAYMENT"),
            "1001|15|2021-04-03|12.5|2");
  // The checks changed nothing; the received producer was saved, then deleted.
  EXPECT_EQ(db.Rows("SELECT ID, NAME FROM PRODUCER ORDER BY ID"),
            (std::vector<std::string>{"10|Софарма"}));
  // The check of 304 carried the group under the name "Лекарства Rx". The old name is still
  // stored, so a check only answers and does not save the object that comes with it.
  EXPECT_EQ(db.Row("SELECT NAME FROM ARTICLE_GROUP WHERE ID = 20"), "Лекарства");
  const std::string log = service.Log();
  // The log's number for an object type is not the one in the request queue: a supplier is 2 here
  // and 3 in a queued request. Keep this in mind when comparing the two.
  EXPECT_NE(log.find(Line("lock nom_type: 2, nom_key: 5")), std::string::npos) << log;
  EXPECT_NE(log.find(Line("check: nomcheckreason: 3 nomkey: 10")), std::string::npos) << log;
  EXPECT_NE(log.find(Line("check result: F")), std::string::npos) << log;
  EXPECT_NE(log.find(Line("data receiving: ncr=1")), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, Line("After Confirm...")), 7u) << log;
  // The note that came with action 311 is written in lower case with spaces around it, and it must
  // neither stop the confirmation nor reach the log as an error.
  EXPECT_EQ(log.find("нзок"), std::string::npos) << log;
}

TEST(NomSyncBinary, AFailedSaveOrDeleteIsLoggedAndNotConfirmed) {
  TSyncDatabase db;
  db.Exec(testkit::CatalogueRows());
  TCentralSim sim(
      ActionReply("csaDataReceiving",
                  "set NomObjectType notSQLDataPack\nset NomCheckReason ncrInsert\nset "
                  "ActionRequestID 401\ndata bad.bin\n") +
          // the next tick: a producer that is still used cannot be deleted
          ActionReply("csaDataReceiving",
                      "set NomObjectType notProducer\nset NomCheckReason ncrDelete\nset NomKey "
                      "10\nset ActionRequestID 402\n") +
          kNoData,
      {{"bad.bin", SqlPackForm({"INSERT INTO NO_SUCH_TABLE (ID) VALUES (1);"})}});
  // Each failure ends its tick, so the second action and the closing refresh need ticks of their
  // own. The short period of 700 ms keeps the test quick.
  TServiceRun service(db, sim.Port(), "", 700);
  ASSERT_TRUE(sim.WaitRecords(3)) << service.Log();
  EXPECT_EQ(service.Terminate(), 0);

  // All the records are refreshes. A confirmation would tell the server that the change was made
  // here, so after a failed save or delete none may be sent.
  for (const std::string& record : sim.Records()) {
    EXPECT_EQ(JsonField(record, "class"), Quoted("TPharmServerRefreshDataCommand1")) << record;
  }
  const std::string log = service.Log();
  // The data pack's own error first, then the sync's.
  const size_t own = log.find("NO_SUCH_TABLE");
  // The first "Грешка: " is the log's prefix, and the message itself starts with the same word,
  // hence the repetition. The count of 2 below stands for one failed save and one failed delete.
  const size_t sync = log.find(Line("Грешка: Грешка при редактиране на номенклатурата!"));
  EXPECT_NE(own, std::string::npos) << log;
  EXPECT_LT(own, sync) << log;
  EXPECT_EQ(CountOf(log, Line("Грешка: Грешка при редактиране на номенклатурата!")), 2u) << log;
  EXPECT_EQ(log.find("After Confirm..."), std::string::npos) << log;
  EXPECT_EQ(db.Rows("SELECT ID FROM PRODUCER WHERE ID = 10"), (std::vector<std::string>{"10"}));
}

TEST(NomSyncBinary, TheServersIntervalDelaysTheNextTickOnlyOnce) {
  TSyncDatabase db;
  // The first pass is a refresh and a confirmation whose reply sets 5000 ms. Two no-data refreshes
  // follow, so that both the delayed gap and the normal one after it can be measured.
  TCentralSim sim(ActionReply("csaLock", "set NomObjectType notSupplier\nset NomKey 5\n") +
                  ConfirmReply(5000) + kNoData + kNoData);
  TServiceRun service(db, sim.Port(), "", 700);
  ASSERT_TRUE(sim.WaitRecords(4, std::chrono::seconds(40))) << service.Log();
  EXPECT_EQ(service.Terminate(), 0);

  const std::vector<std::string> r = sim.Records();
  // Uses the simulator's own time stamps, so delays in the test's polling do not affect the
  // measured gaps.
  const auto time = [&](size_t i) { return std::stol(JsonField(r[i], "time_ms")); };
  EXPECT_EQ(JsonField(r[1], "class"), Quoted("TPharmServerConfirmActionCommand"));
  // 5000 ms after the confirmation; then the setting again (csaNoData leaves it alone).
  EXPECT_GE(time(2) - time(1), 4900);
  // The gap should be back at about 700 ms. Below 4000 shows that the 5000 was not used again, and
  // at least 650 shows that the service waited at all; the 50 ms are left for timer and transfer
  // differences, as the 100 ms are above.
  EXPECT_LT(time(3) - time(2), 4000);
  EXPECT_GE(time(3) - time(2), 650);
}

TEST(NomSyncBinary, AStopEndsAPassWhileTheServerKeepsAskingAgain) {
  TSyncDatabase db;
  // The script repeats without end, and each confirmation asks for another refresh, so the pass
  // never comes to an end by itself. Only a stop that is checked between the rounds can end it.
  TCentralSim sim("loop\n" +
                  ActionReply("csaLock", "set NomObjectType notSupplier\nset NomKey 5\n") +
                  ConfirmReply(-1));
  TServiceRun service(db, sim.Port(), "", 300);
  ASSERT_TRUE(sim.WaitRecords(20)) << service.Log();
  EXPECT_EQ(service.Control({"CONTROL", "stop", "KevrinNomSyncService"}),
            "KevrinNomSyncService Stopped\n");
  // Counted after the control command has reported the service stopped. A round is one refresh and
  // one confirmation, so at most two more records may arrive; during the 500 ms pause a pass still
  // running would add far more.
  const size_t after_stop = sim.Records().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // At most the round under way when the stop came.
  EXPECT_LE(sim.Records().size(), after_stop + 2);
  EXPECT_EQ(service.Terminate(), 0);
}

// ---- articles ----

// What an article needs beside it (testkit::ArticleRows) and measure name 13; article 8 is
// centrally locked.
std::vector<std::string> ArticleRows() {
  // Has the same name as the testkit function it extends, which is therefore called with its
  // namespace and is not in the using list above. Article 8 gets a lock row but no row in ARTICLE,
  // so the unlock test works on the lock row alone.
  std::vector<std::string> rows = testkit::ArticleRows();
  rows.push_back("INSERT INTO MEASURE_NAME (ID, NAME) VALUES (13, 'капс.')");
  rows.push_back("INSERT INTO ARTICLE_LOCK_INFO (ARTICLE_ID, IS_CENTRAL_LOCKED) VALUES (8, 'T')");
  return rows;
}

// The article is named after its key, "Aspirin 5" for 5, and has three measures, which is what the
// row checks below expect.
std::string ArticleForm(int id) {
  TArticle article(nullptr);
  testkit::FillArticle(article, id, true);
  return StoredForm(article);
}

TEST(NomSyncBinary, LocksUnlocksAndReceivesArticles) {
  TSyncDatabase db;
  db.Exec(ArticleRows());
  TCentralSim sim(
      // article 7 does not exist here: no lock is stored, the answer is false
      ActionReply("csaLock",
                  "set NomObjectType notArticle\nset NomKey 7\nset ActionRequestID 801\n") +
          ConfirmReply(-1) +
          ActionReply("csaUnlock",
                      "set NomObjectType notArticle\nset NomKey 8\nset ActionRequestID 802\n") +
          ConfirmReply(-1) +
          // a new article: saved with its history row, committed, its central lock cleared
          ActionReply("csaDataReceiving",
                      "set NomObjectType notArticle\nset NomCheckReason ncrInsert\nset NomKey "
                      "5\nset ActionRequestID 803\ndata article5.bin\n") +
          ConfirmReply(-1) +
          // the health-insurance list's actualization: saved without a history row
          ActionReply("csaDataReceiving",
                      "set NomObjectType notArticle\nset NomCheckReason ncrInsert\nset NomKey "
                      "6\nset ActionRequestID 804\nset ErrorMessage акт. НЗОК - нова стока\n"
                      "data article6.bin\n") +
          ConfirmReply(-1) + kNoData,
      {{"article5.bin", ArticleForm(5)}, {"article6.bin", ArticleForm(6)}});
  TServiceRun service(db, sim.Port());
  ASSERT_TRUE(sim.WaitRecords(9)) << service.Log();
  EXPECT_EQ(service.Terminate(), 0);

  const std::vector<std::string> records = sim.Records();
  const char* const ids[] = {"801", "802", "803", "804"};
  const char* const results[] = {"false", "true", "true", "true"};
  // Four pairs of refresh and confirmation, with the confirmations at 1, 3, 5 and 7, and a ninth
  // record for the closing refresh. A lock that could not be carried out is still confirmed, with
  // the result false, unlike a failed save, which is not confirmed at all.
  for (size_t i = 0; i < 4; ++i) {
    const std::string& confirm = records[2 * i + 1];
    EXPECT_EQ(JsonField(confirm, "class"), Quoted("TPharmServerConfirmActionCommand")) << confirm;
    EXPECT_EQ(JsonField(confirm, "ActionRequestID"), ids[i]) << confirm;
    EXPECT_EQ(JsonField(confirm, "CheckResult"), results[i]) << confirm;
  }
  // Article 7 has no row, because its lock was refused. Row 8 was T before the unlock. Rows 5 and
  // 6 did not exist before; receiving the articles created them as not locked.
  EXPECT_EQ(db.Rows("SELECT ARTICLE_ID, IS_CENTRAL_LOCKED, LOCK_REASON FROM ARTICLE_LOCK_INFO "
                    "ORDER BY ARTICLE_ID"),
            (std::vector<std::string>{"5|F|<null>", "6|F|<null>", "8|F|<null>"}));
  EXPECT_NE(service.Log().find(Line("Заключване на несъществуваща стока (7)! Действието не е "
                                    "изпълнено.")),
            std::string::npos)
      << service.Log();
  EXPECT_EQ(db.Rows("SELECT ID, NAME FROM ARTICLE ORDER BY ID"),
            (std::vector<std::string>{"5|Aspirin 5", "6|Aspirin 6"}));
  EXPECT_EQ(db.Rows("SELECT ARTICLE_ID, COUNT(*) FROM MEASURE GROUP BY ARTICLE_ID"),
            (std::vector<std::string>{"5|3", "6|3"}));
  // Both articles were saved, but only request 803 left a history row. The note about the
  // health-insurance list in 804 is what makes the difference.
  EXPECT_EQ(db.Rows("SELECT ACTION_REQUEST_ID, ARTICLE_ID FROM ARTICLE_NZOK_HISTORY"),
            (std::vector<std::string>{"803|5"}));
}

TEST(NomSyncBinary, ATakenArticleUpdateLeavesItsObjectFile) {
  TSyncDatabase db;
  db.Queue({{1, 1, 2, "2026-12-15 10:00:00", "стока", ArticleForm(5)}});
  TCentralSim sim("reply TPharmServerNomActualizationResult\nset ActionRequestID 77\n" +
                  std::string(kNoData));
  TServiceRun service(db, sim.Port());
  ASSERT_TRUE(sim.WaitRecords(2)) << service.Log();
  EXPECT_EQ(service.Terminate(), 0);

  const std::vector<std::string> records = sim.Records();
  EXPECT_EQ(JsonField(records[0], "NomObjectType"), Quoted("notArticle"));
  EXPECT_EQ(JsonField(records[0], "NomObjectActualizationType"), Quoted("noatUpdate"));
  EXPECT_EQ(db.Queue(), (std::vector<std::string>{"1|T|77|<null>"}));
  // The file holds what went out: the article written afresh in its stored form.
  const std::string file = ReadFile(service.ObjectDir() + "77.AUD");
  // Without this check a missing file would pass the comparison below whenever the sent data were
  // empty too. The file is compared with what was sent, not with ArticleForm(5), because the
  // article is written anew before sending and its bytes may differ from the queued ones.
  EXPECT_FALSE(file.empty());
  EXPECT_EQ(JsonField(records[0], "data_hex"), Quoted(testkit::Hex(file)));
}

// ---- faults ----

struct TFaultCase {
  // Describes one way the exchange can go wrong and what must remain of it. The stored error and
  // the log lines are compared as beginnings only, so a case can leave out parts that vary, such
  // as the socket error number.
  const char* name;
  std::string script;        // "" : nothing listens
  std::string stored_error;  // LAST_ERROR_MESSAGE begins with it
  std::vector<std::string> log_lines;
};

// LAST_ERROR_MESSAGE of a row of TSyncDatabase::Queue().
std::string StoredError(const std::string& row) {
  // Skips three separators and takes all the rest, so a '|' inside the message itself is kept. In
  // "1|F|<null>|text" the separators are at 1, 3 and 10, and the message starts at 11.
  size_t at = 0;
  for (int i = 0; i < 3; ++i) at = row.find('|', at) + 1;
  return row.substr(at);
}

TEST(NomSyncBinary, FaultsKeepTheRequestPendingWithItsError) {
  // 250 characters against the 200 that the column keeps. The stored message must be the first
  // 200, while the log shows all 250. Plain ASCII is used so that bytes and characters are the
  // same number.
  const std::string long_error(250, 'x');
  const TFaultCase cases[] = {
      {"server down",
       "",
       "Грешка при свързването с 127.0.0.1. \r\n",
       {"Error Cmd Send: Грешка при свързването с 127.0.0.1. | Socket Error # "}},
      {"closed without a reply",
       "close\nclose\n",
       "Грешка: Connection Closed Gracefully.",
       {"Error Cmd Send: Грешка: Connection Closed Gracefully.",
        "Проверете версията на централните услуги!\r\n", "Грешка: Connection Closed Gracefully."}},
      {"invalid credentials block",
       "reply TPharmServerNomActualizationResult\ncustomer empty\nset ActionRequestID 90\n" +
           std::string(kNoData),
       "Грешка при получаване на данни за достъпа от централния сървър!",
       {"Грешка: Грешка при получаване на данни за достъпа от централния сървър!",
        "Error Cmd Send: Грешка при получаване на данни за достъпа от централния сървър!"}},
      {"not authorised",
       "reply TPharmServerNomActualizationResult\ncustomer unauthorized\nset ActionRequestID 90\n" +
           std::string(kNoData),
       "Непозната аптека или грешна парола за достъп до централния сървър!",
       {"Грешка: Непозната аптека или грешна парола за достъп до централния сървър!",
        "Error Cmd Send: Непозната аптека"}},
      {"an error longer than the column",
       "reply TPharmServerNomActualizationResult\nset ErrorMessage " + long_error + "\n" + kNoData,
       std::string(200, 'x'),
       {"Error Cmd Send: " + long_error}},
  };
  for (const TFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSyncDatabase db;
    db.Queue({{1, 4, 2, "2026-12-15 10:00:00", "заявка", ProducerForm(10, "Софарма", true)}});
    // Declared before the service so that it outlives the process that talks to it. It stays empty
    // in the "server down" case, where the port is one on which nothing listens.
    std::unique_ptr<TCentralSim> sim;
    int port = testkit::UnusedPort();
    if (!c.script.empty()) {
      sim = std::make_unique<TCentralSim>(c.script);
      port = sim->Port();
    }
    TServiceRun service(db, port);
    ASSERT_TRUE(service.WaitLog("Error Cmd Send")) << service.Log();
    // The refresh after the failed send is given up to 5 s, but its arrival is not checked here,
    // since this test is about the stored request. The pause after it lets the pass finish before
    // the stop.
    if (sim) sim->WaitRecords(2, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(service.Terminate(), 0);
    const std::vector<std::string> queue = db.Queue();
    ASSERT_EQ(queue.size(), 1u);
    // The 11 characters are the key, the flag F, no ActionRequestID and the separator before the
    // message. Two of the scripts do send an id, 90, but with customer data that is not accepted,
    // so that id must not be stored.
    EXPECT_EQ(queue[0].substr(0, 11), "1|F|<null>|");
    EXPECT_EQ(StoredError(queue[0]).substr(0, c.stored_error.size()), c.stored_error) << queue[0];
    EXPECT_LE(StoredError(queue[0]).size(), 200u);
    const std::string log = service.Log();
    for (const std::string& line : c.log_lines) {
      EXPECT_NE(log.find(" [TKevrinNomSyncService] " + line), std::string::npos) << line << "\n"
                                                                                 << log;
    }
  }
}

// A refresh answered with an error of megabytes on every tick: the log and the status get
// it cut with its length, and CONTROL status answers.
TEST(NomSyncBinary, AHugeServerErrorIsCutAndTheStatusStillAnswers) {
  TSyncDatabase db;
  const std::string huge(5 * 1000 * 1000, 'e');
  TCentralSim sim("loop\nreply TPharmServerNomActualizationResult\nset ErrorMessage " + huge +
                  "\n");
  TServiceRun service(db, sim.Port(), "", 300);
  ASSERT_TRUE(sim.WaitRecords(3)) << service.Log();
  // The first 1000 characters are kept, and the note after them gives the full length, 5000000.
  // The status and the log must both show exactly this text.
  const std::string cut = std::string(1000, 'e') + " [... съкратен текст, общо 5000000 знака]";
  std::string status;
  // Two conditions are needed: the line must be there, and it must not say "none". A status read
  // before the first failed tick would pass with only one of them.
  EXPECT_TRUE(WaitFor([&] {
    status = service.Control({"CONTROL", "status", "KevrinNomSyncService"});
    return status.find("  last error: ") != std::string::npos &&
           status.find("  last error: none") == std::string::npos;
  })) << status;
  EXPECT_NE(status.find(cut), std::string::npos) << status.substr(0, 2000);
  EXPECT_EQ(service.Control({"CONTROL", "status"}).find("too long"), std::string::npos);
  EXPECT_EQ(service.Terminate(), 0);
  const std::string log = service.Log();
  EXPECT_NE(log.find(Line(cut)), std::string::npos) << log.substr(0, 3000);
  // The script loops and ticks come every 300 ms, so the error is logged several times. A single
  // uncut copy would already be 5000000 bytes, far over this limit.
  EXPECT_LT(log.size(), 200000u);
}

TEST(NomSyncBinary, AnInvalidCredentialsBlockOnARefreshIsLoggedAndTheActionStillConfirmed) {
  TSyncDatabase db;
  // The same bad customer block that makes a send fail is only logged on a refresh, and the action
  // that came with it is still carried out and confirmed.
  TCentralSim sim(ActionReply("csaLock",
                              "customer empty\nset NomObjectType notSupplier\nset NomKey 5\nset "
                              "ActionRequestID 501\n") +
                  ConfirmReply(0) + kNoData);
  TServiceRun service(db, sim.Port());
  ASSERT_TRUE(sim.WaitRecords(2)) << service.Log();
  EXPECT_EQ(service.Terminate(), 0);
  const std::vector<std::string> records = sim.Records();
  EXPECT_EQ(JsonField(records[1], "class"), Quoted("TPharmServerConfirmActionCommand"));
  EXPECT_EQ(JsonField(records[1], "ActionRequestID"), "501");
  // Here the message stands alone, without the "Грешка: " prefix it has when a send fails. Line()
  // compares the whole line, so the two forms are told apart.
  EXPECT_NE(
      service.Log().find(Line("Грешка при получаване на данни за достъпа от централния сървър!")),
      std::string::npos)
      << service.Log();
}

}  // namespace
}  // namespace kevrin
