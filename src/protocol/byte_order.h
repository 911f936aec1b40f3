/*
 * Converts integers to and from little-endian bytes on a stream by shifting, so the result does
 * not depend on the host's byte order. Floats and doubles are copied bit for bit into an unsigned
 * integer of the same size and take the same path.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "protocol/memory_stream.h"

namespace kevrin {

// Little-endian integers on a TMemoryStream (the byte order inside every stream).

template <typename T>
void WriteLittleEndian(TMemoryStream& stream, T value) {
  uint8_t bytes[sizeof(T)];
  // The sign travels as plain bits: -2 as int16_t becomes 0xFFFE and goes out as FE FF.
  auto u = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
  stream.Write(bytes, sizeof(T));
}

template <typename T>
T ReadLittleEndian(TMemoryStream& stream) {
  uint8_t bytes[sizeof(T)];
  stream.ReadBuffer(bytes, sizeof(T));
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The first byte read is the lowest: 34 then 12 gives 0x1234.
    u = static_cast<std::make_unsigned_t<T>>(
        u | (static_cast<std::make_unsigned_t<T>>(bytes[i]) << (8 * i)));
  }
  return static_cast<T>(u);
}

inline void WriteFloatBits(TMemoryStream& stream, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteLittleEndian(stream, bits);
}

inline void WriteDoubleBits(TMemoryStream& stream, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteLittleEndian(stream, bits);
}

inline float ReadFloatBits(TMemoryStream& stream) {
  const uint32_t bits = ReadLittleEndian<uint32_t>(stream);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline double ReadDoubleBits(TMemoryStream& stream) {
  const uint64_t bits = ReadLittleEndian<uint64_t>(stream);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace kevrin
