// Checksums.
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
