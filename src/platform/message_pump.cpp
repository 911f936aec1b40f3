#include "platform/message_pump.h"

#include "platform/message_pump_hook.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace kevrin {
namespace {

std::mutex g_hook_mutex;
std::thread::id g_loop_thread;
std::function<void()> g_hook;

}  // namespace

void SetPendingMessagesHandler(std::thread::id loop_thread, std::function<void()> handler) {
  std::lock_guard lock(g_hook_mutex);
  g_loop_thread = loop_thread;
  g_hook = std::move(handler);
}

void ProcessPendingMessages() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    if (!g_hook || std::this_thread::get_id() != g_loop_thread) return;
    hook = g_hook;
  }
  hook();
}

}  // namespace kevrin
