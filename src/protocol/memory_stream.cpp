/*
 * Keeps bytes in a vector with one position shared by reads and writes, so data just written must
 * be rewound with SetPosition before it can be read back. Every method leaves the position at or
 * below the size, which the copies and the Remaining checks rely on.
 */
#include "protocol/memory_stream.h"

#include <algorithm>
#include <cstring>

#include "protocol/errors.h"

namespace kevrin {

TMemoryStream::TMemoryStream(std::string_view bytes) {
  Assign(bytes);
}

void TMemoryStream::SetPosition(size_t position) {
  position_ = std::min(position, data_.size());
}

void TMemoryStream::SetSize(size_t size) {
  data_.resize(size);
  position_ = std::min(position_, size);
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

void TMemoryStream::Write(const void* bytes, size_t count) {
  if (count == 0) return;
  // Grows only when the write passes the end: at position 8 of 10 bytes, 4 bytes extend the size
  // to 12, while 2 bytes just overwrite.
  if (data_.size() < position_ + count) data_.resize(position_ + count);
  std::memcpy(data_.data() + position_, bytes, count);
  position_ += count;
}

size_t TMemoryStream::Read(void* bytes, size_t count) {
  const size_t n = std::min(count, Remaining());
  if (n > 0) std::memcpy(bytes, data_.data() + position_, n);
  position_ += n;
  return n;
}

void TMemoryStream::ReadBuffer(void* bytes, size_t count) {
  // Checked first, so a failed call consumes nothing, unlike Read, which would hand over a partial
  // result.
  if (count > Remaining()) throw EReadError(kStreamReadError);
  Read(bytes, count);
}

std::string TMemoryStream::ReadString(size_t count) {
  if (count > Remaining()) throw EReadError(kStreamReadError);
  std::string out(reinterpret_cast<const char*>(data_.data() + position_), count);
  position_ += count;
  return out;
}

uint8_t TMemoryStream::PeekByte() const {
  if (Remaining() == 0) throw EReadError(kStreamReadError);
  return data_[position_];
}

uint8_t TMemoryStream::ReadByte() {
  // PeekByte throws at the end, before the position moves.
  const uint8_t b = PeekByte();
  ++position_;
  return b;
}

void TMemoryStream::Assign(std::span<const uint8_t> bytes) {
  data_.assign(bytes.begin(), bytes.end());
  position_ = 0;
}

void TMemoryStream::Assign(std::string_view bytes) {
  data_.assign(reinterpret_cast<const uint8_t*>(bytes.data()),
               reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
  position_ = 0;
}

}  // namespace kevrin
