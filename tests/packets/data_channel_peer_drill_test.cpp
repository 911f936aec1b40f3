// Drill: the data channel's peer misbehaves while an archive is being uploaded. Each
// upload fails with a clear error no later than the time-outs allow, and the local archive
// is left as it was, ready for the next attempt.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "packets/data_channel_upload.h"
#include "protocol/class_registry.h"
#include "protocol/component_stream.h"
#include "protocol/loopback_server.h"
#include "protocol/message_catalogue.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::LoopbackServer;
using testkit::ReadFrame;
using testkit::WriteAll;
using testkit::WriteFrame;
using testkit::WriteLength;

constexpr int kSlackMs = 5000;

// Holds the connection open, reading nothing, until the client hangs up (bounded well
// past the client's read time-out).
void HoldUntilHangUp(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd p{fd, POLLRDHUP, 0};
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
  }
}

std::function<void(int)> AfterRequest(std::function<void(int)> then) {
  return [then](int fd) {
    std::vector<uint8_t> frame;
    if (ReadFrame(fd, frame)) then(fd);
  };
}

std::vector<uint8_t> EncodedBytes(const TComponent& object) {
  TMemoryStream buffer;
  EncodeMessage(buffer, object);
  return buffer.Bytes();
}

struct TPeerCase {
  const char* what;
  std::function<void(int)> session;
  std::string error;
};

struct TOutcome {
  bool uploaded = true;
  std::string error;
  long long elapsed_ms = 0;
};

TEST(DataChannelPeerDrill, EveryBrokenPeerFailsTheUploadClearlyInTimeAndKeepsTheArchive) {
  RegisterProtocolClasses();
  testkit::TTempFolder folder;
  const std::string archive = folder / "Archive7.rar";
  const std::string bytes(300000, 'k');
  testkit::WriteFile(archive, bytes);

  const TPeerCase cases[] = {
      {"closes inside the length", AfterRequest([](int fd) { WriteAll(fd, "\0", 1); }),
       "Грешка: Connection Closed Gracefully."},
      {"closes inside the frame", AfterRequest([](int fd) {
         WriteLength(fd, 4000);
         WriteAll(fd, "TPF0", 4);
       }),
       "Грешка: Connection Closed Gracefully."},
      {"frame length of 4 GiB", AfterRequest([](int fd) {
         WriteLength(fd, 0xFFFFFFFFu);
         HoldUntilHangUp(fd);
       }),
       "Грешка: Invalid reply length 4294967295: above the limit of 67108864 bytes."},
      {"garbage", AfterRequest([](int fd) {
         std::vector<uint8_t> junk(300);
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 31 + 7);
         WriteFrame(fd, junk);
         HoldUntilHangUp(fd);
       }),
       "Грешка: Invalid stream format"},
      {"answer of the wrong class", AfterRequest([](int fd) {
         WriteFrame(fd, EncodedBytes(TPharmServerConfirmActionResult()));
         HoldUntilHangUp(fd);
       }),
       "Грешка: Invalid class typecast"},
      {"stalls past the read time-out", AfterRequest(HoldUntilHangUp), "Грешка: Read Timeout"},
      {"accepts and never reads", HoldUntilHangUp, "Грешка: Read Timeout"},
  };

  // The cases run side by side: two of them wait out the read time-out's lower bound.
  std::vector<std::future<TOutcome>> outcomes;
  for (const auto& c : cases) {
    outcomes.push_back(std::async(std::launch::async, [&c, &archive] {
      LoopbackServer server(c.session);
      TSettingsValues settings;
      settings.LorvanCentralServerIPAddress = "127.0.0.1";
      settings.SecondaryDataPort = server.Port();
      TOutcome outcome;
      const auto start = std::chrono::steady_clock::now();
      outcome.uploaded = UploadOverDataChannel(settings, archive, outcome.error);
      outcome.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
      return outcome;
    }));
  }
  TSettingsValues defaults;
  const long long bound = std::max(defaults.TCPClientReadTimeOut, kMinTCPClientReadTimeOut) +
                          std::max(defaults.TCPClientConnTimeOut, kMinTCPClientConnTimeOut) +
                          kSlackMs;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const TOutcome outcome = outcomes[i].get();
    EXPECT_FALSE(outcome.uploaded);
    EXPECT_EQ(outcome.error, cases[i].error);
    EXPECT_LT(outcome.elapsed_ms, bound);
  }
  EXPECT_EQ(testkit::ReadFile(archive), bytes);
}

}  // namespace
}  // namespace kevrin
