#pragma once

// Small helpers shared by the benchmark files.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kevrin::bench {

// The number of a "<key>:" line of /proc/<pid>/status (VmRSS and VmHWM in kB, Threads);
// -1 when absent.
inline long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A deterministic pseudo-random sequence (xorshift64), so every run measures the same bytes.
class TXorshift {
 public:
  explicit TXorshift(uint64_t seed) : state_(seed ? seed : 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

// `size` bytes that compress like the service's payloads: text rows of a table dump with
// varying numbers and names.
inline std::string TextPayload(size_t size) {
  static const char* const kNames[] = {"Аспирин 500 мг", "Парацетамол", "Ибупрофен 200",
                                       "Витамин C",      "Аналгин",     "Нурофен форте"};
  TXorshift rng(42);
  std::string out;
  out.reserve(size + 128);
  while (out.size() < size) {
    const uint64_t r = rng.Next();
    out += std::to_string(r % 100000) + ";" + kNames[r % 6] + ";" +
           std::to_string((r >> 20) % 1000) + "." + std::to_string((r >> 32) % 100) + ";" +
           std::to_string((r >> 40) % 50) + "\r\n";
  }
  out.resize(size);
  return out;
}

// `size` bytes of noise: the worst case for the compressor.
inline std::string RandomPayload(size_t size) {
  TXorshift rng(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng.Next() & 0xFF);
  return out;
}

}  // namespace kevrin::bench
