// Payload cipher throughput on upload chunks (8192 bytes) and download pieces (76032 bytes),
// one job state continuing across calls as on a data connection. bench/checksums.sh sets the
// AES figure against `openssl speed -evp aes-128-ctr` on the same machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "model/job.h"
#include "transfer/cipher.h"

namespace {

void RunCipher(benchmark::State& state, int32_t kind) {
  Job job;
  InitJob(&job);
  job.jobId = "bench";
  job.encalg = kind;
  job.enckey = "K34VFiiu0qar9xWICc9PPA==";
  job.fileOffset = 0;
  std::vector<unsigned char> chunk(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    if (PayloadEncrypt(&job, chunk.data(), chunk.size()) != 0) {
      state.SkipWithError("PayloadEncrypt failed");
      break;
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  FreeJob(&job);
}

void BM_PayloadAes(benchmark::State& state) {
  RunCipher(state, 1);
}
BENCHMARK(BM_PayloadAes)->Arg(8192)->Arg(76032)->UseRealTime();

void BM_PayloadScrambler(benchmark::State& state) {
  RunCipher(state, 0);
}
BENCHMARK(BM_PayloadScrambler)->Arg(8192)->Arg(76032)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
