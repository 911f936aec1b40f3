// Drill: the data channel's peer misbehaves while an archive is being uploaded. Each
// upload fails with a clear error no later than the time-outs allow, and the local archive
// is left as it was, ready for the next attempt. The uploads run with short time-outs of
// their own, so the peers that stall end in moments rather than after the settings' least
// read time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "packets/data_channel_upload.h"
#include "protocol/class_registry.h"
#include "protocol/message_catalogue.h"
#include "support/hostile_peer.h"
#include "support/temp_folder.h"

namespace kevrin {
namespace {

using testkit::TLoopbackServer;

constexpr int kSlackMs = 5000;
constexpr TExchangeTimeouts kShortTimeouts{2000, 500};

struct TPeerCase {
  const char* what;
  testkit::TPeerSession session;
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
      {"closes inside the length", testkit::ClosesInsideTheLength(1),
       "Грешка: Connection Closed Gracefully."},
      {"closes inside the frame", testkit::ClosesInsideTheFrame("TPF0"),
       "Грешка: Connection Closed Gracefully."},
      {"frame length of 4 GiB", testkit::AnnouncesFourGiB(),
       "Грешка: Invalid reply length 4294967295: above the limit of 67108864 bytes."},
      {"garbage", testkit::SendsJunkFrame(300), "Грешка: Invalid stream format"},
      {"answer of the wrong class", testkit::Answers(TPharmServerConfirmActionResult()),
       "Грешка: Invalid class typecast"},
      {"stalls past the read time-out", testkit::StallsAfterTheRequest(), "Грешка: Read Timeout"},
      {"accepts and never reads", testkit::HoldUntilHangUp, "Грешка: Read Timeout"},
  };

  // The cases run side by side: two of them wait out the read time-out.
  std::vector<std::future<TOutcome>> outcomes;
  for (const auto& c : cases) {
    outcomes.push_back(std::async(std::launch::async, [&c, &archive] {
      TLoopbackServer server(c.session);
      TSettingsValues settings;
      settings.LorvanCentralServerIPAddress = "127.0.0.1";
      settings.SecondaryDataPort = server.Port();
      TOutcome outcome;
      const auto start = std::chrono::steady_clock::now();
      const TResult upload = UploadOverDataChannel(settings, archive, kShortTimeouts);
      outcome.uploaded = upload.ok;
      outcome.error = upload.error;
      outcome.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
      return outcome;
    }));
  }
  const long long bound = kShortTimeouts.read_ms + kShortTimeouts.connect_ms + kSlackMs;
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
