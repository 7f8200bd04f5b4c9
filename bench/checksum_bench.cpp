// Checksum throughput against this machine's memory read bandwidth, measured in the same run.
//
// BM_MemoryRead sums a buffer larger than the caches as 64-bit words: the machine's plain read
// figure. BM_FrameChecksum runs over the same kind of buffer; BM_GetFileChecksum checksums a
// file of the same size that sits in the page cache. bench/checksums.sh prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/checksum.h"
#include "codec/checksum_kernels.h"

namespace {

constexpr size_t kBigBuffer = size_t{256} << 20;

const std::vector<unsigned char>& BigBuffer() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> b(kBigBuffer);
    std::mt19937_64 gen(1);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      const uint64_t v = gen();
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    return b;
  }();
  return buffer;
}

void BM_MemoryRead(benchmark::State& state) {
  const auto& buffer = BigBuffer();
  const auto* words = reinterpret_cast<const uint64_t*>(buffer.data());
  const size_t count = buffer.size() / sizeof(uint64_t);
  for (auto _ : state) {
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (size_t i = 0; i < count; i += 4) {
      a += words[i];
      b += words[i + 1];
      c += words[i + 2];
      d += words[i + 3];
    }
    benchmark::DoNotOptimize(a + b + c + d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_MemoryRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FrameChecksum(benchmark::State& state) {
  const auto& buffer = BigBuffer();
  for (auto _ : state) benchmark::DoNotOptimize(FrameChecksum(buffer.data(), buffer.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_FrameChecksum)->UseRealTime()->Unit(benchmark::kMillisecond);

// The portable formulation, for machines without the vector path.
void BM_FrameChecksumPortable(benchmark::State& state) {
  const auto& buffer = BigBuffer();
  for (auto _ : state) benchmark::DoNotOptimize(FrameChecksumBlocks(buffer.data(), buffer.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_FrameChecksumPortable)->UseRealTime()->Unit(benchmark::kMillisecond);

// A package-sized block that stays in the cache, as the file checksum and the packet headers use.
void BM_FrameChecksumBlock(benchmark::State& state) {
  const auto& buffer = BigBuffer();
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(FrameChecksum(buffer.data(), n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameChecksumBlock)->Arg(8192)->UseRealTime();

// A file of the big buffer's size, written once and read back once so that it sits in the page
// cache; removed when the program ends.
class CachedFile {
 public:
  CachedFile() {
    path_ =
        (std::filesystem::temp_directory_path() / ("cargolane_bench_" + std::to_string(getpid()))).string();
    const auto& buffer = BigBuffer();
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (f != nullptr) {
      ok_ = std::fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size();
      ok_ = std::fclose(f) == 0 && ok_;
    }
    std::string warm;
    if (ok_) GetFileChecksum(path_, warm);
  }
  ~CachedFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

void BM_GetFileChecksum(benchmark::State& state) {
  static CachedFile file;
  if (!file.ok()) {
    state.SkipWithError("cannot write the benchmark file");
    return;
  }
  std::string text;
  for (auto _ : state) {
    GetFileChecksum(file.path(), text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigBuffer));
}
BENCHMARK(BM_GetFileChecksum)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
