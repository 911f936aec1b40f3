#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tcp_client.h"
#include "protocol/component.h"
#include "protocol/errors.h"
#include "protocol/memory_stream.h"
#include "protocol/message_catalogue.h"
#include "protocol/order_customer.h"
#include "runtime/settings.h"

namespace kevrin {

// One request/response exchange with the central server over TCP. A frame is a 4-byte
// big-endian length and one component stream; the reply frame is the acknowledgement.

// The largest reply accepted; a longer one (or one whose length has the top bit set) ends
// the exchange before anything is allocated.
inline constexpr uint32_t kMaxReplyLength = 64u * 1024 * 1024;

// The time-outs in force: the settings raised to their lower bounds.
int ConnectTimeoutMs(const TSettingsValues& settings);
int ReadTimeoutMs(const TSettingsValues& settings);

// The two time-outs of one connection, in milliseconds.
struct TExchangeTimeouts {
  int connect_ms = 0;
  int read_ms = 0;
};
// ConnectTimeoutMs and ReadTimeoutMs of the settings.
TExchangeTimeouts ExchangeTimeouts(const TSettingsValues& settings);

// Password from ClientPharmacyPassword, CustomerCode from ClientPharmacyID; the other
// fields are left as they are.
void FillCustomerFromSettings(TOrderCustomer& customer, const TSettingsValues& settings);

// Connects to LorvanCentralServerIPAddress:port with the settings' time-outs. Failure
// raises EConnectError "Грешка при свързването с %s. \r\n%s" (host, failure's message).
std::unique_ptr<TTcpClient> ConnectToCentralServer(const TSettingsValues& settings, int port);
// The same with explicit time-outs.
std::unique_ptr<TTcpClient> ConnectToCentralServer(const std::string& host, int port,
                                                   int connect_timeout_ms, int read_timeout_ms);

// Sends `command` in one frame, reads the reply frame into `buffer` and decodes it. The
// reply must be of `expected` or a descendant, else EInvalidCast "Invalid class typecast".
// Transport and decoding failures raise with their own messages.
std::unique_ptr<TComponent> SendCommand(TTcpClient& connection, const TComponent& command,
                                        const TClassInfo& expected, TMemoryStream& buffer);
// The same; `after_reply_read` runs once the reply's bytes have arrived, before they are
// decoded (the sync's confirmation logs a line there).
std::unique_ptr<TComponent> SendCommand(TTcpClient& connection, const TComponent& command,
                                        const TClassInfo& expected, TMemoryStream& buffer,
                                        const std::function<void()>& after_reply_read);

template <class Result>
std::unique_ptr<Result> SendCommand(TTcpClient& connection, const TComponent& command,
                                    TMemoryStream& buffer) {
  std::unique_ptr<TComponent> reply =
      SendCommand(connection, command, Result::StaticClass(), buffer);
  auto* typed = dynamic_cast<Result*>(reply.get());
  if (typed == nullptr) throw EInvalidCast("Invalid class typecast");
  reply.release();
  return std::unique_ptr<Result>(typed);
}

template <class Result>
std::unique_ptr<Result> SendCommand(TTcpClient& connection, const TComponent& command) {
  TMemoryStream buffer;
  return SendCommand<Result>(connection, command, buffer);
}

enum class ReplyVerdict { CustomerInfoInvalid, ServerError, NotAuthorized, Accepted };

struct TReplyJudgement {
  ReplyVerdict verdict = ReplyVerdict::Accepted;
  std::string message;  // empty for Accepted
};

// In this order: CustomerInfo invalid, ErrorMessage set, not authorised, accepted. The
// server's ErrorMessage comes back cut with CutServerText.
TReplyJudgement JudgeReply(const TPharmServerLoginResult& result);

// The most characters of a text from the central server (an ErrorMessage, an error that
// quotes its bytes) that go on to the log, a status figure or a stored error.
inline constexpr size_t kServerTextLimit = 1000;

// `text` as it came when it holds at most kServerTextLimit characters (UTF-8 code points);
// else its first kServerTextLimit characters followed by
// " [... съкратен текст, общо N знака]" with its whole length N in characters.
std::string CutServerText(std::string_view text);

// Closes the connection now, before its owner ends (a connection ends itself when it is
// destroyed: this is for closing early, e.g. before the peer is told to stop); does nothing
// for a null one.
void CloseConnection(std::unique_ptr<TTcpClient>& connection);

}  // namespace kevrin
