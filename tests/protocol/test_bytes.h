/*
 * Builds expected byte sequences from numbers and text, and renders bytes as hex so that a failed
 * comparison can be read.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kevrin::testkit {

// Byte-building helpers for golden streams written out by hand.
inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  // Taking int lets hex numbers and character literals mix in one list without narrowing errors;
  // the cast keeps the low eight bits.
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline void Append(std::vector<uint8_t>& out, std::initializer_list<int> values) {
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
}

inline void Append(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

inline void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// A short string: one length byte, then the text.
inline void AppendShort(std::vector<uint8_t>& out, std::string_view text) {
  // The text must not exceed 255 bytes, the most that one length byte can state.
  out.push_back(static_cast<uint8_t>(text.size()));
  Append(out, text);
}

// Two uppercase digits per byte, high half first, with single spaces between and none at the end.
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace kevrin::testkit
