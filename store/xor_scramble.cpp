/*
 * Combines a buffer in place with a repeating key that stays aligned to an absolute position, so
 * data handled in pieces comes out the same as data handled whole.
 */
#include "store/xor_scramble.h"

#include <string>

#include "model/globals.h"

void XorScramble(void* bytes, size_t n) {
  XorScrambleAt(bytes, n, 0);
}

void XorScrambleAt(void* bytes, size_t n, uint64_t position) {
  auto* b = static_cast<unsigned char*>(bytes);
  const std::string& key = gScrambleKey;
  // This must precede the modulo below, which would divide by zero; without a key the bytes stay
  // as they are.
  if (key.empty()) return;
  const size_t len = key.size();
  const size_t phase = static_cast<size_t>(position % len);
  constexpr size_t kMaxFastKey = 32;
  constexpr size_t kRepeats = 64;
  // A longer key would not fit the pattern array, so it is applied byte by byte.
  if (len > kMaxFastKey) {
    for (size_t i = 0; i < n; ++i) b[i] ^= static_cast<unsigned char>(key[(phase + i) % len]);
    return;
  }
  // The key repeated from the phase of bytes[0]; whole periods of it are XOR-ed in a loop the
  // compiler vectorises.
  unsigned char pattern[kMaxFastKey * kRepeats];
  // A whole number of key lengths, so every block can start again at pattern[0]; 7 characters give
  // 448 bytes.
  const size_t period = len * kRepeats;
  for (size_t j = 0, k = phase; j < period; ++j) {
    pattern[j] = static_cast<unsigned char>(key[k]);
    if (++k == len) k = 0;
  }
  size_t i = 0;
  for (; i + period <= n; i += period) {
    for (size_t j = 0; j < period; ++j) b[i + j] ^= pattern[j];
  }
  for (size_t j = 0; i + j < n; ++j) b[i + j] ^= pattern[j];
}
