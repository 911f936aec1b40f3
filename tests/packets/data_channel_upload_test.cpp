// The archive upload over the data channel, against build/central-sim's data port.

#include "packets/data_channel_upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "central_sim.h"
#include "protocol/message_catalogue.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::ReadFile;
using testkit::RecordNumber;
using testkit::TCentralSim;
using testkit::WriteFile;

// Bytes that differ from chunk to chunk, so a chunk sent at the wrong place shows.
std::string ArchiveBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

struct TRound {
  long long start_position;
  long long data_size;
  long long packet_size;
  long long file_size;
};

class DataChannelUpload : public ::testing::Test {
 protected:
  void SetUp() override { RegisterProtocolClasses(); }

  TSettingsValues SettingsFor(const TCentralSim& sim) const {
    TSettingsValues settings;
    settings.LorvanCentralServerIPAddress = "127.0.0.1";
    settings.SecondaryDataPort = sim.DataPort();
    settings.ClientPharmacyID = 17;
    settings.ClientPharmacyPassword = "s3cret";
    return settings;
  }

  // The rounds the simulator saw, each with its connection checked to be a new one.
  static std::vector<TRound> Rounds(const TCentralSim& sim) {
    std::vector<TRound> rounds;
    long long connection = 0;
    for (const std::string& line : sim.Records()) {
      EXPECT_NE(line.find("\"class\":\"TPharmServerSendFileCommand\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"customer_info_valid\":true"), std::string::npos) << line;
      EXPECT_EQ(RecordNumber(line, "connection"), ++connection) << line;
      rounds.push_back({RecordNumber(line, "StartPosition"), RecordNumber(line, "data_size"),
                        RecordNumber(line, "PacketSize"), RecordNumber(line, "FileSize")});
    }
    return rounds;
  }

  static void ExpectRounds(const std::vector<TRound>& actual, const std::vector<TRound>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(i + 1));
      EXPECT_EQ(actual[i].start_position, expected[i].start_position);
      EXPECT_EQ(actual[i].data_size, expected[i].data_size);
      EXPECT_EQ(actual[i].packet_size, expected[i].packet_size);
      EXPECT_EQ(actual[i].file_size, expected[i].file_size);
    }
  }

  testkit::TTempFolder local_;
};

TEST_F(DataChannelUpload, FileFiftyBytesOverTwoChunksTakesFourConnectionsAndArrivesWhole) {
  TCentralSim sim("");
  ASSERT_TRUE(sim.Started());
  const std::string file = local_ / "xml5.rar";
  const std::string bytes = ArchiveBytes(2 * kFileChunkLimit + 50);
  WriteFile(file, bytes);

  const TResult upload = UploadOverDataChannel(SettingsFor(sim), file);
  EXPECT_TRUE(upload.ok);
  EXPECT_EQ(upload.error, "");
  ExpectRounds(Rounds(sim), {{-1, 0, 0, 0},
                             {0, 200000, 200000, 400050},
                             {200000, 200000, 200000, 400050},
                             {400000, 50, 50, 400050}});
  // The packet goes under the archive's file name alone, never the local folder.
  for (const std::string& line : sim.Records()) {
    EXPECT_NE(line.find("\"PacketFileName\":\"xml5.rar\""), std::string::npos) << line;
  }
  EXPECT_TRUE(ReadFile(sim.Files() + "xml5.rar") == bytes);
}

TEST_F(DataChannelUpload, ResumesWhereTheServersCopyEnds) {
  TCentralSim sim("");
  ASSERT_TRUE(sim.Started());
  const std::string file = local_ / "xml7.rar";
  const std::string bytes = ArchiveBytes(2 * kFileChunkLimit + 50);
  WriteFile(file, bytes);
  // An earlier attempt left the first chunk on the server: the probe is answered 200000.
  WriteFile(sim.Files() + "xml7.rar", bytes.substr(0, kFileChunkLimit));

  const TResult upload = UploadOverDataChannel(SettingsFor(sim), file);
  EXPECT_TRUE(upload.ok) << upload.error;
  ExpectRounds(Rounds(sim),
               {{-1, 0, 0, 0}, {200000, 200000, 200000, 400050}, {400000, 50, 50, 400050}});
  EXPECT_TRUE(ReadFile(sim.Files() + "xml7.rar") == bytes);
}

TEST_F(DataChannelUpload, FirstDataRoundStartsWhereTheProbeReplySays) {
  // The reply to the probe names 200000; the receiver then finds nothing before it and
  // asks for the start.
  TCentralSim sim("file position 200000\n");
  ASSERT_TRUE(sim.Started());
  const std::string file = local_ / "xml8.rar";
  const std::string bytes = ArchiveBytes(kFileChunkLimit + 10);
  WriteFile(file, bytes);

  const TResult upload = UploadOverDataChannel(SettingsFor(sim), file);
  EXPECT_TRUE(upload.ok) << upload.error;
  ExpectRounds(Rounds(sim), {{-1, 0, 0, 0},
                             {200000, 10, 10, 200010},
                             {0, 200000, 200000, 200010},
                             {200000, 10, 10, 200010}});
  EXPECT_TRUE(ReadFile(sim.Files() + "xml8.rar") == bytes);
}

TEST_F(DataChannelUpload, EmptyFileSendsOneRoundWithoutData) {
  TCentralSim sim("");
  ASSERT_TRUE(sim.Started());
  const std::string file = local_ / "xml9.rar";
  WriteFile(file, "");

  const TResult upload = UploadOverDataChannel(SettingsFor(sim), file);
  EXPECT_TRUE(upload.ok) << upload.error;
  ExpectRounds(Rounds(sim), {{-1, 0, 0, 0}, {0, 0, 0, 0}});
  EXPECT_TRUE(std::filesystem::exists(sim.Files() + "xml9.rar"));
  EXPECT_EQ(ReadFile(sim.Files() + "xml9.rar"), "");
}

TEST_F(DataChannelUpload, ProbeReplyTransferredSendsNoData) {
  TCentralSim sim("file transferred\n");
  ASSERT_TRUE(sim.Started());
  const std::string file = local_ / "xml3.rar";
  WriteFile(file, ArchiveBytes(1000));
  const TResult upload = UploadOverDataChannel(SettingsFor(sim), file);
  EXPECT_TRUE(upload.ok) << upload.error;
  ExpectRounds(Rounds(sim), {{-1, 0, 0, 0}});
}

// Uploads that end early: the error text, and how many rounds were made.
TEST_F(DataChannelUpload, FailingRoundEndsTheUploadWithItsText) {
  const struct {
    const char* name;
    std::string script;
    size_t rounds;
    std::string error;
  } cases[] = {
      {"server error on the probe", "file error Няма място на диска\n", 1, "Няма място на диска"},
      {"server error on the third round", "file receive\nfile receive\nfile error Disk full\n", 3,
       "Disk full"},
      {"connection closed without a reply", "file receive\nfile close\n", 2,
       "Грешка: Connection Closed Gracefully."},
      {"server never advances", "file stall\n", 1 + kMaxRoundsWithoutProgress,
       "Грешка: централният сървър не напредва в приемането на файла (позиция 0, 10 поредни "
       "опита)."},
      {"position that a command cannot carry", "file position 3000000000\n", 1,
       "Грешка: невалидна позиция 3000000000 от централния сървър."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCentralSim sim(c.script);
    ASSERT_TRUE(sim.Started());
    const std::string file = local_ / "xml4.rar";
    WriteFile(file, ArchiveBytes(kFileChunkLimit + 7));
    const TResult upload = UploadOverDataChannel(SettingsFor(sim), file);
    EXPECT_FALSE(upload.ok);
    EXPECT_EQ(upload.error, c.error);
    EXPECT_EQ(sim.Records().size(), c.rounds);
  }
}

TEST_F(DataChannelUpload, UploadCutOffHalfWayResumesOnTheNextAttempt) {
  TCentralSim sim("file receive\nfile receive\nfile close\n");
  ASSERT_TRUE(sim.Started());
  const std::string file = local_ / "xml6.rar";
  const std::string bytes = ArchiveBytes(2 * kFileChunkLimit + 50);
  WriteFile(file, bytes);
  const TSettingsValues settings = SettingsFor(sim);

  const TResult cut_off = UploadOverDataChannel(settings, file);
  EXPECT_FALSE(cut_off.ok);
  EXPECT_EQ(cut_off.error, "Грешка: Connection Closed Gracefully.");
  EXPECT_EQ(ReadFile(file), bytes);  // the local archive is untouched

  const TResult resumed = UploadOverDataChannel(settings, file);
  EXPECT_TRUE(resumed.ok) << resumed.error;
  ExpectRounds(Rounds(sim), {{-1, 0, 0, 0},
                             {0, 200000, 200000, 400050},
                             {200000, 200000, 200000, 400050},
                             {-1, 0, 0, 0},
                             {200000, 200000, 200000, 400050},
                             {400000, 50, 50, 400050}});
  EXPECT_TRUE(ReadFile(sim.Files() + "xml6.rar") == bytes);
}

TEST_F(DataChannelUpload, NoServerGivesTheConnectMessage) {
  TSettingsValues settings;
  settings.LorvanCentralServerIPAddress = "127.0.0.1";
  settings.SecondaryDataPort = testkit::UnusedPort();
  const std::string file = local_ / "xml1.rar";
  WriteFile(file, "abc");
  const TResult upload = UploadOverDataChannel(settings, file);
  EXPECT_FALSE(upload.ok);
  EXPECT_EQ(upload.error.rfind("Грешка при свързването с 127.0.0.1. \r\n", 0), 0u) << upload.error;
}

TEST_F(DataChannelUpload, MissingFileRaisesBeforeAnythingIsSent) {
  TCentralSim sim("");
  ASSERT_TRUE(sim.Started());
  EXPECT_THROW(UploadOverDataChannel(SettingsFor(sim), local_ / "xml2.rar"), Exception);
  EXPECT_TRUE(sim.Records().empty());
}

TEST(ReadChunk, CopiesAtMostTheLimitFromThePosition) {
  testkit::TTempFolder folder;
  const std::string file = folder / "data.bin";
  WriteFile(file, "0123456789");
  const struct {
    int64_t position;
    size_t limit;
    std::string expected;
  } cases[] = {{0, 4, "0123"}, {6, 100, "6789"}, {9, 1, "9"}, {10, 5, ""},
               {25, 5, ""},    {-1, 5, ""},      {3, 0, ""}};
  const TUniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    TMemoryStream buffer("stale");
    ReadChunk(fd.Get(), "data.bin", buffer, c.limit, c.position);
    EXPECT_EQ(buffer.ToString(), c.expected);
  }
  TMemoryStream buffer;
  EXPECT_THROW(ReadChunk(-1, "data.bin", buffer, 10, 0), Exception);
}

// A path whose entry is no regular file raises before anything is sent: no symbolic link is
// followed, no FIFO waited for.
TEST_F(DataChannelUpload, EntryThatIsNoRegularFileRaisesBeforeAnythingIsSent) {
  TCentralSim sim("");
  ASSERT_TRUE(sim.Started());
  WriteFile(local_ / "secret", "not an archive");
  ASSERT_EQ(::symlink((local_ / "secret").c_str(), (local_ / "xml2.rar").c_str()), 0);
  ASSERT_EQ(::mkfifo((local_ / "xml8.rar").c_str(), 0666), 0);
  for (const char* name : {"xml2.rar", "xml8.rar"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(UploadOverDataChannel(SettingsFor(sim), local_ / name), Exception);
  }
  EXPECT_TRUE(sim.Records().empty());
}

}  // namespace
}  // namespace kevrin
