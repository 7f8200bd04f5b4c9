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

// The package checksum of the file at path: the file is cut into blocks of 8192 bytes (the last
// one shorter) and block k, counted from 1, adds k * FrameChecksum(block) to a 32-bit sum.
// Writes the sum as decimal text into text and returns 0; an empty file gives "0". When the file
// cannot be opened, text is left unchanged (logged) and the result is still 0.
int GetFileChecksum(const std::string& path, std::string& text);

// Applies the scrambler (every byte XOR-ed with the 7-character key gScrambleKey at its position
// modulo 7, starting with the key's first character at bytes[0]) in place; twice restores.
void XorScramble(void* bytes, size_t n);

// The scrambler for bytes that start at package position position: byte i is combined with key
// character (position + i) mod 7. XorScramble(b, n) is XorScrambleAt(b, n, 0).
void XorScrambleAt(void* bytes, size_t n, uint64_t position);
