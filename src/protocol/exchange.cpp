/*
 * Carries one request and its reply over a TCP connection that the caller owns. The settings give
 * the time-outs and the customer's credentials; SendCommand then encodes the command, sends it as
 * a length-prefixed frame and decodes the reply from the same buffer. Socket, decoding and class
 * failures leave as exceptions, while JudgeReply turns a refusal inside a login result into a
 * verdict and a text.
 */
#include "protocol/exchange.h"

#include <algorithm>

#include "protocol/component_stream.h"
#include "protocol/variant.h"

namespace kevrin {

int ConnectTimeoutMs(const TSettingsValues& settings) {
  return std::max(settings.TCPClientConnTimeOut, kMinTCPClientConnTimeOut);
}

int ReadTimeoutMs(const TSettingsValues& settings) {
  return std::max(settings.TCPClientReadTimeOut, kMinTCPClientReadTimeOut);
}

TExchangeTimeouts ExchangeTimeouts(const TSettingsValues& settings) {
  return {ConnectTimeoutMs(settings), ReadTimeoutMs(settings)};
}

void FillCustomerFromSettings(TOrderCustomer& customer, const TSettingsValues& settings) {
  customer.Password = Utf8ToUtf16(settings.ClientPharmacyPassword);
  customer.CustomerCode = settings.ClientPharmacyID;
}

std::unique_ptr<TTcpClient> ConnectToCentralServer(const std::string& host, int port,
                                                   int connect_timeout_ms, int read_timeout_ms) {
  try {
    return std::make_unique<TTcpClient>(host, port, connect_timeout_ms, read_timeout_ms);
  } catch (const ESocketError& e) {
    // Only ESocketError is rewrapped, to put the host next to the cause; other exceptions pass
    // unchanged.
    throw EConnectError("Грешка при свързването с " + host + ". \r\n" + e.what());
  }
}

std::unique_ptr<TTcpClient> ConnectToCentralServer(const TSettingsValues& settings, int port) {
  return ConnectToCentralServer(settings.LorvanCentralServerIPAddress, port,
                                ConnectTimeoutMs(settings), ReadTimeoutMs(settings));
}

std::unique_ptr<TComponent> SendCommand(TTcpClient& connection, const TComponent& command,
                                        const TClassInfo& expected, TMemoryStream& buffer) {
  return SendCommand(connection, command, expected, buffer, {});
}

std::unique_ptr<TComponent> SendCommand(TTcpClient& connection, const TComponent& command,
                                        const TClassInfo& expected, TMemoryStream& buffer,
                                        const std::function<void()>& after_reply_read) {
  EncodeMessage(buffer, command);
  const auto size = static_cast<uint32_t>(buffer.Size());
  std::vector<uint8_t> frame;
  frame.reserve(4 + buffer.Size());
  // Most significant byte first: a 300-byte stream gives 0, 0, 1, 44. The prefix does not count
  // its own four bytes.
  frame.push_back(static_cast<uint8_t>(size >> 24));
  frame.push_back(static_cast<uint8_t>(size >> 16));
  frame.push_back(static_cast<uint8_t>(size >> 8));
  frame.push_back(static_cast<uint8_t>(size));
  frame.insert(frame.end(), buffer.Bytes().begin(), buffer.Bytes().end());
  connection.Write(frame.data(), frame.size());
  // The frame holds its own copy, so the buffer is free to take the reply.
  buffer.Clear();

  uint8_t length_bytes[4];
  connection.ReadExact(length_bytes, sizeof length_bytes);
  // Bytes 4, 0, 0, 0 give 67108864, exactly the limit and still accepted; one more is refused.
  const uint32_t length = (uint32_t{length_bytes[0]} << 24) | (uint32_t{length_bytes[1]} << 16) |
                          (uint32_t{length_bytes[2]} << 8) | uint32_t{length_bytes[3]};
  if (length > kMaxReplyLength) {
    throw ESocketError("Invalid reply length " + std::to_string(length) + ": above the limit of " +
                       std::to_string(kMaxReplyLength) + " bytes.");
  }
  buffer.SetSize(length);
  if (length > 0) {
    connection.ReadExact(buffer.MutableData(), length);
  }
  // An exception from the callback leaves the reply undecoded.
  if (after_reply_read) after_reply_read();
  std::unique_ptr<TComponent> reply = DecodeMessage(buffer);
  // On a mismatch the decoded object is still owned by reply and is freed as the exception leaves.
  if (!reply->Class().InheritsFrom(expected)) throw EInvalidCast("Invalid class typecast");
  return reply;
}

TReplyJudgement JudgeReply(const TPharmServerLoginResult& result) {
  if (!result.IsCustomerInfoValid()) {
    return {ReplyVerdict::CustomerInfoInvalid,
            "Грешка при получаване на данни за достъпа от централния сървър!"};
  }
  // Tested before authorisation, so a refusal that comes with a server text shows that text and
  // not the general one below.
  if (!result.ErrorMessage.empty()) {
    return {ReplyVerdict::ServerError, CutServerText(result.ErrorMessage)};
  }
  if (!result.IsCustomerAuthorized()) {
    return {ReplyVerdict::NotAuthorized,
            "Непозната аптека или грешна парола за достъп до централния сървър!"};
  }
  return {ReplyVerdict::Accepted, ""};
}

std::string CutServerText(std::string_view text) {
  std::string cut = CutToWidth(text, kServerTextLimit);
  // Equal byte sizes mean nothing was cut. A text of 1200 characters returns its first 1000 plus a
  // note giving 1200, so the result is longer than the limit.
  if (cut.size() == text.size()) return cut;
  return cut + " [... съкратен текст, общо " + std::to_string(Utf8Length(text)) + " знака]";
}

void CloseConnection(std::unique_ptr<TTcpClient>& connection) {
  // Leaves the caller's pointer null, so a second call does nothing.
  connection.reset();
}

}  // namespace kevrin
