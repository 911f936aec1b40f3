// Drill: the packet sender's process is killed at points of an upload (before it, in
// mid-transfer, just after the server has the whole file but before the local rename),
// then restarted. A kill at a point of the run lands there for sure: the process reports
// each point and parks at the chosen one until it is killed. After the kill every archive is
// pending (its own name) or sent (the sent name, and then the server holds it whole); after the
// restart every archive is sent and the server holds each one byte for byte.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "central_sim.h"
#include "ftp_server.h"
#include "packets/data_channel_upload.h"
#include "packets/pending_archives.h"
#include "protocol/message_catalogue.h"
#include "runtime/archive_numbers.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::TFtpServer;

constexpr int kArchives = 2;
constexpr size_t kArchiveSize = 160 * 1024;  // seconds each at the slow server's pace
const char* const kSender = "TKevrinPacketSenderService";

std::string ArchiveBytes(int number) {
  std::string bytes(kArchiveSize, '\0');
  uint32_t state = 977u * static_cast<uint32_t>(number);
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

long long SizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// The points of a run of uploads at which a drill may kill it, reported by the test seams
// of the sender (each step of an archive) and of the data channel (each round).
void ReportEveryPoint(const std::function<void(const std::string&)>& report) {
  SetUploadStepObserver(report);
  SetChunkRoundObserver([report](int64_t position, bool ok) {
    report("round " + std::to_string(position) + (ok ? " ok" : " failed"));
  });
}

// Runs the uploads of `pending` in a child process that reports each point on a pipe and,
// at the first point `park_here` picks (given its number from 1 and its name), stops there
// for good until it is killed. Returns the points reported, in order; `killed` tells whether
// the run was killed at its parking point (else it ran to its end).
std::vector<std::string> RunUntilPoint(
    const TSettingsValues& settings, const std::vector<std::string>& pending,
    const std::function<bool(int number, const std::string& point)>& park_here, bool& killed) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    int reached = 0;
    ReportEveryPoint([&](const std::string& point) {
      const std::string line = point + "\n";
      if (::write(pipe_fds[1], line.data(), line.size()) < 0) ::_exit(97);
      if (park_here(++reached, point)) {
        for (;;) ::pause();  // parked: the drill kills the process here
      }
    });
    std::vector<std::string> sent;
    UploadPendingArchives(settings, kSender, pending, sent);
    ::_exit(sent.size() == pending.size() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::vector<std::string> points;
  std::string line;
  char c = 0;
  killed = false;
  while (::read(pipe_fds[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    points.push_back(line);
    line.clear();
    if (park_here(static_cast<int>(points.size()), points.back())) {
      ::kill(child, SIGKILL);
      killed = true;
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (killed) {
    EXPECT_TRUE(WIFSIGNALED(status)) << "the run was not parked where it was killed";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return points;
}

// Parks at the point numbered `park_at` (from 1; 0: never).
std::vector<std::string> RunUntilPoint(const TSettingsValues& settings,
                                       const std::vector<std::string>& pending, int park_at,
                                       bool& killed) {
  return RunUntilPoint(
      settings, pending, [park_at](int number, const std::string&) { return number == park_at; },
      killed);
}

// Where the kill lands: parked at a point the sender reports (`park_at`), or while the
// slow server's copy of archive `mid_transfer_of` is partly there (seconds at its pace).
struct TKillPoint {
  const char* what;
  const char* park_at;  // a point of the run ("open 1", "uploaded 2"), or nullptr
  int mid_transfer_of;  // used when park_at is nullptr
};

class UploadKillDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterProtocolClasses();
    archives_ = local_.Path() + "Archives/";
    ::mkdir(archives_.c_str(), 0755);
  }

  TSettingsValues Settings(const TFtpServer& server) const { return Settings(server.Port()); }
  TSettingsValues Settings(int ftp_port) const {
    TSettingsValues settings;
    settings.LorvanCentralServerIPAddress = "127.0.0.1";
    settings.FileTransferPort = ftp_port;
    settings.ClientPharmacyID = 17;
    settings.ClientPharmacyPassword = "pw";
    settings.RarFilesDir = archives_;
    settings.SendTimeOut = 20000;
    return settings;
  }

  // The pending list as a restarted controller finds it: the archive folder's scan.
  std::vector<std::string> PendingAfterRestart() const {
    TArchiveNumbers numbers;
    numbers.Open();
    numbers.ScanArchiveFolder(archives_, "xml%d.rar");
    std::vector<std::string> pending;
    TArchiveNumbersLock lock = numbers.LockArchiveNumbers();
    for (int32_t n : *lock) pending.push_back(std::to_string(n));
    return pending;
  }

  std::string Local(int n) const { return archives_ + "xml" + std::to_string(n) + ".rar"; }

  // Every archive pending or sent, never lost; a sent one is whole on the server.
  void ExpectNothingLost(const TFtpServer& server, bool all_sent) {
    for (int n = 1; n <= kArchives; ++n) {
      SCOPED_TRACE("archive " + std::to_string(n));
      const bool pending = Exists(Local(n));
      const bool sent = Exists(Local(n) + ".sent");
      EXPECT_NE(pending, sent) << "exactly one of the pending and the sent name";
      const std::string local = ReadFile(pending ? Local(n) : Local(n) + ".sent");
      EXPECT_EQ(local, ArchiveBytes(n)) << "the local archive is whole";
      const std::string remote = server.Root() + "xml" + std::to_string(n) + ".rar";
      if (sent || all_sent) {
        EXPECT_TRUE(sent);
        EXPECT_EQ(ReadFile(remote), ArchiveBytes(n)) << "a sent archive is whole on the server";
      }
    }
  }

  testkit::TTempFolder local_;
  std::string archives_;
};

TEST_F(UploadKillDrill, KilledAtEachPointNothingIsLostAndTheRestartSendsTheRest) {
  const TKillPoint points[] = {
      {"before the first byte", "open 1", 0},
      {"mid-transfer of the first archive", nullptr, 1},
      {"between upload and rename of the first archive", "uploaded 1", 0},
      {"mid-transfer of the second archive", nullptr, 2},
      {"between upload and rename of the second archive", "uploaded 2", 0},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.what);
    std::filesystem::remove_all(archives_);
    ::mkdir(archives_.c_str(), 0755);
    for (int n = 1; n <= kArchives; ++n) testkit::WriteFile(Local(n), ArchiveBytes(n));
    TFtpServer server("pharm17", "pw", /*slow=*/true);
    const TSettingsValues settings = Settings(server);

    if (point.park_at != nullptr) {
      bool killed = false;
      const std::vector<std::string> reached = RunUntilPoint(
          settings, {"1", "2"},
          [&](int, const std::string& reached_point) { return reached_point == point.park_at; },
          killed);
      ASSERT_TRUE(killed) << "the run never reached \"" << point.park_at << "\"";
      if (std::string(point.park_at).rfind("uploaded ", 0) == 0) {
        const int n = point.park_at[9] - '0';
        EXPECT_TRUE(Exists(Local(n))) << "parked after the upload, before the rename";
        EXPECT_EQ(SizeOf(server.Root() + "xml" + std::to_string(n) + ".rar"),
                  static_cast<long long>(kArchiveSize));
      }
    } else {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::vector<std::string> sent;
        UploadPendingArchives(settings, kSender, {"1", "2"}, sent);
        ::_exit(0);
      }
      // The slow server takes seconds for an archive: the kill lands while its copy grows.
      // The limit only guards against a hang.
      const std::string remote =
          server.Root() + "xml" + std::to_string(point.mid_transfer_of) + ".rar";
      const auto start = std::chrono::steady_clock::now();
      while (SizeOf(remote) <= 0 &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the kill landed before the run ended";
      EXPECT_LT(SizeOf(remote), static_cast<long long>(kArchiveSize)) << "killed mid-transfer";
    }
    ExpectNothingLost(server, false);

    // The restart: the controller's scan, then the packet sender's tick.
    std::vector<std::string> pending = PendingAfterRestart();
    EXPECT_FALSE(pending.empty());
    // A server at full pace on the same folder: the restart need not wait for the slow one.
    TFtpServer fast("pharm17", "pw", /*slow=*/false, server.Root());
    std::vector<std::string> sent;
    UploadPendingArchives(Settings(fast), kSender, pending, sent);
    EXPECT_EQ(sent.size(), pending.size());
    ExpectNothingLost(server, true);
    EXPECT_TRUE(PendingAfterRestart().empty());
  }
}

// The same over the data channel: the server keeps what arrived and the restart resumes
// where the server's copy ends, so the copy must come out whole, without a chunk twice.
TEST_F(UploadKillDrill, KilledDuringADataChannelUploadTheRestartCompletesTheServersCopy) {
  constexpr size_t kBigArchive = 5u * 1024 * 1024;  // 27 rounds of a chunk each
  std::string bytes = ArchiveBytes(7);
  while (bytes.size() < kBigArchive) bytes += ArchiveBytes(static_cast<int>(bytes.size()));
  bytes.resize(kBigArchive);
  const struct {
    const char* what;
    bool whole;  // parked after the whole file (before the rename), else after the first rounds
  } points[] = {
      {"after the first chunks", false},
      {"between upload and rename", true},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.what);
    std::filesystem::remove_all(archives_);
    ::mkdir(archives_.c_str(), 0755);
    testkit::WriteFile(Local(1), bytes);
    testkit::TCentralSim sim("");
    ASSERT_TRUE(sim.Started());
    TSettingsValues settings = Settings(testkit::UnusedPort());
    settings.UseSecondaryDataProtocol = true;
    settings.SecondaryDataPort = sim.DataPort();
    const std::string remote = sim.Files() + "xml1.rar";

    bool killed = false;
    RunUntilPoint(
        settings, {"1"},
        [&](int, const std::string& reached) {
          if (point.whole) return reached == "uploaded 1";
          // "round <position> ok": the first round at or past 1 MB
          return reached.rfind("round ", 0) == 0 && std::atoll(reached.c_str() + 6) >= 1000000;
        },
        killed);
    ASSERT_TRUE(killed);
    const bool pending = Exists(Local(1));
    EXPECT_TRUE(pending) << "killed before the rename";
    EXPECT_FALSE(Exists(Local(1) + ".sent"));
    if (point.whole) {
      EXPECT_EQ(SizeOf(remote), static_cast<long long>(kBigArchive));
    } else {
      EXPECT_GT(SizeOf(remote), 1000000);
      EXPECT_LT(SizeOf(remote), static_cast<long long>(kBigArchive));
    }

    std::vector<std::string> restart = PendingAfterRestart();
    EXPECT_EQ(restart, std::vector<std::string>{"1"});
    std::vector<std::string> sent;
    UploadPendingArchives(settings, kSender, restart, sent);
    EXPECT_EQ(sent, restart);
    EXPECT_TRUE(Exists(Local(1) + ".sent"));
    EXPECT_EQ(SizeOf(remote), static_cast<long long>(kBigArchive));
    EXPECT_TRUE(ReadFile(remote) == bytes) << "the server's copy is the archive, byte for byte";
  }
}

// Over the data channel, a kill at every point of the uploads of three archives (before
// the first round, after each round, after the server holds the whole file before the
// rename, after the rename before the folder's flush, after the flush), each followed by a
// restart: the server receives each packet once and whole (each byte of each archive in
// exactly one data round, nothing after the copy is complete), byte for byte the local
// archive, and every archive ends up sent once under its sent name.
TEST_F(UploadKillDrill, KilledAtEveryPointTheServerReceivesEachPacketOnceAndWhole) {
  constexpr int kCount = 3;
  const size_t sizes[kCount] = {450000, 1, 200000};  // 3, 1 and 1 data rounds
  const auto bytes_of = [&](int n) {
    std::string bytes = ArchiveBytes(n);
    while (bytes.size() < sizes[n - 1]) bytes += ArchiveBytes(n + 100);
    bytes.resize(sizes[n - 1]);
    return bytes;
  };
  const auto prepare = [&] {
    std::filesystem::remove_all(archives_);
    ::mkdir(archives_.c_str(), 0755);
    for (int n = 1; n <= kCount; ++n) testkit::WriteFile(Local(n), bytes_of(n));
  };
  const auto settings_for = [&](const testkit::TCentralSim& sim) {
    TSettingsValues settings = Settings(testkit::UnusedPort());
    settings.UseSecondaryDataProtocol = true;
    settings.SecondaryDataPort = sim.DataPort();
    return settings;
  };

  // A run without a kill names the points.
  prepare();
  std::vector<std::string> all_points;
  {
    testkit::TCentralSim sim("");
    ASSERT_TRUE(sim.Started());
    bool killed = false;
    all_points = RunUntilPoint(settings_for(sim), {"1", "2", "3"}, 0, killed);
  }
  // Per archive: open, a probe and its data rounds, uploaded, renamed, flushed.
  ASSERT_EQ(all_points,
            (std::vector<std::string>{
                "open 1",      "round -1 ok", "round 0 ok", "round 200000 ok", "round 400000 ok",
                "uploaded 1",  "renamed 1",   "flushed 1",  "open 2",          "round -1 ok",
                "round 0 ok",  "uploaded 2",  "renamed 2",  "flushed 2",       "open 3",
                "round -1 ok", "round 0 ok",  "uploaded 3", "renamed 3",       "flushed 3"}));

  for (size_t point = 1; point <= all_points.size(); ++point) {
    SCOPED_TRACE("killed at \"" + all_points[point - 1] + "\" (point " + std::to_string(point) +
                 ")");
    prepare();
    testkit::TCentralSim sim("");
    ASSERT_TRUE(sim.Started());
    const TSettingsValues settings = settings_for(sim);
    bool killed = false;
    const std::vector<std::string> reached =
        RunUntilPoint(settings, {"1", "2", "3"}, static_cast<int>(point), killed);
    ASSERT_TRUE(killed);
    ASSERT_EQ(reached.back(), all_points[point - 1]);

    // The restart: the controller's scan, then a round of the sender.
    const std::vector<std::string> pending = PendingAfterRestart();
    EXPECT_TRUE(std::is_sorted(pending.begin(), pending.end()));
    std::vector<std::string> sent;
    UploadPendingArchives(settings, kSender, pending, sent);
    EXPECT_EQ(sent, pending);
    EXPECT_TRUE(PendingAfterRestart().empty());

    std::map<std::string, long long> data_bytes;
    std::map<std::string, bool> complete;
    for (const std::string& record : sim.Records()) {
      const size_t at = record.find("\"PacketFileName\":\"");
      ASSERT_NE(at, std::string::npos) << record;
      const std::string name = record.substr(at + 18, record.find('"', at + 18) - at - 18);
      const long long start = testkit::RecordNumber(record, "StartPosition");
      if (start < 0) continue;  // a probe carries nothing
      EXPECT_FALSE(complete[name]) << "a data round after the whole file: " << record;
      data_bytes[name] += testkit::RecordNumber(record, "data_size");
      if (start + testkit::RecordNumber(record, "data_size") >=
          testkit::RecordNumber(record, "FileSize")) {
        complete[name] = true;
      }
    }
    for (int n = 1; n <= kCount; ++n) {
      SCOPED_TRACE("archive " + std::to_string(n));
      const std::string name = "xml" + std::to_string(n) + ".rar";
      EXPECT_FALSE(Exists(Local(n)));
      EXPECT_FALSE(Exists(archives_ + "xml" + std::to_string(n) + ".rar(1).sent"));
      EXPECT_TRUE(ReadFile(Local(n) + ".sent") == bytes_of(n));
      EXPECT_TRUE(ReadFile(sim.Files() + name) == bytes_of(n)) << "whole, byte for byte";
      EXPECT_EQ(data_bytes[name], static_cast<long long>(sizes[n - 1])) << "each byte once";
    }
  }
  SetUploadStepObserver({});
  SetChunkRoundObserver({});
}

}  // namespace
}  // namespace kevrin
