// Big-endian 32-bit words: the byte order of every word in the wire and file formats (control
// frames, data router packets, packages).
#pragma once

#include <cstdint>

// Writes value at at[0..3], most significant byte first.
inline void PutBE32(void* at, uint32_t value) {
  auto* p = static_cast<unsigned char*>(at);
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// The word at at[0..3], most significant byte first.
inline uint32_t GetBE32(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
