// central-sim: a scriptable central server on 127.0.0.1 for tests and the demo.
//
//   central-sim --port PORT --script FILE --record FILE [--seconds N]
//               [--data-port PORT --files DIR]
//
// Serves one connection at a time. Every request frame is decoded and recorded as one JSON
// line in the record file; each request is answered by the next step of the script (see
// README.md, "central-sim"). Ends after N seconds, or on SIGTERM/SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/component_stream.h"
#include "protocol/exchange.h"
#include "protocol/message_catalogue.h"
#include "protocol/packed_block.h"
#include "sim_io.h"
#include "sim_script.h"

namespace kevrin::sim {
namespace {

// Written by the signal handler and read by the accept loop, the delay loop in Serve and the
// socket helpers. volatile sig_atomic_t is the type the language lets a handler write while other
// code is reading it.
volatile std::sig_atomic_t g_stop = 0;

// It only stores the flag, because very few calls are allowed inside a signal handler. The loops
// notice the flag, and Run then leaves its loop and closes the listeners.
void OnSignal(int) {
  g_stop = 1;
}

// Initialised before main runs, so "time_ms" counts from process start. The clock is steady, so
// changing the system time does not disturb the values.
const TClock::time_point kStarted = TClock::now();

// A floating-point value as JSON: a number, or for the values JSON has no number for a
// string ("NaN", "Infinity", "-Infinity"), so that the record stays valid JSON.
std::string JsonNumber(double value) {
  if (std::isnan(value)) return "\"NaN\"";
  if (std::isinf(value)) return value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  std::ostringstream s;
  // Seventeen significant digits are enough to read any double back unchanged; 0.1 is written as
  // 0.10000000000000001.
  s.precision(17);
  s << value;
  return s.str();
}

// The property's kind decides which alternative of the value is read: integers, booleans and
// enumerations share int64_t. std::get throws when the kind and the stored alternative disagree.
std::string JsonValue(const TPropertyInfo& p, const TPropertyValue& v) {
  switch (p.kind) {
    case TPropertyKind::kInteger:
    case TPropertyKind::kInt64:
      return std::to_string(std::get<int64_t>(v));
    case TPropertyKind::kBoolean:
      return std::get<int64_t>(v) != 0 ? "true" : "false";
    case TPropertyKind::kEnumeration: {
      // An ordinal without an identifier is recorded as its number, in quotes: with three
      // identifiers, 1 gives the second name and 5 gives "5". A negative ordinal becomes a very
      // large size_t here and so also fails the bounds check instead of indexing the list.
      const auto ordinal = static_cast<size_t>(std::get<int64_t>(v));
      return JsonString(ordinal < p.enum_type->identifiers.size()
                            ? p.enum_type->identifiers[ordinal]
                            : std::to_string(ordinal));
    }
    case TPropertyKind::kString:
      return JsonString(std::get<std::string>(v));
    case TPropertyKind::kWideString:
      return JsonString(Utf16ToUtf8(std::get<std::u16string>(v)));
    case TPropertyKind::kFloat:
    case TPropertyKind::kDateTime:
      return JsonNumber(std::get<double>(v));
  }
  // Reached only for a kind that no case above handles.
  return "null";
}

// More fields of a record line: "time_ms", the milliseconds since the simulator started,
// and for packet commands "data_hex", their Data in hexadecimal (up to 64 KiB).
std::string RecordExtras(const TComponent& request) {
  // The text starts with a comma because RecordLine appends it after fields it has already
  // written.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - kStarted).count();
  std::string extras = ",\"time_ms\":" + std::to_string(elapsed);
  // Data over the limit leaves "data_hex" out altogether rather than cutting it short; "data_size"
  // from RecordLine still gives the full size.
  if (const auto* p = dynamic_cast<const TPharmServerLoginPacketCommand*>(&request);
      p != nullptr && p->Data.Size() <= 65536) {
    static const char kDigits[] = "0123456789abcdef";
    extras += ",\"data_hex\":\"";
    for (uint8_t byte : p->Data.Bytes()) {
      // High half first: byte 0xA7 gives digit 10, "a", then digit 7, "7".
      extras += kDigits[byte >> 4];
      extras += kDigits[byte & 15];
    }
    extras += "\"";
  }
  return extras;
}

// One JSON line describing a decoded request. The password is never recorded: its line
// reads "Password=" when empty and "Password=***" otherwise; with a scripted password,
// "password_ok" tells whether it matched.
std::string RecordLine(const TComponent& request, size_t frame_size, const TScript& script) {
  std::string line = "{\"class\":" + JsonString(request.ClassName()) +
                     ",\"frame_size\":" + std::to_string(frame_size) + ",\"properties\":{";
  bool first = true;
  for (const TPropertyInfo* p : request.Class().PublishedProperties()) {
    // Skipping happens before `first` is cleared, so a skipped leading property leaves no stray
    // comma.
    if (p->name == "Name") continue;
    line += (first ? "" : ",") + JsonString(p->name) + ":" + JsonValue(*p, p->get(request));
    first = false;
  }
  line += "}";
  // Stays null unless the request is a login command, so the customer and credential fields appear
  // for that class alone.
  const TMemoryStream* info = nullptr;
  int64_t stored = 0;
  if (const auto* c = dynamic_cast<const TPharmServerLoginCommand*>(&request)) {
    info = &c->CustomerInfo;
    stored = c->StoredCustomerInfoSize;
    line +=
        std::string(",\"customer_info_valid\":") + (c->IsCustomerInfoValid() ? "true" : "false");
  }
  if (info != nullptr) {
    line += ",\"customer_info_size\":" + std::to_string(info->Size()) +
            ",\"private_properties\":" + std::to_string(stored) + ",\"credentials\":[";
    TStringList lines;
    TMemoryStream block(info->Bytes());
    std::string password;
    bool readable = true;
    // A block that cannot be unpacked does not lose the record line: whatever `lines` holds is
    // still listed, and "credentials_error" marks the failure.
    try {
      BlockToStringList(lines, block);
    } catch (const std::exception&) {
      readable = false;
    }
    for (size_t i = 0; i < lines.Count(); ++i) {
      std::string text = lines[i];
      // rfind with position 0 is a prefix test, and 9 is the length of "Password=". For
      // "Password=abc" the comparison below gets "abc" while the line shows the mask. If several
      // lines match, the last one is compared.
      if (text.rfind("Password=", 0) == 0) {
        password = text.substr(9);
        if (!password.empty()) text = "Password=***";
      }
      line += (i > 0 ? "," : "") + JsonString(text);
    }
    line += "]";
    if (!readable) line += ",\"credentials_error\":true";
    // Without a password directive the field is absent. `password` stays empty when no such line
    // came, so a directive without text matches both an empty and a missing password.
    if (script.password) {
      line += std::string(",\"password_ok\":") + (password == *script.password ? "true" : "false");
    }
  }
  if (const auto* p = dynamic_cast<const TPharmServerLoginPacketCommand*>(&request)) {
    line += ",\"data_size\":" + std::to_string(p->Data.Size());
  }
  return line + RecordExtras(request) + "}";
}

// The defaults of the required options are values that ParseOptions rejects, so an option left out
// is noticed without a separate "was given" flag.
struct TOptions {
  int port = 0;
  std::string script;
  std::string record;
  int seconds = 0;    // 0: until a signal
  int data_port = 0;  // 0: no data port
  std::string files;  // where the data port keeps the files it receives
};

// Options come as name and value pairs, and the loop steps over both. A name without a value, an
// unknown name or a number std::stoi refuses gives false, and main then prints the usage. A
// repeated option keeps its last value.
bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    try {
      if (arg == "--port") {
        options.port = std::stoi(value);
      } else if (arg == "--script") {
        options.script = value;
      } else if (arg == "--record") {
        options.record = value;
      } else if (arg == "--seconds") {
        options.seconds = std::stoi(value);
      } else if (arg == "--data-port") {
        options.data_port = std::stoi(value);
      } else if (arg == "--files") {
        options.files = value;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  // The last comparison demands both data-port options or neither: a port of 9001 without --files
  // compares false with true and is refused.
  return options.port > 0 && options.port <= 65535 && !options.script.empty() &&
         !options.record.empty() && options.seconds >= 0 && options.data_port >= 0 &&
         options.data_port <= 65535 && (options.data_port == 0) == options.files.empty();
}

// The record line of a frame the client did not finish, or a reply it did not take.
void RecordBrokenFrame(std::ofstream& record, const std::string& what) {
  // The flush makes the line visible at once to a process reading the file while the simulator
  // still runs.
  record << "{\"error\":" << JsonString(what) << "}\n" << std::flush;
}

// Answers requests on one connection until it ends; `next` walks the script's steps.
void Serve(int fd, const TScript& script, size_t& next, std::ofstream& record,
           TClock::time_point deadline) {
  // Each round reads a length and a body, decodes and records the request, then answers it with
  // one step. Any return ends the connection, and Run closes the descriptor. `next` belongs to
  // Run, so a client that reconnects continues the script where the previous connection left it.
  for (;;) {
    // An idle connection is dropped after a minute so the next client is not held up.
    const auto wait_until = std::min(deadline, TClock::now() + std::chrono::seconds(60));
    uint8_t length_bytes[4];
    const size_t length_got = ReadUpTo(fd, length_bytes, 4, wait_until, g_stop);
    // No frame was begun, so nothing is recorded; a stop or the overall deadline ends up here too.
    if (length_got == 0) return;  // the client has finished (or is idle)
    if (length_got < 4) {
      RecordBrokenFrame(record,
                        "truncated frame: " + std::to_string(length_got) + " of 4 length bytes");
      return;
    }
    // The length is big-endian: bytes 00 00 01 2C give 300. Widening to uint32_t before shifting
    // keeps a high first byte out of the sign bit of int.
    const uint32_t length = (uint32_t{length_bytes[0]} << 24) | (uint32_t{length_bytes[1]} << 16) |
                            (uint32_t{length_bytes[2]} << 8) | length_bytes[3];
    // Checked before the buffer is sized, so the length a client claims cannot cause a larger
    // allocation than this limit.
    if (length > kMaxReplyLength) {
      record << "{\"error\":" << JsonString("request length " + std::to_string(length)) << "}\n"
             << std::flush;
      return;
    }
    TMemoryStream buffer;
    buffer.SetSize(length);
    // A zero length skips the read and passes an empty buffer to the decoder, which decides
    // whether that is a message.
    if (const size_t got =
            length > 0 ? ReadUpTo(fd, buffer.MutableData(), length, wait_until, g_stop) : 0;
        got < length) {
      RecordBrokenFrame(record, "truncated frame: " + std::to_string(got) + " of " +
                                    std::to_string(length) + " bytes");
      return;
    }
    std::unique_ptr<TComponent> request;
    // A frame that does not decode is recorded and ends the connection without using up a step of
    // the script.
    try {
      request = DecodeMessage(buffer);
    } catch (const std::exception& e) {
      record << "{\"error\":" << JsonString(e.what()) << ",\"frame_size\":" << length << "}\n"
             << std::flush;
      return;
    }
    // Recorded before any delay or answer, so a client that has its reply can rely on the line
    // being in the file.
    record << RecordLine(*request, length, script) << "\n" << std::flush;

    // With three steps and loop, requests use steps 0, 1, 2 and then 0 again. The test for an
    // empty list must stay, because looping over no steps would index past the end. Without loop,
    // later requests are still recorded before their connection is closed.
    if (next >= script.steps.size()) {
      if (!script.loop || script.steps.empty()) return;  // nothing scripted: close
      next = 0;
    }
    // The step counts as used from here on, even if the answer cannot be delivered.
    const TStep& step = script.steps[next++];
    if (step.delay_ms > 0) {
      const auto until = TClock::now() + std::chrono::milliseconds(step.delay_ms);
      // Sleeping in slices of 20 ms lets a stop cut a long delay short.
      while (g_stop == 0 && TClock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    switch (step.kind) {
      case TStep::TKind::kClose:
        return;
      case TStep::TKind::kZeroLength:
        // Only the four zero bytes are sent, and the connection stays open for another request.
        if (!WriteLength(fd, 0, g_stop)) return;
        break;
      case TStep::TKind::kOverLong:
        // A length is announced but no body follows, so the stream cannot carry another frame and
        // the connection ends.
        WriteLength(fd, step.over_long_length, g_stop);
        return;
      case TStep::TKind::kReply: {
        // The reply is built anew for every answer and encoded completely before sending, because
        // its length goes first. Increments come after BuildReply since they add to the values it
        // has set.
        TMemoryStream out;
        std::unique_ptr<TComponent> reply = BuildReply(step);
        ApplyIncrements(step, *reply);
        EncodeMessage(out, *reply);
        if (!WriteLength(fd, static_cast<uint32_t>(out.Size()), g_stop) ||
            !WriteAll(fd, out.Bytes().data(), out.Size(), g_stop)) {
          // A stop also makes the writes fail; that is not the client's doing, so no error is
          // recorded.
          if (g_stop == 0) RecordBrokenFrame(record, "the client did not take the reply");
          return;
        }
        break;
      }
    }
  }
}

// Returns 2 when the script or record file cannot be used and 1 when a port cannot be opened. The
// script is parsed before the record file is opened, so a faulty script does not erase an earlier
// record.
int Run(const TOptions& options) {
  std::ifstream script_file(options.script, std::ios::binary);
  if (!script_file) {
    std::cerr << "central-sim: cannot read " << options.script << "\n";
    return 2;
  }
  std::ostringstream text;
  text << script_file.rdbuf();
  // Keeps the slash: "tests/login.txt" gives "tests/", and a bare file name gives an empty folder,
  // so data files are then relative to the working directory.
  const size_t slash = options.script.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : options.script.substr(0, slash + 1);
  TScript script;
  try {
    script = ParseScript(text.str(), folder);
  } catch (const std::exception& e) {
    std::cerr << "central-sim: " << options.script << ": " << e.what() << "\n";
    return 2;
  }
  std::ofstream record(options.record, std::ios::binary | std::ios::trunc);
  if (!record) {
    std::cerr << "central-sim: cannot write " << options.record << "\n";
    return 2;
  }

  const int listener = ListenOnLoopback(options.port);
  if (listener < 0) {
    std::cerr << "central-sim: cannot listen on 127.0.0.1:" << options.port << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  // Stays -1 without a data port; WaitForConnection accepts that and skips it.
  int data_listener = -1;
  if (options.data_port > 0) {
    data_listener = ListenOnLoopback(options.data_port);
    if (data_listener < 0) {
      std::cerr << "central-sim: cannot listen on 127.0.0.1:" << options.data_port << ": "
                << std::strerror(errno) << "\n";
      ::close(listener);
      return 1;
    }
  }
  std::string files = options.files;
  // TFileReceiver expects its folder to end in a slash.
  if (!files.empty() && files.back() != '/') files += '/';
  TFileReceiver receiver(files, script.files);
  int data_connections = 0;
  // Printed only once every requested listener is open, and flushed by endl, so a process waiting
  // for this line can connect straight away.
  std::cout << "central-sim listening on 127.0.0.1:" << options.port << std::endl;

  // Without --seconds the deadline is practically never reached. Staying an hour below the maximum
  // leaves room to add a short duration without overflow.
  const auto deadline = options.seconds > 0 ? TClock::now() + std::chrono::seconds(options.seconds)
                                            : TClock::time_point::max() - std::chrono::hours(1);
  size_t next = 0;
  while (g_stop == 0 && TClock::now() < deadline) {
    const int ready = WaitForConnection(listener, data_listener, deadline, g_stop);
    // The loop condition then decides: it ends the loop after a stop or the deadline and otherwise
    // waits again.
    if (ready < 0) continue;
    const int fd = ::accept4(ready, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Both ports are served in turn on this one thread, so their record lines never mix. The
    // receiver outlives the single connection, which lets its script position and entries carry
    // over to the next one.
    if (ready == data_listener) {
      ServeDataConnection(fd, receiver, record, ++data_connections, deadline, g_stop);
    } else {
      Serve(fd, script, next, record, deadline);
    }
    ::close(fd);
  }
  if (data_listener >= 0) ::close(data_listener);
  ::close(listener);
  return 0;
}

}  // namespace
}  // namespace kevrin::sim

int main(int argc, char** argv) {
  kevrin::sim::TOptions options;
  if (!kevrin::sim::ParseOptions(argc, argv, options)) {
    std::cerr << "usage: central-sim --port PORT --script FILE --record FILE [--seconds N] "
                 "[--data-port PORT --files DIR]\n";
    return 2;
  }
  // The empty braces clear the flags, so SA_RESTART is not set and interrupted calls return EINTR,
  // which the socket helpers handle. The handlers are installed before Run, so a signal during
  // start-up also sets the flag instead of killing the process.
  struct sigaction action {};
  action.sa_handler = kevrin::sim::OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return kevrin::sim::Run(options);
}
