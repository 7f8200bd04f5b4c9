// Packing and unpacking a generated tree of about 1 GiB, set against `tar -cf` and `tar -xf` of
// the same tree on the same disk in the same run.
//
// The tree (in $CARGOLANE_BENCH_SCRATCH, made by bench/package.sh) holds a letter, a folder of
// many small files in nested folders plus two large files, and two large top-level files; its size
// is $PACKAGE_BENCH_MIB MiB (default 1024). Every measured step runs as its own process (this
// program started again with --child=..., or tar), so that the wall time covers the same kind of
// work on both sides and the peak resident memory is that step's alone. Ours and tar's run in
// turns, five times each, and the medians are compared; the disk is synced before every step so
// that writing back one step's output does not slow the next. bench/package.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "package/package_reader.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string gSelf;
std::string gScratch;
int64_t gTreeBytes = 0;

std::string Scratch(const std::string& name) {
  return gScratch + "/" + name;
}

// The top-level entries of the tree, in packing order.
const std::vector<std::string> kEntries = {"letter", "tree", "big1.bin", "big2.bin"};

uint64_t gRandom = 0x9E3779B97F4A7C15ull;
uint64_t NextRandom() {
  gRandom ^= gRandom << 13;
  gRandom ^= gRandom >> 7;
  gRandom ^= gRandom << 17;
  return gRandom;
}

void WriteRandomFile(const std::string& path, int64_t size, std::vector<uint64_t>& buffer) {
  KTFile out(KTFopen(path, "wb"));
  if (!out) {
    fprintf(stderr, "package_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  int64_t left = size;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size() * 8)));
    for (size_t i = 0; i < (n + 7) / 8; ++i) buffer[i] = NextRandom();
    KTFwrite(buffer.data(), 1, n, out.get());
    left -= static_cast<int64_t>(n);
  }
}

// 16 x 25 folders of 40 small files (512 bytes to 48 KiB), two large files inside the folder and
// two at the top; at the default size about 380 MiB of small files and 640 MiB of large ones.
void MakeTree(int64_t mib) {
  const std::string src = Scratch("src");
  if (fs::exists(src + "/done")) return;
  fs::remove_all(src);
  std::vector<uint64_t> buffer(1 << 17);
  const double scale = static_cast<double>(mib) / 1024.0;
  const int groups = std::max(1, static_cast<int>(16 * scale));
  fs::create_directories(src + "/tree/large");
  WriteRandomFile(src + "/letter", 1500, buffer);
  for (int g = 0; g < groups; ++g) {
    for (int s = 0; s < 25; ++s) {
      std::string dir = src + "/tree/group " + std::to_string(g) + "/set" + std::to_string(s);
      fs::create_directories(dir);
      for (int f = 0; f < 40; ++f) {
        int64_t size = 512 + static_cast<int64_t>(NextRandom() % (48 * 1024 - 512));
        WriteRandomFile(dir + "/file" + std::to_string(f) + ".dat", size, buffer);
      }
    }
  }
  const int64_t large = static_cast<int64_t>(128.0 * scale * 1024 * 1024);
  WriteRandomFile(src + "/tree/large/a.bin", large, buffer);
  WriteRandomFile(src + "/tree/large/b.bin", large, buffer);
  WriteRandomFile(src + "/big1.bin", large * 3 / 2, buffer);
  WriteRandomFile(src + "/big2.bin", large * 3 / 2, buffer);
  KTFile done(KTFopen(src + "/done", "wb"));
}

struct RunResult {
  double seconds = 0;
  int64_t peakKiB = 0;
};

// Runs argv as a child process and waits for it; ends the benchmark program when it fails. The
// child runs under /usr/bin/time where it is present: a process's peak memory counts the memory of
// the process it was started from, and time's own is small and the same for every step.
RunResult Run(const std::vector<std::string>& command) {
  const std::string rssFile = Scratch("peak.txt");
  const bool timed = access("/usr/bin/time", X_OK) == 0;
  std::vector<std::string> args;
  if (timed) args = {"/usr/bin/time", "-f", "%M", "-o", rssFile};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    fprintf(stderr, "package_bench: cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "package_bench: %s failed\n", argv[0]);
    std::exit(1);
  }
  RunResult result{std::chrono::duration<double>(end - start).count(), static_cast<int64_t>(usage.ru_maxrss)};
  if (timed) {
    KTFile in(KTFopen(rssFile, "rb"));
    long kib = 0;
    if (in && fscanf(in.get(), "%ld", &kib) == 1) result.peakKiB = kib;
  }
  return result;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs ours and theirs in turns, kRounds times each, the order swapping every round, so that both
// meet the same background load; cleanDir is emptied before every run. The figures are medians.
constexpr int kRounds = 5;

void Compare(benchmark::State& state, const std::vector<std::string>& ours,
             const std::vector<std::string>& theirs, const std::string& cleanDir) {
  std::vector<double> ourTimes, theirTimes;
  int64_t ourPeak = 0, theirPeak = 0;
  auto once = [&](const std::vector<std::string>& args, std::vector<double>& times, int64_t& peak) {
    if (!cleanDir.empty()) {
      fs::remove_all(cleanDir);
      fs::create_directories(cleanDir);
    }
    sync();
    RunResult r = Run(args);
    times.push_back(r.seconds);
    peak = std::max(peak, r.peakKiB);
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) {
        once(ours, ourTimes, ourPeak);
        once(theirs, theirTimes, theirPeak);
      } else {
        once(theirs, theirTimes, theirPeak);
        once(ours, ourTimes, ourPeak);
      }
    }
    state.SetIterationTime(Median(ourTimes));
  }
  const double mib = static_cast<double>(gTreeBytes) / 1048576.0;
  state.counters["ours_MiBps"] = mib / Median(ourTimes);
  state.counters["tar_MiBps"] = mib / Median(theirTimes);
  state.counters["ratio"] = Median(theirTimes) / Median(ourTimes);
  state.counters["ours_peak_KiB"] = static_cast<double>(ourPeak);
  state.counters["tar_peak_KiB"] = static_cast<double>(theirPeak);
  if (!cleanDir.empty()) fs::remove_all(cleanDir);
}

std::vector<std::string> PackArgs() {
  std::vector<std::string> args{gSelf, "--child=pack", Scratch("data")};
  for (const std::string& e : kEntries) args.push_back(Scratch("src/" + e));
  return args;
}

std::vector<std::string> TarCreateArgs() {
  std::vector<std::string> args{"tar", "-cf", Scratch("tree.tar"), "-C", Scratch("src")};
  args.insert(args.end(), kEntries.begin(), kEntries.end());
  return args;
}

// PackFiles against tar -cf.
void BM_Pack(benchmark::State& state) {
  Compare(state, PackArgs(), TarCreateArgs(), "");
}

// UnpackFiles against tar -xf, each into a fresh folder.
void BM_Unpack(benchmark::State& state) {
  if (!fs::exists(Scratch("data"))) Run(PackArgs());
  if (!fs::exists(Scratch("tree.tar"))) Run(TarCreateArgs());
  Compare(state, {gSelf, "--child=unpack", Scratch("out"), Scratch("data")},
          {"tar", "-xf", Scratch("tree.tar"), "-C", Scratch("out")}, Scratch("out"));
}

// The measured steps themselves: what the client does when it sends or opens a message.
int Child(const std::string& mode, int argc, char** argv) {
  if (mode == "pack" && argc >= 2) {
    std::vector<std::string> paths(argv + 1, argv + argc);
    std::vector<int32_t> sizes;
    for (const std::string& p : paths) {
      KTStatInfo st;
      bool dir = KTLstat(p, &st) == 0 && st.isDir;
      sizes.push_back(static_cast<int32_t>(dir ? GetDirSize(p, 1) : st.size));
    }
    int r = PackFiles(argv[0], static_cast<int>(paths.size()), paths.data(), sizes.data(), nullptr, nullptr,
                      nullptr);
    if (r < 0) fprintf(stderr, "PackFiles returned %d\n", r);
    return r < 0 ? 1 : 0;
  }
  if (mode == "unpack" && argc == 2) {
    int r = UnpackFiles(argv[0], argv[1], nullptr, nullptr);
    if (r < 0) fprintf(stderr, "UnpackFiles returned %d\n", r);
    return r < 0 ? 1 : 0;
  }
  fprintf(stderr, "package_bench: bad child arguments\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]).rfind("--child=", 0) == 0) {
    return Child(std::string(argv[1]).substr(8), argc - 2, argv + 2);
  }
  const char* scratch = std::getenv("CARGOLANE_BENCH_SCRATCH");
  if (scratch == nullptr || *scratch == '\0') {
    fprintf(stderr,
            "package_bench: set CARGOLANE_BENCH_SCRATCH to a scratch folder (bench/package.sh does)\n");
    return 2;
  }
  gScratch = scratch;
  gSelf = fs::canonical("/proc/self/exe").string();
  const char* mib = std::getenv("PACKAGE_BENCH_MIB");
  MakeTree(mib && *mib ? std::atoll(mib) : 1024);
  gTreeBytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(Scratch("src"))) {
    if (entry.is_regular_file() && entry.path().filename() != "done") gTreeBytes += entry.file_size();
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_Pack", BM_Pack)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Unpack", BM_Unpack)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
