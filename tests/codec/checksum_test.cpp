#include "codec/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/checksum_kernels.h"
#include "support/sandbox.h"

namespace {

using testing_support::Sandbox;
using testing_support::WriteFile;

// The checksum exactly as defined: exclusive-or of all bytes, exclusive-or'd with the 32-bit sum
// of each byte times its index.
uint32_t ReferenceChecksum(const std::string& bytes) {
  uint32_t x = 0;
  uint32_t s = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    x ^= b;
    s += b * static_cast<uint32_t>(i);
  }
  return x ^ s;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(FrameChecksum, KnownAnswers) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t expected;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one byte", std::string(1, '\xA7'), 0xA7},
      {"abc", "abc", 328},
      {"resume question words", std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8), 1530},
      // 64 bytes of 0x01: x = 0, s = 0 + 1 + ... + 63.
      {"one vector block of ones", std::string(64, '\x01'), 2016},
      // 100 bytes of 0xFF: x = 0, s = 255 * 4950.
      {"blocks and tail of 0xFF", std::string(100, '\xFF'), 255u * 4950u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameChecksum(c.bytes.data(), c.bytes.size()), c.expected);
    EXPECT_EQ(FrameChecksumBlocks(c.bytes.data(), c.bytes.size()), c.expected);
  }
}

// Both fast formulations agree with the definition on random bytes of every length around the
// block and vector boundaries, at every start alignment, and on inputs long enough for the sums
// to wrap modulo 2^32 several times.
TEST(FrameChecksum, FastFormsMatchDefinition) {
  const std::string pool = RandomBytes(70000, 7);
  std::vector<std::pair<size_t, size_t>> slices;  // start, length
  for (size_t n = 0; n <= 300; ++n) slices.emplace_back(n % 32, n);
  for (size_t n : {1023u, 4096u, 8191u, 8192u, 8193u, 65535u}) {
    for (size_t start : {0u, 1u, 31u}) slices.emplace_back(start, n);
  }
  const bool avx2 = ChecksumCpuHasAvx2();
  for (const auto& [start, n] : slices) {
    SCOPED_TRACE("start " + std::to_string(start) + " length " + std::to_string(n));
    const std::string bytes = pool.substr(start, n);
    const uint32_t expected = ReferenceChecksum(bytes);
    ASSERT_EQ(FrameChecksum(pool.data() + start, n), expected);
    ASSERT_EQ(FrameChecksumBlocks(pool.data() + start, n), expected);
    if (avx2) {
      ASSERT_EQ(FrameChecksumAvx2(pool.data() + start, n), expected);
    }
  }
  // 3 MB of 0xFF drive every 32-bit partial sum past 2^31.
  const std::string big(3 << 20, '\xFF');
  const uint32_t expected = ReferenceChecksum(big);
  EXPECT_EQ(FrameChecksum(big.data(), big.size()), expected);
  EXPECT_EQ(FrameChecksumBlocks(big.data(), big.size()), expected);
}

// The package checksum as the definition builds it: block k of 8192 bytes adds k times its
// frame checksum.
uint32_t ReferenceFileChecksum(const std::string& bytes) {
  uint32_t sum = 0;
  uint32_t k = 0;
  for (size_t at = 0; at < bytes.size(); at += 8192) sum += ++k * ReferenceChecksum(bytes.substr(at, 8192));
  return sum;
}

TEST(GetFileChecksum, FilesOfEveryShape) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // empty: the definition's value
  };
  const Case cases[] = {
      {"empty file", "", "0"},
      {"abc", "abc", "328"},
      {"exactly one block", std::string(8191, '\0') + "\x02", "16380"},   // (2 * 8191) ^ 2
      {"one byte second block", std::string(8192, '\0') + "\x05", "10"},  // 2 * 5
      {"three blocks", RandomBytes(20000, 11), ""},
      // Larger than the reader's buffer, ending inside a block.
      {"crosses read buffer", RandomBytes(300001, 12), ""},
      {"ends on read buffer", RandomBytes(262144, 13), ""},
  };
  Sandbox box;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = box.Path("data");
    WriteFile(path, c.content);
    std::string text = "untouched";
    ASSERT_EQ(GetFileChecksum(path, text), 0);
    const std::string expected =
        c.expected.empty() ? std::to_string(ReferenceFileChecksum(c.content)) : c.expected;
    EXPECT_EQ(text, expected);
  }
}

TEST(GetFileChecksum, MissingFileLeavesTextUnchanged) {
  Sandbox box;
  std::string text = "1234";
  EXPECT_EQ(GetFileChecksum(box.Path("no such file"), text), 0);
  EXPECT_EQ(text, "1234");
}

}  // namespace
