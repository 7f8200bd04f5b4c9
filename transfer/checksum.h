// Checksums and the store scrambler.
//
// FrameChecksum guards every control frame, every data-router packet header and the login part:
// the exclusive-or of all bytes, exclusive-or'd with the 32-bit sum of each byte times its index.
// It is carried big-endian on both wires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

uint32_t FrameChecksum(const void* bytes, size_t n);

// Applies the scrambler (every byte XOR-ed with the 7-character key gScrambleKey at its position
// modulo 7, starting with the key's first character at bytes[0]) in place; twice restores.
void XorScramble(void* bytes, size_t n);
