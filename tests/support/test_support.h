#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/message_loop.h"
#include "support/temp_folder.h"

namespace kevrin::testkit {

// Polls `condition` until it holds or `timeout` has passed; returns whether it held.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `loop` on the calling thread; a watchdog quits it after `timeout`. Returns false
// when the watchdog had to end it.
inline bool RunLoopBounded(TMessageLoop& loop,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool fired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_cv.wait_for(lock, timeout, [&] { return done; })) {
      fired = true;
      loop.Quit();
    }
  });
  loop.Run();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_all();
  watchdog.join();
  return !fired;
}

// `text` with every time as the status shows it ("2026-12-15 08:20:10": digits and the
// separators in their places) written as "<time>", so that a test can look for a line whose
// time it cannot know.
inline std::string MaskShownTimes(std::string text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  const auto fits = [&](size_t at) {
    for (size_t i = 0; i < kShape.size(); ++i) {
      const char c = text[at + i];
      if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
  };
  for (size_t at = 0; at + kShape.size() <= text.size(); ++at) {
    if (fits(at)) text.replace(at, kShape.size(), "<time>");
  }
  return text;
}

}  // namespace kevrin::testkit
