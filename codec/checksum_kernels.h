// The two formulations behind FrameChecksum, for the tests and benchmarks that compare them with
// the one-byte-at-a-time definition. Both return exactly FrameChecksum(bytes, n).
#pragma once

#include <cstddef>
#include <cstdint>

// Portable: 64-byte blocks, each adding base * blockSum + sum of byte times in-block index.
uint32_t FrameChecksumBlocks(const void* bytes, size_t n);

// True when this processor runs FrameChecksumAvx2.
bool ChecksumCpuHasAvx2();
// 32-byte vectors; call only when ChecksumCpuHasAvx2() (otherwise it falls back to the blocks).
uint32_t FrameChecksumAvx2(const void* bytes, size_t n);
