#pragma once
// Central servers that misbehave, for the drills of every exchange with one: each session
// runs on the connection a TLoopbackServer accepted and breaks the exchange in its own way.
// The drills keep their own tables of cases (and the error each one must end with); the
// sessions they have in common live here.

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/component_stream.h"
#include "support/loopback_server.h"

namespace kevrin::testkit {

using TPeerSession = std::function<void(int fd)>;

// The bytes of a frame that holds `object` in the component stream.
inline std::vector<uint8_t> EncodedBytes(const TComponent& object) {
  TMemoryStream buffer;
  EncodeMessage(buffer, object);
  return buffer.Bytes();
}

// Holds the connection open, reading nothing, until the client hangs up (bounded by
// kServerWaitMs).
inline void HoldUntilHangUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  (void)::poll(&p, 1, kServerWaitMs);
}

// After the request frame has been read whole, `then` answers on the connection.
inline TPeerSession AfterRequest(TPeerSession then) {
  return [then = std::move(then)](int fd) {
    std::vector<uint8_t> frame;
    if (ReadFrame(fd, frame)) then(fd);
  };
}

// The sessions below read the request first; the ones that do not close stay until the
// client has hung up.

// `bytes` of the reply's four length bytes, then the connection closes.
inline TPeerSession ClosesInsideTheLength(size_t bytes) {
  return AfterRequest([bytes](int fd) { WriteAll(fd, "\0\0\0", bytes); });
}

// A reply announced at 4000 bytes of which only `start` comes before the close.
inline TPeerSession ClosesInsideTheFrame(std::string start) {
  return AfterRequest([start = std::move(start)](int fd) {
    WriteLength(fd, 4000);
    WriteAll(fd, start.data(), start.size());
  });
}

// A reply length of 4 GiB, and nothing after it.
inline TPeerSession AnnouncesFourGiB() {
  return AfterRequest([](int fd) {
    WriteLength(fd, 0xFFFFFFFFu);
    WaitForClose(fd);
  });
}

// `bytes` where the reply frame belongs (another protocol's answer, say).
inline TPeerSession SendsInsteadOfAFrame(std::string bytes) {
  return AfterRequest([bytes = std::move(bytes)](int fd) {
    WriteAll(fd, bytes.data(), bytes.size());
    WaitForClose(fd);
  });
}

// A frame of `size` bytes that hold no component stream.
inline TPeerSession SendsJunkFrame(size_t size) {
  return AfterRequest([size](int fd) {
    std::vector<uint8_t> junk(size);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 97 + 13);
    WriteFrame(fd, junk);
    WaitForClose(fd);
  });
}

// A well-formed reply holding `object` (of a class the client does not wait for).
inline TPeerSession Answers(const TComponent& object) {
  return AfterRequest([bytes = EncodedBytes(object)](int fd) {
    WriteFrame(fd, bytes);
    WaitForClose(fd);
  });
}

// Reads the request and answers nothing.
inline TPeerSession StallsAfterTheRequest() {
  return AfterRequest([](int fd) { WaitForClose(fd); });
}

}  // namespace kevrin::testkit
