/*
 * Turns a list of service states into two renderings, plain text for people and a single JSON
 * object for programs. Both walk the services in the order given and build one string, sharing no
 * state. The text form passes error texts and figure values through OneLine so that each stays on
 * its line; the JSON form relies on JsonString, which uses Utf8SequenceLength to tell well-formed
 * sequences from stray bytes.
 */
#include "platform/status_report.h"

#include <cstdint>
#include <cstdio>

#include "base/string_helpers.h"

namespace kevrin {
namespace {

// The length of the valid UTF-8 sequence at `text[pos]`, or 0.
size_t Utf8SequenceLength(std::string_view text, size_t pos) {
  // Plain char may be signed, and then 0xC3 would be negative and pass the ASCII test below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so leaving them out here spares length
  // 2 a check at the end.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
    code = (code << 6) | (byte(pos + i) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// "null" comes back bare and a time as a quoted literal, so callers insert the result as it is.
std::string TimeOrNull(const std::optional<TServiceStatus::TClock::time_point>& when) {
  return when ? JsonString(FormatStatusTime(*when)) : "null";
}

// One line per item of the text form: line breaks become spaces.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// A figure as "status" shows it to people: a byte count with its size in larger units.
std::string FigureText(const TFigureValue& value) {
  std::string text = OneLine(value.Shown());
  // From 1024 up the number is positive, so the cast to unsigned cannot wrap.
  if (value.form == TFigureValue::TForm::kBytes && value.number && *value.number >= 1024) {
    text += " (" + ByteSizeText(static_cast<uint64_t>(*value.number)) + ")";
  }
  return text;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++pos;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++pos;
    } else if (size_t length = Utf8SequenceLength(text, pos); length > 0) {
      out.append(text.substr(pos, length));
      pos += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character after a bad byte survives: C3 41 gives
      // U+FFFD and "A", while a cut-off E2 82 gives two U+FFFD.
      ++pos;
    }
  }
  out += '"';
  return out;
}

std::string StatusText(const std::vector<TServiceHost::TStatus>& services) {
  std::string out;
  for (const TServiceHost::TStatus& service : services) {
    out += service.name + " " + std::string(ServiceStateName(service.state)) + "\n";
    const TServiceStatus::TSnapshot& detail = service.detail;
    out += "  last tick: " + (detail.last_tick ? FormatStatusTime(*detail.last_tick) : "never");
    out += "\n  last error: ";
    if (detail.last_error_time) {
      out += FormatStatusTime(*detail.last_error_time) + " " + OneLine(detail.last_error);
    } else {
      out += "none";
    }
    out += "\n";
    for (const auto& [name, value] : detail.figures) {
      out += "  " + name + ": " + FigureText(value) + "\n";
    }
  }
  return out;
}

std::string StatusJson(const std::vector<TServiceHost::TStatus>& services) {
  std::string out = "{\"services\":[";
  bool first = true;
  for (const TServiceHost::TStatus& service : services) {
    // The comma goes before each element except the first, so an empty list gives "services":[].
    if (!first) out += ',';
    first = false;
    const TServiceStatus::TSnapshot& detail = service.detail;
    out += "{\"name\":" + JsonString(service.name);
    out += ",\"display_name\":" + JsonString(service.display_name);
    out += ",\"state\":" + JsonString(ServiceStateName(service.state));
    out += ",\"last_tick\":" + TimeOrNull(detail.last_tick);
    out += ",\"last_error\":";
    if (detail.last_error_time) {
      out += "{\"time\":" + TimeOrNull(detail.last_error_time) +
             ",\"text\":" + JsonString(detail.last_error) + "}";
    } else {
      out += "null";
    }
    out += ",\"figures\":{";
    bool first_figure = true;
    for (const auto& [name, value] : detail.figures) {
      if (!first_figure) out += ',';
      first_figure = false;
      out += JsonString(name) + ":" + JsonString(value.Shown());
    }
    out += "}}";
  }
  out += "]}\n";
  return out;
}

}  // namespace kevrin
