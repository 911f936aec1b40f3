#pragma once

#include <functional>
#include <thread>

namespace kevrin {

// The message loop registers how to run its pending messages, and on which thread.
// An empty handler unregisters it.
void SetPendingMessagesHandler(std::thread::id loop_thread, std::function<void()> handler);

}  // namespace kevrin
