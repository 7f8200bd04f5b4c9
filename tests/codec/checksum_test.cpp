#include "codec/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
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

// The streaming sums give the file's checksum whatever the pieces the bytes come in.
TEST(FileChecksumStream, AnySplitGivesTheFileChecksum) {
  struct Case {
    const char* name;
    size_t size;
    size_t piece;  // bytes per Add; 0: the whole at once
  };
  const Case cases[] = {
      {"empty", 0, 0},          {"abc", 3, 1},
      {"block less one", 8191, 100}, {"one block", 8192, 8192},
      {"block and a byte", 8193, 8192}, {"odd pieces", 300001, 12345},
      {"upload chunks", 100000, 8192}, {"download pieces", 500000, 76032},
      {"whole", 262145, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    FileChecksumStream s;
    const size_t step = c.piece == 0 ? std::max<size_t>(1, bytes.size()) : c.piece;
    for (size_t at = 0; at < bytes.size(); at += step) s.Add(bytes.data() + at, std::min(step, bytes.size() - at));
    EXPECT_EQ(s.Length(), static_cast<int64_t>(c.size));
    EXPECT_EQ(s.Sum(), ReferenceFileChecksum(bytes));
  }
}

// The package writer's order: the body from headLen on, then the head from 0.
TEST(PackageChecksumBuilder, BodyFirstHeadLastGivesTheFileChecksum) {
  struct Case {
    const char* name;
    size_t headLen;
    size_t size;
    size_t piece;
  };
  const Case cases[] = {
      {"header only", 40, 40, 96000},
      {"small package", 27, 35, 3},
      {"head inside the first block", 100, 200000, 96000},
      {"head ends on a block", 8192, 50000, 16384},
      {"head over several blocks", 30000, 90000, 7},
      {"body shorter than the head's last block", 9000, 12000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = RandomBytes(c.size, static_cast<uint32_t>(c.headLen));
    PackageChecksumBuilder b;
    for (size_t at = c.headLen; at < c.size; at += c.piece) {
      b.Wrote(static_cast<int64_t>(at), bytes.data() + at, std::min(c.piece, c.size - at));
    }
    std::string text;
    EXPECT_FALSE(b.Text(static_cast<int64_t>(c.size), text)) << "the head is still missing";
    for (size_t at = 0; at < c.headLen; at += 5) {
      b.Wrote(static_cast<int64_t>(at), bytes.data() + at, std::min<size_t>(5, c.headLen - at));
    }
    ASSERT_TRUE(b.Text(static_cast<int64_t>(c.size), text));
    EXPECT_EQ(text, std::to_string(ReferenceFileChecksum(bytes)));
    EXPECT_FALSE(b.Text(static_cast<int64_t>(c.size) + 1, text)) << "a longer file was not seen whole";
  }
}

TEST(PackageChecksumBuilder, WritesOutOfThatOrderGiveNoText) {
  const std::string bytes = RandomBytes(30000, 5);
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> writes;  // (at, n)
  };
  const Case cases[] = {
      {"gap in the body", {{100, 1000}, {2000, 28000}, {0, 100}}},
      {"body written twice", {{100, 1000}, {100, 1000}, {1100, 28900}, {0, 100}}},
      {"head out of order", {{100, 29900}, {50, 50}, {0, 50}}},
      {"head past the body start", {{100, 29900}, {0, 150}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageChecksumBuilder b;
    for (const auto& [at, n] : c.writes) b.Wrote(static_cast<int64_t>(at), bytes.data() + at, n);
    std::string text = "untouched";
    EXPECT_FALSE(b.Text(static_cast<int64_t>(bytes.size()), text));
    EXPECT_EQ(text, "untouched");
  }
}

}  // namespace
