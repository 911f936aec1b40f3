#pragma once

// The socket and record helpers both ports of central-sim use.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kevrin::sim {

using TClock = std::chrono::steady_clock;
// Set by the signal handler; every wait looks at it at least every 200 ms.
using TStopFlag = volatile std::sig_atomic_t;

// Waits until `fd` can be read; false when `deadline` passed or `stop` was set first.
bool WaitReadable(int fd, TClock::time_point deadline, const TStopFlag& stop);

// Reads up to `count` bytes until `deadline`, the end of the connection or a stop;
// returns how many came.
size_t ReadUpTo(int fd, uint8_t* out, size_t count, TClock::time_point deadline,
                const TStopFlag& stop);

// Writes all bytes, waiting while the client's socket is full; false when the client has
// gone, has taken nothing for 3 s (so that it holds up neither other clients nor a stop),
// or `stop` was set.
bool WriteAll(int fd, const void* bytes, size_t count, const TStopFlag& stop);
// A 4-byte big-endian length.
bool WriteLength(int fd, uint32_t length, const TStopFlag& stop);

// `text` as a JSON string.
std::string JsonString(std::string_view text);

// Opens a listening socket on 127.0.0.1:port; -1 on failure (errno set).
int ListenOnLoopback(int port);

// Waits until one of the listeners (a -1 is skipped) has a connection to accept; returns
// that listener, or -1 when `deadline` passed or `stop` was set.
int WaitForConnection(int first, int second, TClock::time_point deadline, const TStopFlag& stop);

}  // namespace kevrin::sim
