/*
 * Computes a position-sensitive 32-bit checksum and masks buffers in place with a repeating key.
 */
#include "transfer/checksum.h"

#include "engine/globals.h"

uint32_t FrameChecksum(const void* bytes, size_t n) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  uint32_t x = 0;
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) {
    x ^= b[i];
    s += static_cast<uint32_t>(b[i]) * static_cast<uint32_t>(i);
  }
  // Bytes 01 02 give x = 3 and s = 2, so the result is 1.
  return x ^ s;
}

void XorScramble(void* bytes, size_t n) {
  auto* b = static_cast<unsigned char*>(bytes);
  const std::string& key = gScrambleKey;
  // Guards the modulo below against an empty key.
  if (key.empty()) return;
  for (size_t i = 0; i < n; ++i) b[i] ^= static_cast<unsigned char>(key[i % key.size()]);
}
