#pragma once

namespace kevrin {

// Runs the main thread's due timers and posted calls once, nested inside the caller.
// Called by code that waits on the main thread (the database's resource-lock wait) so
// that other services' ticks go on meanwhile. Does nothing on any other thread, or
// when no message loop runs.
void ProcessPendingMessages();

}  // namespace kevrin
