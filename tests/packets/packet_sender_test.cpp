// The packet sender's tick: archives taken from the controller's list, uploaded by FTP (a
// real pyftpdlib server) or over the data channel (build/central-sim), marked sent, and
// the unsent ones put back.

#include "packets/packet_sender_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "central_sim.h"
#include "controller/controller_service.h"
#include "ftp_server.h"
#include "packets/pending_archives.h"
#include "protocol/message_catalogue.h"
#include "runtime/file_helpers.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/settings.h"
#include "support/service_context.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::WriteFile;

const std::string kPassword = "ftp-s3cret";
const std::string kSender = "TKevrinPacketSenderService";

std::string ArchiveBytes(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + seed) % 256);
  return bytes;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

class PacketSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterProtocolClasses();
    archives_ = env_.home / "Archives/";
  }
  void TearDown() override {
    if (sender_) sender_->ServiceDestroy();
    sender_.reset();
  }

  // Writes the settings (debug lines on, the replication not blocked, the FTP server's
  // account) plus `extra` keys, starts the controller (which opens the log and the archive
  // list and scans the archive folder) and the packet sender.
  void Start(const std::string& extra = "", const std::string& password = kPassword) {
    ::mkdir(archives_.c_str(), 0755);
    env_.Configure(
        "BlockStandardReplType=0\r\nUseDebugMode=1\r\n"
        "LorvanCentralServerIPAddress=127.0.0.1\r\nFileTransferPort=" +
        std::to_string(ftp_.Port()) + "\r\nClientPharmacyID=17\r\nClientPharmacyPassword=" +
        password + "\r\nRarFilesDir=" + archives_ + "\r\n" + extra);
    controller_.MarkStopRequested(false);
    controller_.ServiceStart();
    sender_ = std::make_unique<TKevrinPacketSenderService>(*env_.context);
    sender_->ServiceCreate();
    sender_->MarkStopRequested(false);
    sender_->ServiceStart();
    ASSERT_TRUE(sender_->CanRun());
    ASSERT_TRUE(sender_->Timer().Enabled());
  }

  std::vector<int32_t> Numbers() {
    TArchiveNumbersLock numbers = env_.archive_numbers.LockArchiveNumbers();
    if (!numbers) return {};
    return *numbers;
  }
  void SetNumbers(const std::vector<int32_t>& list) {
    TArchiveNumbersLock numbers = env_.archive_numbers.LockArchiveNumbers();
    numbers.TakeAll();
    for (int32_t number : list) numbers.Add(number);
  }

  // The messages of the packet sender's log lines, in order.
  std::vector<std::string> Lines() {
    const std::string log = env_.Log();
    const std::string marker = " [" + kSender + "] ";
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = log.find(marker, at)) != std::string::npos) {
      const size_t end = log.find("\r\n", at);
      lines.push_back(log.substr(at + marker.size(), end - at - marker.size()));
      at = end;
    }
    return lines;
  }
  std::string Log() { return env_.Log(); }

  std::string Archive(int n) const { return archives_ + "xml" + std::to_string(n) + ".rar"; }

  testkit::TTestServiceContext env_;
  testkit::TFtpServer ftp_{"pharm17", kPassword};
  std::string archives_;
  TKevrinControllerService controller_{*env_.context};
  std::unique_ptr<TKevrinPacketSenderService> sender_;
};

TEST_F(PacketSenderTest, SentArchiveIsRenamedAndAFailedOneGoesBackUntouched) {
  const std::string five = ArchiveBytes(250000, 5);
  const std::string six = ArchiveBytes(1000, 6);
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5), five);
  WriteFile(Archive(6), six);
  ::mkdir((ftp_.Root() + "xml6.rar").c_str(), 0755);  // the server refuses to store 6
  // Archive 5 waited 40 days: its sent copy is aged from its sending, so the retention of
  // sent archives does not remove it at once.
  const time_t forty_days_ago = ::time(nullptr) - 40 * 86400;
  const timespec made[2] = {{forty_days_ago, 0}, {forty_days_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Archive(5).c_str(), made, 0), 0);
  Start();
  ASSERT_EQ(Numbers(), (std::vector<int32_t>{5, 6}));
  struct stat before {};
  ::stat(Archive(6).c_str(), &before);

  sender_->tmrPacketSenderTimer();

  EXPECT_FALSE(Exists(Archive(5)));
  EXPECT_TRUE(ReadFile(Archive(5) + ".sent") == five);
  struct stat sent {};
  ASSERT_EQ(::stat((Archive(5) + ".sent").c_str(), &sent), 0);
  EXPECT_GT(sent.st_mtim.tv_sec, forty_days_ago + 39 * 86400) << "the time of its making";
  EXPECT_TRUE(ReadFile(ftp_.Root() + "xml5.rar") == five);
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{6}));
  EXPECT_TRUE(ReadFile(Archive(6)) == six);
  struct stat after {};
  ::stat(Archive(6).c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(Exists(Archive(6) + ".sent"));
  EXPECT_EQ(sender_->Sent(), (std::vector<std::string>{"5"}));

  // The lines of each entry, in ascending order.
  EXPECT_EQ(sender_->Pending(), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Packet 5 -> file: " + Archive(5),
                         "Trying to upload a file " + Archive(5) + ".",
                         "Packet 6 -> file: " + Archive(6),
                         "Trying to upload a file " + Archive(6) + ".",
                         "Грешка при изпращане: Is a directory.",
                     }));
  EXPECT_EQ(Log().find(kPassword), std::string::npos);
  EXPECT_TRUE(sender_->Timer().Enabled());

  // What "status" shows of it: the tick, the failed upload, one archive waiting and the
  // last one uploaded.
  const TServiceStatus::TSnapshot status = sender_->Status().Snapshot();
  EXPECT_TRUE(status.last_tick.has_value());
  EXPECT_EQ(status.last_error, "Packet 6: Is a directory.");
  ASSERT_EQ(status.figures.size(), 2u);
  EXPECT_EQ(status.figures[0].first, "archives waiting");
  EXPECT_EQ(status.figures[0].second, TFigureValue::Number(1));
  EXPECT_EQ(status.figures[1].first, "last upload");
  const TFigureValue& upload = status.figures[1].second;
  EXPECT_EQ(upload.form, TFigureValue::TForm::kArchiveAtTime);
  EXPECT_EQ(upload.number, 5);
  ASSERT_TRUE(upload.time.has_value());
  EXPECT_LE(*upload.time, TServiceStatus::TClock::now());
  EXPECT_EQ(upload.Shown().rfind("archive 5 at ", 0), 0u) << upload.Shown();
}

// A stop asked for between two uploads: the rest waits for the next start.
TEST_F(PacketSenderTest, AStopBetweenUploadsLeavesTheRestUnsent) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5), "archive five");
  WriteFile(Archive(6), "archive six");
  Start();
  std::vector<std::string> sent;
  int asked = 0;
  UploadPendingArchives(*env_.context->settings.Values(), kSender, {"5", "6"}, sent,
                        [&] { return ++asked > 1; });
  EXPECT_EQ(sent, (std::vector<std::string>{"5"}));
  EXPECT_TRUE(Exists(ftp_.Root() + "xml5.rar"));
  EXPECT_FALSE(Exists(ftp_.Root() + "xml6.rar"));
  EXPECT_TRUE(Exists(Archive(6)));
  EXPECT_EQ(asked, 2);
}

TEST_F(PacketSenderTest, ArchiveFoundOnlyUnderItsSentNameIsSentAgain) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5) + ".sent", "archive five");
  Start();
  SetNumbers({5});

  sender_->tmrPacketSenderTimer();

  EXPECT_EQ(ReadFile(ftp_.Root() + "xml5.rar"), "archive five");
  EXPECT_FALSE(Exists(Archive(5)));
  EXPECT_EQ(ReadFile(Archive(5) + ".sent"), "archive five");
  EXPECT_FALSE(Exists(archives_ + "xml5.rar(1).sent"));
  EXPECT_TRUE(Numbers().empty());
}

TEST_F(PacketSenderTest, OlderSentCopyIsKeptBesideTheNewOne) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5), "second archive five");
  WriteFile(Archive(5) + ".sent", "first archive five");
  Start();

  sender_->tmrPacketSenderTimer();

  EXPECT_FALSE(Exists(Archive(5)));
  EXPECT_EQ(ReadFile(Archive(5) + ".sent"), "first archive five");
  EXPECT_EQ(ReadFile(archives_ + "xml5.rar(1).sent"), "second archive five");
  EXPECT_EQ(ReadFile(ftp_.Root() + "xml5.rar"), "second archive five");
  EXPECT_TRUE(Numbers().empty());
}

TEST_F(PacketSenderTest, WrongPasswordLeavesTheArchiveWaitingWithTheServersMessage) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5), "archive five");
  Start("", "wrong-one");
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(Exists(Archive(5)));
  EXPECT_FALSE(Exists(Archive(5) + ".sent"));
  EXPECT_FALSE(Exists(ftp_.Root() + "xml5.rar"));
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{5}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Packet 5 -> file: " + Archive(5),
                         "Trying to upload a file " + Archive(5) + ".",
                         "Грешка при изпращане: Authentication failed.",
                     }));
  EXPECT_EQ(Log().find("wrong-one"), std::string::npos);
}

TEST_F(PacketSenderTest, ArchiveUploadedButNotRenamedBeforeACrashIsSentAgain) {
  // The state a crash between the upload and the rename leaves: the server holds the
  // archive, the local one still has its own name. The next start finds and sends it.
  const std::string bytes = ArchiveBytes(120000, 2);
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(2), bytes);
  WriteFile(ftp_.Root() + "xml2.rar", bytes);
  Start();
  ASSERT_EQ(Numbers(), (std::vector<int32_t>{2}));
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(ReadFile(Archive(2) + ".sent") == bytes);
  EXPECT_TRUE(ReadFile(ftp_.Root() + "xml2.rar") == bytes);
  EXPECT_TRUE(Numbers().empty());
}

TEST_F(PacketSenderTest, ActiveModeFromTheSettingsUploads) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(3), ArchiveBytes(70000, 3));
  Start("UsePassiveMode=0\r\n");
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(ReadFile(ftp_.Root() + "xml3.rar") == ArchiveBytes(70000, 3));
  EXPECT_TRUE(Exists(Archive(3) + ".sent"));
  EXPECT_TRUE(Numbers().empty());
}

TEST_F(PacketSenderTest, EmptyListLogsAndSendsNothing) {
  Start();
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(Numbers().empty());
  EXPECT_TRUE(sender_->Timer().Enabled());
}

// A number whose archive exists under neither name has nothing to send: it leaves the list,
// and the folder scan finds it again when it turns up.
TEST_F(PacketSenderTest, MissingArchiveLeavesTheList) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(8), "archive eight");
  Start();
  SetNumbers({7, 8});
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(Numbers().empty());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Packet 7 -> file: " + Archive(7),
                         "Packet 8 -> file: " + Archive(8),
                         "Trying to upload a file " + Archive(8) + ".",
                     }));
  EXPECT_TRUE(Exists(Archive(8) + ".sent"));

  WriteFile(Archive(7), "archive seven");
  controller_.ScanArchiveFolder();
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{7}));
}

// The first failed upload ends the round: no later number reaches the server before it.
TEST_F(PacketSenderTest, AFailedUploadEndsTheRoundAndTheRestWaitsInOrder) {
  ::mkdir(archives_.c_str(), 0755);
  for (int n : {3, 4, 5}) WriteFile(Archive(n), "archive " + std::to_string(n));
  ::mkdir((ftp_.Root() + "xml4.rar").c_str(), 0755);  // the server refuses to store 4
  Start();
  sender_->tmrPacketSenderTimer();
  EXPECT_EQ(sender_->Sent(), (std::vector<std::string>{"3"}));
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{4, 5}));
  EXPECT_FALSE(Exists(ftp_.Root() + "xml5.rar"));
  EXPECT_TRUE(Exists(Archive(5)));
  EXPECT_EQ(Lines().back(), "Грешка при изпращане: Is a directory.");

  ::rmdir((ftp_.Root() + "xml4.rar").c_str());
  sender_->tmrPacketSenderTimer();
  EXPECT_EQ(sender_->Sent(), (std::vector<std::string>{"4", "5"}));
  EXPECT_TRUE(Numbers().empty());
  EXPECT_EQ(ReadFile(ftp_.Root() + "xml5.rar"), "archive 5");
  // "status": nothing waits, and the last upload is the round's last archive.
  const TServiceStatus::TSnapshot status = sender_->Status().Snapshot();
  ASSERT_EQ(status.figures.size(), 2u);
  EXPECT_EQ(status.figures[0].second, TFigureValue::Number(0));
  EXPECT_EQ(status.figures[1].second.number, 5) << status.figures[1].second.Shown();
}

// A scan while the sender works (the controller restarted, an archive run ended) finds the
// archives being sent: a number sent meanwhile does not wait again, an unsent one waits once.
TEST_F(PacketSenderTest, AScanDuringTheRoundAddsNoNumberTwice) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5), "archive five");
  WriteFile(Archive(6), "archive six");
  ::mkdir((ftp_.Root() + "xml6.rar").c_str(), 0755);  // the server refuses to store 6
  // Archive 5 waited 40 days: its sent copy is aged from its sending, so the retention of
  // sent archives does not remove it at once.
  const time_t forty_days_ago = ::time(nullptr) - 40 * 86400;
  const timespec made[2] = {{forty_days_ago, 0}, {forty_days_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Archive(5).c_str(), made, 0), 0);
  Start();
  SetUploadStepObserver([&](const std::string& step) {
    if (step == "open 5") controller_.ScanArchiveFolder();
  });
  sender_->tmrPacketSenderTimer();
  SetUploadStepObserver({});
  EXPECT_EQ(sender_->Sent(), (std::vector<std::string>{"5"}));
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{6}));
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(sender_->Sent().empty());
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{6}));
  EXPECT_FALSE(Exists(archives_ + "xml5.rar(1).sent"));
}

TEST_F(PacketSenderTest, ServerGoneLeavesTheArchiveWaiting) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5), "archive five");
  Start();
  ftp_.Stop();
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(Exists(Archive(5)));
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{5}));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("Грешка при изпращане: Failed to connect to 127.0.0.1 port ", 0), 0u)
      << lines[2];
}

TEST_F(PacketSenderTest, MaskThatIsNoNumberFormatEndsTheLoopAndKeepsTheNumbers) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5), "archive five");
  Start("RarFileMask=xml%s.rar\r\n");
  SetNumbers({5, 6});
  sender_->tmrPacketSenderTimer();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Грешка: Format 'xml%s.rar' invalid or incompatible with argument"}));
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{5, 6}));
  EXPECT_TRUE(Exists(Archive(5)));
}

TEST_F(PacketSenderTest, StoppedSenderKeepsItsTimerOffAndSendsNothing) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5), "archive five");
  Start();
  sender_->MarkStopRequested(true);  // what the host does before the stop handler
  sender_->ServiceStop();
  EXPECT_FALSE(sender_->Timer().Enabled());
  sender_->tmrPacketSenderTimer();
  EXPECT_FALSE(sender_->Timer().Enabled());
  EXPECT_TRUE(Exists(Archive(5)));
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{5}));

  // Started again, it works again.
  sender_->MarkStopRequested(false);
  sender_->ServiceStart();
  EXPECT_TRUE(sender_->Timer().Enabled());
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(Exists(Archive(5) + ".sent"));
}

TEST_F(PacketSenderTest, WithoutARunningControllerTheTickDoesNothing) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5), "archive five");
  Start();
  controller_.MarkStopRequested(true);
  controller_.ServiceStop();
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(Exists(Archive(5)));
  EXPECT_FALSE(Exists(ftp_.Root() + "xml5.rar"));
  EXPECT_TRUE(sender_->Timer().Enabled());
}

// After each rename to the sent name (and the rename back of a sent archive) the archive
// folder is flushed to the disk, so a power loss cannot bring the archive back unsent.
TEST_F(PacketSenderTest, TheFolderIsFlushedAfterEachRename) {
  ::mkdir(archives_.c_str(), 0755);
  WriteFile(Archive(5), "archive five");
  WriteFile(Archive(6), "archive six");
  WriteFile(Archive(7) + ".sent", "archive seven");
  Start();
  SetNumbers({5, 6, 7});
  std::vector<std::string> events;
  SetUploadStepObserver([&](const std::string& step) {
    if (step.rfind("renamed ", 0) == 0 || step.rfind("open ", 0) == 0) events.push_back(step);
  });
  SetSyncObserver([&](const std::string& path) { events.push_back("flush " + path); });
  sender_->tmrPacketSenderTimer();
  SetUploadStepObserver({});
  SetSyncObserver({});
  EXPECT_EQ(sender_->Sent(), (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_EQ(events,
            (std::vector<std::string>{"open 5", "renamed 5", "flush " + archives_, "open 6",
                                      "renamed 6", "flush " + archives_, "flush " + archives_,
                                      "open 7", "renamed 7", "flush " + archives_}));
}

// An outage of a day: an archive every 10 minutes and a tick after each, every upload
// refused. The list never holds a number twice and never more numbers than archives, each
// failing tick tries one upload; when the server takes files again one round sends every
// archive once, in ascending order.
TEST_F(PacketSenderTest, ADayOfFailingTicksKeepsEachNumberOnceAndOneRoundSendsAll) {
  constexpr int kArchives = 24 * 6;
  ::mkdir(archives_.c_str(), 0755);
  // The server refuses to store any of them while a folder holds the archive's name.
  for (int n = 1; n <= kArchives; ++n) {
    ::mkdir((ftp_.Root() + "xml" + std::to_string(n) + ".rar").c_str(), 0755);
  }
  Start();
  for (int n = 1; n <= kArchives; ++n) {
    SCOPED_TRACE("archive " + std::to_string(n));
    WriteFile(Archive(n), "archive " + std::to_string(n));
    controller_.ScanArchiveFolder();  // what the end of an archive run does
    sender_->tmrPacketSenderTimer();
    const std::vector<int32_t> waiting = Numbers();
    ASSERT_EQ(waiting.size(), static_cast<size_t>(n));
    for (size_t i = 0; i < waiting.size(); ++i) ASSERT_EQ(waiting[i], static_cast<int32_t>(i + 1));
    ASSERT_TRUE(sender_->Sent().empty());
  }
  // One upload tried per failing tick, always the lowest number.
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Trying to upload a file " + Archive(1) + "."),
            kArchives);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("Trying", 0) == 0; }),
            kArchives);

  for (int n = 1; n <= kArchives; ++n) {
    ::rmdir((ftp_.Root() + "xml" + std::to_string(n) + ".rar").c_str());
  }
  sender_->tmrPacketSenderTimer();
  std::vector<std::string> ascending;
  for (int n = 1; n <= kArchives; ++n) ascending.push_back(std::to_string(n));
  EXPECT_EQ(sender_->Pending(), ascending);
  EXPECT_EQ(sender_->Sent(), ascending);
  EXPECT_TRUE(Numbers().empty());
  for (int n = 1; n <= kArchives; ++n) {
    EXPECT_EQ(ReadFile(ftp_.Root() + "xml" + std::to_string(n) + ".rar"),
              "archive " + std::to_string(n));
    EXPECT_TRUE(Exists(Archive(n) + ".sent"));
  }
  // Nothing is left to send.
  controller_.ScanArchiveFolder();
  EXPECT_TRUE(Numbers().empty());
}

// Entries planted by another user in an archive folder anyone may write: a symbolic link to a
// secret, a FIFO, a name in capitals. None is listed, uploaded or renamed, none blocks the
// tick, and each is logged once, by the scan or, when it turns up in the list, by the sender.
TEST_F(PacketSenderTest, EntriesThatAreNoArchivesOfOursAreNeverSentNorRenamed) {
  ASSERT_EQ(::chmod(env_.home.Path().c_str(), 0755), 0);
  ::mkdir(archives_.c_str(), 0777);
  ASSERT_EQ(::chmod(archives_.c_str(), 0777), 0);
  WriteFile(Archive(1), "archive one");
  WriteFile(env_.home / "secret", "root's secret");
  ASSERT_EQ(::chmod((env_.home / "secret").c_str(), 0600), 0);
  const struct {
    int number;
    const char* name;     // planted as another user
    const char* planted;  // "link", "fifo" or "file"
    const char* logged;   // what the log line says it is, or "" for no line
  } cases[] = {
      {2, "xml2.rar", "link", "a symbolic link"},
      {3, "xml3.rar.sent", "link", "a symbolic link"},
      {8, "xml8.rar", "fifo", "a FIFO"},
      {5, "XML5.RAR", "file", ""},
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    for (const auto& c : cases) {
      const std::string path = archives_ + c.name;
      const std::string kind = c.planted;
      const int rc = kind == "link"   ? ::symlink((env_.home / "secret").c_str(), path.c_str())
                     : kind == "fifo" ? ::mkfifo(path.c_str(), 0666)
                     : ::creat(path.c_str(), 0644) < 0 ? -1
                                                       : 0;
      if (rc != 0) ::_exit(98);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The service refuses a folder others may write; what was planted while it was open stays.
  ASSERT_EQ(::chmod(archives_.c_str(), 0755), 0);

  Start();
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{1}));
  // The same entries met by the sender: they were put in the archives' places after a scan.
  SetNumbers({1, 2, 3, 5, 8});
  // A FIFO opened for reading would wait for a writer: the hang guard gives it one.
  std::future<void> tick = std::async(std::launch::async, [&] { sender_->tmrPacketSenderTimer(); });
  if (tick.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the tick waits on the FIFO";
    const int writer = ::open((archives_ + "xml8.rar").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  tick.wait();
  EXPECT_EQ(sender_->Sent(), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(Numbers().empty());
  EXPECT_EQ(ReadFile(ftp_.Root() + "xml1.rar"), "archive one");

  controller_.ScanArchiveFolder();
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(Numbers().empty());

  const std::string log = Log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = archives_ + c.name;
    struct stat entry {};
    ASSERT_EQ(::lstat(path.c_str(), &entry), 0) << "the planted entry keeps its name";
    EXPECT_NE(entry.st_uid, 0u);
    // Neither renamed to its sent name nor (a sent one) back to the archive's name.
    const std::string archive = Archive(c.number);
    const std::string renamed =
        std::string(c.name).ends_with(".sent") ? archive : archive + ".sent";
    EXPECT_NE(::lstat(renamed.c_str(), &entry), 0) << renamed;
    EXPECT_FALSE(Exists(ftp_.Root() + c.name));
    EXPECT_FALSE(Exists(ftp_.Root() + "xml" + std::to_string(c.number) + ".rar"));
    const std::string line = "Пропуснат: " + path + " не е обикновен файл (";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      ++count;
    }
    if (*c.logged == '\0') {
      EXPECT_EQ(count, 0u);
      continue;
    }
    // Once from the scan at the start (a link or FIFO named as an archive) and once from the
    // sender that met it in the list; never again at a later scan or tick.
    EXPECT_EQ(count, std::string(c.name).ends_with(".sent") ? 1u : 2u) << log;
    EXPECT_NE(log.find(line + c.logged + ")."), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("root's secret"), std::string::npos);
}

// The data channel instead of FTP.
class PacketSenderDataChannelTest : public PacketSenderTest {
 protected:
  void StartWith(const testkit::TCentralSim& sim) {
    Start("UseSecondaryDataProtocol=1\r\nSecondaryDataPort=" + std::to_string(sim.DataPort()) +
          "\r\n");
  }
};

TEST_F(PacketSenderDataChannelTest, ArchiveGoesOverTheDataChannelAndNotByFtp) {
  testkit::TCentralSim sim("");
  ASSERT_TRUE(sim.Started());
  ::mkdir(archives_.c_str(), 0755);
  const std::string bytes = ArchiveBytes(450000, 9);
  WriteFile(Archive(9), bytes);
  StartWith(sim);
  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(ReadFile(sim.Files() + "xml9.rar") == bytes);
  EXPECT_TRUE(ReadFile(Archive(9) + ".sent") == bytes);
  EXPECT_FALSE(Exists(ftp_.Root() + "xml9.rar"));
  EXPECT_TRUE(Numbers().empty());
  EXPECT_EQ(sim.Records().size(), 4u);
  // The packet is named by the archive's file name alone, never the local folder.
  for (const std::string& record : sim.Records()) {
    EXPECT_NE(record.find("\"PacketFileName\":\"xml9.rar\""), std::string::npos) << record;
  }
}

TEST_F(PacketSenderDataChannelTest, UploadCutOffHalfWayStaysPendingAndResumesNextTick) {
  testkit::TCentralSim sim("file receive\nfile receive\nfile close\n");
  ASSERT_TRUE(sim.Started());
  ::mkdir(archives_.c_str(), 0755);
  const std::string bytes = ArchiveBytes(450000, 4);
  WriteFile(Archive(4), bytes);
  StartWith(sim);

  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(ReadFile(Archive(4)) == bytes);
  EXPECT_FALSE(Exists(Archive(4) + ".sent"));
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{4}));
  EXPECT_EQ(Lines().back(), "Грешка при изпращане: Грешка: Connection Closed Gracefully.");

  sender_->tmrPacketSenderTimer();
  EXPECT_TRUE(ReadFile(sim.Files() + "xml4.rar") == bytes);
  EXPECT_TRUE(ReadFile(Archive(4) + ".sent") == bytes);
  EXPECT_TRUE(Numbers().empty());
  // The second tick resumed: its first data round started where the server's copy ended.
  const std::vector<std::string> records = sim.Records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(testkit::RecordNumber(records[3], "StartPosition"), -1);
  EXPECT_EQ(testkit::RecordNumber(records[4], "StartPosition"), 200000);
}

}  // namespace
}  // namespace kevrin
