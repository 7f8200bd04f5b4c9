// The store scrambler: the info file's bytes (and, for a job with encalg 0, the package bytes on
// the wire) are combined with the key gScrambleKey.
#pragma once

#include <cstddef>
#include <cstdint>

// Applies the scrambler (every byte XOR-ed with the 7-character key gScrambleKey at its position
// modulo 7, starting with the key's first character at bytes[0]) in place; twice restores.
void XorScramble(void* bytes, size_t n);

// The scrambler for bytes that start at package position position: byte i is combined with key
// character (position + i) mod 7. XorScramble(b, n) is XorScrambleAt(b, n, 0).
void XorScrambleAt(void* bytes, size_t n, uint64_t position);
