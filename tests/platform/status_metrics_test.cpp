#include "platform/status_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace kevrin {
namespace {

using TClock = TServiceStatus::TClock;

// A fixed moment, whole seconds, and the moment `seconds` before it.
const TClock::time_point kNow = TClock::from_time_t(1797000000);
TClock::time_point Before(int seconds) {
  return kNow - std::chrono::seconds(seconds);
}

TServiceHost::TStatus Service(std::string name, TServiceState state,
                              std::vector<std::pair<std::string, TFigureValue>> figures) {
  TServiceHost::TStatus status{std::move(name), "", state, {}};
  status.detail.figures = std::move(figures);
  return status;
}

TEST(StatusMetricsTest, EveryFigureWithANumberBecomesAGaugeAndTheOthersAreLeftOut) {
  std::vector<TServiceHost::TStatus> services = {
      Service("Gen", TServiceState::kRunning,
              {{"last archive", TFigureValue::NumberAtTime(12, Before(30))},
               {"archive folder files", TFigureValue::Number(4)},
               {"archive folder bytes", TFigureValue::Bytes(5368709120)},
               {"free bytes", TFigureValue::Bytes(1610612736)},
               {"min free bytes", TFigureValue::Bytes(1073741824)}}),
      Service("Sync", TServiceState::kPaused,
              {{"pending requests", TFigureValue::Number(3)},
               {"last exchange", TFigureValue::Time(Before(100))}}),
      Service("Send", TServiceState::kRunning,
              {{"archives waiting", TFigureValue::Number(0)},
               {"last upload", TFigureValue::ArchiveAtTime(5, Before(7200))}}),
      // Figures without a number yet: nothing of them is shown, also of a text that reads
      // as a number and a time, and of a number where the metric reads a time.
      Service("Fresh", TServiceState::kStopped,
              {{"last archive", TFigureValue::Text("none")},
               {"pending requests", TFigureValue::Text("unknown")},
               {"last exchange", TFigureValue::Text("never")},
               {"last exchange", TFigureValue::Number(7)},
               {"last upload", TFigureValue::Text("none")},
               {"free bytes", TFigureValue::Text("unknown")},
               {"last archive", TFigureValue::Text("12 at " + FormatStatusTime(Before(30)))}}),
  };
  services[0].detail.last_tick = kNow - std::chrono::milliseconds(2500);
  services[1].detail.last_tick = kNow - std::chrono::seconds(60);
  services[1].detail.last_error_time = kNow - std::chrono::seconds(61);
  services[1].detail.last_error = "Cannot connect";
  // A clock set back: an age is never negative.
  services[2].detail.last_tick = kNow + std::chrono::seconds(5);

  EXPECT_EQ(StatusPrometheus(services, kNow),
            "# HELP kevrin_service_up 1 while the service runs, else 0\n"
            "# TYPE kevrin_service_up gauge\n"
            "kevrin_service_up{service=\"Gen\"} 1\n"
            "kevrin_service_up{service=\"Sync\"} 0\n"
            "kevrin_service_up{service=\"Send\"} 1\n"
            "kevrin_service_up{service=\"Fresh\"} 0\n"
            "# HELP kevrin_last_tick_age_seconds Seconds since the service's work last ran\n"
            "# TYPE kevrin_last_tick_age_seconds gauge\n"
            "kevrin_last_tick_age_seconds{service=\"Gen\"} 2\n"
            "kevrin_last_tick_age_seconds{service=\"Sync\"} 60\n"
            "kevrin_last_tick_age_seconds{service=\"Send\"} 0\n"
            "# HELP kevrin_last_error_age_seconds Seconds since the service's last error\n"
            "# TYPE kevrin_last_error_age_seconds gauge\n"
            "kevrin_last_error_age_seconds{service=\"Sync\"} 61\n"
            "# HELP kevrin_sync_pending_requests Requests the exchange with the head office has "
            "still to carry out\n"
            "# TYPE kevrin_sync_pending_requests gauge\n"
            "kevrin_sync_pending_requests{service=\"Sync\"} 3\n"
            "# HELP kevrin_sync_last_exchange_age_seconds Seconds since the last good exchange "
            "with the head office\n"
            "# TYPE kevrin_sync_last_exchange_age_seconds gauge\n"
            "kevrin_sync_last_exchange_age_seconds{service=\"Sync\"} 100\n"
            "# HELP kevrin_generator_last_archive_number Number of the newest archive made\n"
            "# TYPE kevrin_generator_last_archive_number gauge\n"
            "kevrin_generator_last_archive_number{service=\"Gen\"} 12\n"
            "# HELP kevrin_generator_last_archive_age_seconds Seconds since the newest archive "
            "was made\n"
            "# TYPE kevrin_generator_last_archive_age_seconds gauge\n"
            "kevrin_generator_last_archive_age_seconds{service=\"Gen\"} 30\n"
            "# HELP kevrin_sender_archives_waiting Archives waiting to be uploaded\n"
            "# TYPE kevrin_sender_archives_waiting gauge\n"
            "kevrin_sender_archives_waiting{service=\"Send\"} 0\n"
            "# HELP kevrin_sender_last_upload_age_seconds Seconds since the last upload\n"
            "# TYPE kevrin_sender_last_upload_age_seconds gauge\n"
            "kevrin_sender_last_upload_age_seconds{service=\"Send\"} 7200\n"
            "# HELP kevrin_archive_folder_bytes Bytes of the archive folder's files\n"
            "# TYPE kevrin_archive_folder_bytes gauge\n"
            "kevrin_archive_folder_bytes{service=\"Gen\"} 5368709120\n"
            "# HELP kevrin_free_bytes Free bytes on the archive folder's disk\n"
            "# TYPE kevrin_free_bytes gauge\n"
            "kevrin_free_bytes{service=\"Gen\"} 1610612736\n");
  EXPECT_EQ(StatusPrometheus({}, kNow), "");
}

// The local time zone for one test: TZ set and the C library told; the former restored.
class TLocalZone {
 public:
  explicit TLocalZone(const char* zone) {
    if (const char* former = std::getenv("TZ")) former_ = former;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TLocalZone() {
    if (former_) {
      ::setenv("TZ", former_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TLocalZone(const TLocalZone&) = delete;
  TLocalZone& operator=(const TLocalZone&) = delete;

 private:
  std::optional<std::string> former_;
};

// On 2026-10-25 Sofia's 04:00 summer time becomes 03:00 winter time: the local 03:30 is
// shown twice, an hour apart. Each age is the one of its own moment.
TEST(StatusMetricsTest, AnAgeInTheHourADaylightSavingChangeRepeatsIsTheTrueOne) {
  TLocalZone sofia("Europe/Sofia");
  const TClock::time_point summer = TClock::from_time_t(1792888200);  // 00:30 UTC
  const TClock::time_point winter = summer + std::chrono::hours(1);
  const TClock::time_point now = winter + std::chrono::minutes(15);
  ASSERT_EQ(FormatStatusTime(summer), "2026-10-25 03:30:00") << "no zone data for Europe/Sofia";
  ASSERT_EQ(FormatStatusTime(winter), "2026-10-25 03:30:00");
  struct TCase {
    const char* what;
    TClock::time_point when;
    int64_t age;
  };
  for (const TCase& c :
       {TCase{"03:30 summer time", summer, 4500}, TCase{"03:30 winter time", winter, 900}}) {
    SCOPED_TRACE(c.what);
    const std::vector<TServiceHost::TStatus> services = {
        Service("Sync", TServiceState::kRunning, {{"last exchange", TFigureValue::Time(c.when)}}),
        Service("Gen", TServiceState::kRunning,
                {{"last archive", TFigureValue::NumberAtTime(3, c.when)}}),
        Service("Send", TServiceState::kRunning,
                {{"last upload", TFigureValue::ArchiveAtTime(4, c.when)}}),
    };
    std::vector<std::string> ages;
    for (const TStatusMetric& metric : StatusMetrics(services, now)) {
      if (metric.name.ends_with("_age_seconds")) {
        ages.push_back(metric.name + " " + metric.service + " " + std::to_string(metric.value));
      }
    }
    const std::string age = std::to_string(c.age);
    EXPECT_EQ(ages, (std::vector<std::string>{
                        "kevrin_sync_last_exchange_age_seconds Sync " + age,
                        "kevrin_generator_last_archive_age_seconds Gen " + age,
                        "kevrin_sender_last_upload_age_seconds Send " + age,
                    }));
  }
}

// Runs prometheus_client's parser over `text` and prints each sample's name, service
// label (repr) and value.
std::string ParsedByPython(const std::string& text, const testkit::TTempFolder& folder) {
  const std::string input = folder.Path() + "status.prom";
  testkit::WriteFile(input, text);
  return testkit::PythonOutput(
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as p\n"
      "for f in p(open(sys.argv[1], encoding=\"utf-8\").read()):\n"
      "  for s in f.samples: print(s.name, repr(s.labels[\"service\"]), s.value)",
      input);
}

TEST(StatusMetricsTest, LabelValuesAreEscapedSoTheParserReadsTheNameBack) {
  struct TCase {
    const char* name;
    const char* escaped;
    const char* python_repr;
  };
  const TCase cases[] = {
      {"Plain", "\"Plain\"", "'Plain'"},        {"a\"b", "\"a\\\"b\"", "'a\"b'"},
      {"C:\\db", "\"C:\\\\db\"", "'C:\\\\db'"}, {"two\nlines", "\"two\\nlines\"", "'two\\nlines'"},
      {"ends\\", "\"ends\\\\\"", "'ends\\\\'"}, {"Сервиз", "\"Сервиз\"", "'Сервиз'"},
  };
  testkit::TTempFolder folder;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrometheusLabelValue(c.name), c.escaped);
    const std::string text = StatusPrometheus({Service(c.name, TServiceState::kRunning, {})}, kNow);
    EXPECT_EQ(ParsedByPython(text, folder),
              std::string("kevrin_service_up ") + c.python_repr + " 1.0\n");
  }
}

TEST(MetricsFileTest, ALinkOrALeftoverAtTheTemporaryNameIsReplacedNeverFollowed) {
  struct TCase {
    const char* what;
    bool link;
    bool target_exists;
  };
  for (const TCase c : {TCase{"link to a file", true, true}, TCase{"dangling link", true, false},
                        TCase{"file a killed writer left", false, true}}) {
    SCOPED_TRACE(c.what);
    testkit::TTempFolder folder;
    const std::string path = folder.Path() + "kevrin.prom";
    const std::string victim = folder.Path() + "victim";
    if (c.target_exists) testkit::WriteFile(victim, "keep\n");
    if (c.link) {
      ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    } else {
      testkit::WriteFile(path + ".tmp", "half a fi");
    }
    WriteMetricsFile(path, "kevrin_service_up{service=\"A\"} 1\n");
    EXPECT_EQ(testkit::ReadFile(path), "kevrin_service_up{service=\"A\"} 1\n");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(::lstat((path + ".tmp").c_str(), &st), 0);
    if (c.link) {
      EXPECT_EQ(::lstat(victim.c_str(), &st) == 0, c.target_exists);
      if (c.target_exists) {
        EXPECT_EQ(testkit::ReadFile(victim), "keep\n");
      }
    }
  }
}

TEST(MetricsFileTest, AReaderSeesTheWholeOldOrTheWholeNewContentNeverAPart) {
  testkit::TTempFolder folder;
  const std::string path = folder.Path() + "kevrin.prom";
  // Large enough that a write through the file itself takes several system calls.
  const std::string first(1 << 20, 'a');
  const std::string second(3 << 19, 'b');
  WriteMetricsFile(path, first);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) WriteMetricsFile(path, i % 2 == 0 ? second : first);
    done = true;
  });
  int reads = 0;
  int bad = 0;
  while (!done || reads == 0) {
    const std::string seen = testkit::ReadFile(path);
    if (seen != first && seen != second) ++bad;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_EQ(testkit::ReadFile(path), first);
}

TEST(MetricsFileTest, AFolderThatCannotBeWrittenIsAnErrorNamingTheFile) {
  testkit::TTempFolder folder;
  const std::string path = folder.Path() + "missing/kevrin.prom";
  try {
    WriteMetricsFile(path, "x 1\n");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kevrin
