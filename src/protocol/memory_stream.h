#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kevrin {

// A growable byte buffer with a read/write position: the buffer every codec of the
// protocol reads from and writes to. Writing at the position overwrites and extends;
// reading past the end fails with EReadError "Stream read error".
class TMemoryStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::span<const uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}
  explicit TMemoryStream(std::string_view bytes);

  size_t Size() const { return data_.size(); }
  size_t Position() const { return position_; }
  size_t Remaining() const { return position_ < data_.size() ? data_.size() - position_ : 0; }

  // A position beyond the end is clamped to the end.
  void SetPosition(size_t position);
  // Truncates or zero-extends; the position is clamped to the new size.
  void SetSize(size_t size);
  // Size 0, position 0.
  void Clear();

  // Writes `count` bytes at the position and advances it.
  void Write(const void* bytes, size_t count);
  void Write(std::span<const uint8_t> bytes) { Write(bytes.data(), bytes.size()); }
  void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }

  // Reads up to `count` bytes; returns how many were read.
  size_t Read(void* bytes, size_t count);
  // Reads exactly `count` bytes or throws EReadError "Stream read error".
  void ReadBuffer(void* bytes, size_t count);
  // Reads exactly `count` bytes into a string; the count is checked against the bytes
  // left before anything is allocated.
  std::string ReadString(size_t count);
  // The next byte without consuming it; throws "Stream read error" at the end.
  uint8_t PeekByte() const;
  uint8_t ReadByte();

  const std::vector<uint8_t>& Bytes() const { return data_; }
  uint8_t* MutableData() { return data_.data(); }
  std::string ToString() const { return std::string(data_.begin(), data_.end()); }
  // Replaces the content with `bytes`; the position goes to 0.
  void Assign(std::span<const uint8_t> bytes);
  void Assign(std::string_view bytes);

 private:
  std::vector<uint8_t> data_;
  size_t position_ = 0;
};

// The text of EReadError for a stream that ends early.
inline constexpr const char* kStreamReadError = "Stream read error";

}  // namespace kevrin
