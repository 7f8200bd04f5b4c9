#include "codec/checksum.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "codec/checksum_kernels.h"
#include "log/log.h"
#include "platform/file_layer.h"

namespace {

constexpr size_t kFileBlock = 8192;
constexpr size_t kFileReadBlocks = 32;  // the file is read 256 KB at a time

// Sum of b[i] * (base + i) and exclusive-or of b[i] for i < n, modulo 2^32, one byte at a time.
void ChecksumBytes(const unsigned char* b, size_t n, uint32_t base, uint32_t* sum, uint32_t* x) {
  uint32_t s = 0;
  uint32_t t = 0;
  for (size_t i = 0; i < n; ++i) {
    t ^= b[i];
    s += static_cast<uint32_t>(b[i]) * (base + static_cast<uint32_t>(i));
  }
  *sum += s;
  *x ^= t;
}

}  // namespace

// Every index is the base of its 64-byte block plus the index inside the block, so
// sum b[i]*i = sum over blocks (base * blockSum + sum b[base+k]*k), exact modulo 2^32. The inner
// loop has fixed bounds and small weights, which the compiler vectorises.
uint32_t FrameChecksumBlocks(const void* bytes, size_t n) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  constexpr size_t kBlock = 64;
  uint32_t s = 0;
  uint32_t x = 0;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    uint32_t blockSum = 0;
    uint32_t blockWeighted = 0;
    uint32_t blockXor = 0;
    for (size_t k = 0; k < kBlock; ++k) {
      blockSum += b[i + k];
      blockWeighted += static_cast<uint32_t>(b[i + k]) * static_cast<uint32_t>(k);
      blockXor ^= b[i + k];
    }
    s += static_cast<uint32_t>(i) * blockSum + blockWeighted;
    x ^= blockXor;
  }
  ChecksumBytes(b + i, n - i, static_cast<uint32_t>(i), &s, &x);
  return x ^ s;
}

#if defined(__x86_64__)
namespace {

// The same sums over 64-byte steps of two 32-byte vectors. For step c (at index 64c) with byte
// sum S_c and in-step weighted sum W_c (weights 0..63): sum b[i]*i = 64 * sum c*S_c + sum W_c,
// and sum c*S_c = (C-1)*T - P where T is the total of all S_c and P the sum of the running totals
// before each step. Every lane is kept modulo 2^32 (or wider), so the result is exact.
__attribute__((target("avx2"))) uint32_t ChecksumAvx2(const unsigned char* b, size_t n) {
  const __m256i weightsLow = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                              18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  const __m256i weightsHigh = _mm256_add_epi8(weightsLow, _mm256_set1_epi8(32));
  const __m256i lowHalves = _mm256_set1_epi32(0xFFFF);
  const __m256i zero = _mm256_setzero_si256();
  __m256i xorAcc = zero;
  __m256i total = zero;     // 4 x 64-bit: running byte sums
  __m256i prefix = zero;    // 4 x 64-bit: sum of the running sums before each step
  __m256i weighted = zero;  // 8 x 32-bit: in-step weighted sums
  const size_t steps = n / 64;
  for (size_t c = 0; c < steps; ++c) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64 * c));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 64 * c + 32));
    xorAcc = _mm256_xor_si256(xorAcc, _mm256_xor_si256(v0, v1));
    prefix = _mm256_add_epi64(prefix, total);
    total = _mm256_add_epi64(total, _mm256_add_epi64(_mm256_sad_epu8(v0, zero), _mm256_sad_epu8(v1, zero)));
    // Pairs of byte * weight stay below 2^15 (255 * (62 + 63) = 31875), so the two vectors'
    // pair sums add up below 2^16 and widen to 32 bits without a second multiply.
    const __m256i pairs =
        _mm256_add_epi16(_mm256_maddubs_epi16(v0, weightsLow), _mm256_maddubs_epi16(v1, weightsHigh));
    weighted = _mm256_add_epi32(weighted, _mm256_and_si256(pairs, lowHalves));
    weighted = _mm256_add_epi32(weighted, _mm256_srli_epi32(pairs, 16));
  }
  alignas(32) uint64_t t64[4];
  alignas(32) uint64_t p64[4];
  alignas(32) uint32_t w32[8];
  alignas(32) unsigned char x8[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(t64), total);
  _mm256_store_si256(reinterpret_cast<__m256i*>(p64), prefix);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w32), weighted);
  _mm256_store_si256(reinterpret_cast<__m256i*>(x8), xorAcc);
  uint32_t t = 0;
  uint32_t p = 0;
  for (int k = 0; k < 4; ++k) {
    t += static_cast<uint32_t>(t64[k]);
    p += static_cast<uint32_t>(p64[k]);
  }
  uint32_t s = 0;
  for (int k = 0; k < 8; ++k) s += w32[k];
  uint32_t x = 0;
  for (int k = 0; k < 32; ++k) x ^= x8[k];
  if (steps > 0) s += 64u * (static_cast<uint32_t>(steps - 1) * t - p);
  ChecksumBytes(b + 64 * steps, n - 64 * steps, static_cast<uint32_t>(64 * steps), &s, &x);
  return x ^ s;
}

}  // namespace
#endif

bool ChecksumCpuHasAvx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

uint32_t FrameChecksumAvx2(const void* bytes, size_t n) {
#if defined(__x86_64__)
  if (ChecksumCpuHasAvx2()) return ChecksumAvx2(static_cast<const unsigned char*>(bytes), n);
#endif
  return FrameChecksumBlocks(bytes, n);
}

uint32_t FrameChecksum(const void* bytes, size_t n) {
  // Short frames and headers are not worth the vector set-up.
  if (n >= 64) return FrameChecksumAvx2(bytes, n);
  return FrameChecksumBlocks(bytes, n);
}

int GetFileChecksum(const std::string& path, std::string& text) {
  Log(20, "enter GetFileChecksum\n");
  KTFile file(KTFopen(path, "rb"));
  if (!file) {
    Log(40, "GetFileChecksum: can't fopen [%s]\n", path.c_str());
    return 0;
  }
  std::vector<unsigned char> buffer(kFileBlock * kFileReadBlocks);
  uint32_t sum = 0;
  uint32_t blockNumber = 0;
  int64_t total = 0;
  for (;;) {
    // A short read happens only at the end of the file, so the blocks are the file's 8192-byte
    // blocks whatever the read size.
    const size_t got = KTFread(buffer.data(), 1, buffer.size(), file.get());
    for (size_t at = 0; at < got; at += kFileBlock) {
      ++blockNumber;
      sum += blockNumber * FrameChecksum(buffer.data() + at, std::min(kFileBlock, got - at));
    }
    total += static_cast<int64_t>(got);
    if (got < buffer.size()) break;
  }
  if (total == KTFileSize(path)) Log(20, "GetFileChecksum:: finished scaning file\n");
  file.reset();
  text = std::to_string(sum);
  return 0;
}

void FileChecksumStream::Add(const void* data, size_t n) {
  const auto* b = static_cast<const unsigned char*>(data);
  length_ += static_cast<int64_t>(n);
  if (partialLen_ > 0) {
    const size_t take = std::min(n, kBlock - partialLen_);
    std::memcpy(partial_ + partialLen_, b, take);
    partialLen_ += take;
    b += take;
    n -= take;
    if (partialLen_ < kBlock) return;
    ++blocks_;
    sum_ += blocks_ * FrameChecksum(partial_, kBlock);
    partialLen_ = 0;
  }
  while (n >= kBlock) {
    ++blocks_;
    sum_ += blocks_ * FrameChecksum(b, kBlock);
    b += kBlock;
    n -= kBlock;
  }
  if (n > 0) {
    std::memcpy(partial_, b, n);
    partialLen_ = n;
  }
}

uint32_t FileChecksumStream::Sum() const {
  if (partialLen_ == 0) return sum_;
  return sum_ + (blocks_ + 1) * FrameChecksum(partial_, partialLen_);
}

void PackageChecksumBuilder::OnWrite(void* builder, int64_t at, const void* data, size_t n) {
  static_cast<PackageChecksumBuilder*>(builder)->Wrote(at, data, n);
}

void PackageChecksumBuilder::Wrote(int64_t at, const void* data, size_t n) {
  digest_.Wrote(at, data, n);
  writes_.Wrote(at, data, n);
}

bool PackageChecksumBuilder::Text(int64_t length, std::string& text) const {
  FileChecksumStream head;
  if (!writes_.Whole(length, head)) return false;
  text = std::to_string(head.Sum() + writes_.Tail().Sum());
  return true;
}
