#include "platform/status_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kevrin {
namespace {

using TClock = TServiceStatus::TClock;

// Each form of a figure's value as the text status and the JSON status show it: both from
// the same number and time.
TEST(StatusReportTest, EachFormOfAFigureIsShownFromItsNumberAndTime) {
  const TClock::time_point when = TClock::from_time_t(1797000000);
  const std::string shown = FormatStatusTime(when);
  struct TCase {
    const char* name;
    TFigureValue value;
    std::string text;  // after "  <name>: "
    std::string json;  // the JSON string's content
  };
  const TCase cases[] = {
      {"last upload", TFigureValue::Text("none"), "none", "none"},
      {"pending requests", TFigureValue::Number(3), "3", "3"},
      {"archive folder files", TFigureValue::Number(2048), "2048", "2048"},
      // A byte count gets its size for people in the text only, from 1 KiB on.
      {"archive folder bytes", TFigureValue::Bytes(1023), "1023", "1023"},
      {"free bytes", TFigureValue::Bytes(1024), "1024 (1.0 KiB)", "1024"},
      {"min free bytes", TFigureValue::Bytes(1610612736), "1610612736 (1.5 GiB)", "1610612736"},
      {"last exchange", TFigureValue::Time(when), shown, shown},
      {"last archive", TFigureValue::NumberAtTime(12, when), "12 at " + shown, "12 at " + shown},
      {"last upload", TFigureValue::ArchiveAtTime(5, when), "archive 5 at " + shown,
       "archive 5 at " + shown},
      {"last settings reload", TFigureValue::TimeAndText(when, "OK"), shown + " OK", shown + " OK"},
      // One line per item in the text; the JSON string keeps the line break.
      {"last settings reload", TFigureValue::TimeAndText(when, "failed: a\nb"),
       shown + " failed: a b", shown + " failed: a\\u000ab"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    TServiceHost::TStatus service{"Gen", "", TServiceState::kRunning, {}};
    service.detail.figures = {{c.name, c.value}};
    EXPECT_EQ(StatusText({service}), "Gen Running\n  last tick: never\n  last error: none\n  " +
                                         std::string(c.name) + ": " + c.text + "\n");
    EXPECT_EQ(StatusJson({service}),
              "{\"services\":[{\"name\":\"Gen\",\"display_name\":\"\",\"state\":\"Running\","
              "\"last_tick\":null,\"last_error\":null,\"figures\":{\"" +
                  std::string(c.name) + "\":\"" + c.json + "\"}}]}\n");
  }
}

}  // namespace
}  // namespace kevrin
