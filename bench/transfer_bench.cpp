// Upload and download of one large package (1 GiB unless CARGOLANE_BENCH_BYTES says otherwise)
// through a cargolane-server started in this process on loopback, with the AES payload cipher,
// set against plain TCP over loopback in the same run:
//   BM_TcpCopy         one-way stream of the same bytes: the loopback ceiling;
//   BM_TcpSteps/8192   the upload's step shape without our code: 8204-byte requests, 12-byte acks;
//   BM_TcpSteps/76032  the download's step shape: 12-byte requests, 76044-byte replies;
//   BM_FileWrite       the package written to disk in 76032-byte pieces and synced: the disk's rate;
//   BM_ClientSteps/N   our steps (cipher, checksums, file) against a bare protocol peer;
//   BM_Upload          UploadStep until 50, on one data connection;
//   BM_Download        DownloadStep until 50, then the file is on disk.
// bench/transfer.sh prints MB/s and the ratios.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/checksum.h"
#include "codec/packet.h"
#include "model/globals.h"
#include "model/job.h"
#include "net/socket.h"
#include "platform/file_layer.h"
#include "server/process/server.h"
#include "server/storage/storage.h"
#include "transfer/data_conn.h"
#include "transfer/download.h"
#include "transfer/upload.h"

namespace {

constexpr const char* kSender = "alice@a.example/PC";
constexpr const char* kReceiver = "bob@b.example/PC";
constexpr const char* kKey = "K34VFiiu0qar9xWICc9PPA==";

int64_t PackageBytes() {
  const char* text = std::getenv("CARGOLANE_BENCH_BYTES");
  const int64_t n = text ? std::atoll(text) : (int64_t{1} << 30);
  return n > 0 && n < INT32_MAX ? n : (int64_t{1} << 30);
}

// Everything the transfer benchmarks share: a scratch directory, the server, the package.
struct Bench {
  std::string dir;
  std::unique_ptr<Server> server;
  std::string jobId;
  std::string checksum;
  bool uploaded = false;

  Bench() {
    char pattern[] = "/tmp/cargolane-transfer-bench-XXXXXX";
    dir = mkdtemp(pattern);
    SockStartup();
    KTRootDir = dir;
    ServerConfig cfg;
    cfg.dataDir = dir + "/server";
    cfg.control = ListenAddress{"127.0.0.1", 0};
    cfg.routers.resize(1);
    cfg.routers[0].listen = ListenAddress{"127.0.0.1", 0};
    cfg.web = ListenAddress{"127.0.0.1", 0};
    cfg.echo = ListenAddress{"127.0.0.1", 0};
    cfg.logToStderr = false;
    server = std::make_unique<Server>(cfg);
    std::string error;
    if (server->Start(error) != 0) {
      fprintf(stderr, "transfer_bench: server did not start: %s\n", error.c_str());
      std::exit(1);
    }
    KTMkDir(dir + "/out", 0755);
    KTMkDir(dir + "/in", 0755);
    WritePackage(dir + "/out/data", PackageBytes());
    GetFileChecksum(dir + "/out/data", checksum);
    JobRecord job;
    job.jobId = "12345678901234567890";
    job.senderUid = 1;
    job.senderAcct = kSender;
    job.fileSize = PackageBytes();
    job.checksum = checksum;
    job.encKey = kKey;
    job.routerHost = "127.0.0.1";
    job.routerPort = server->RouterPort(0);
    job.beginTime = std::time(nullptr);
    job.expireTime = job.beginTime + 86400;
    ReceiverRecord rec;
    rec.jobId = job.jobId;
    rec.account = kReceiver;
    rec.emailKey = EmailKey(EmailOfAccount(kReceiver));
    if (server->storage().CreateJob(job, {rec}) != kStoreOk) {
      fprintf(stderr, "transfer_bench: job not stored\n");
      std::exit(1);
    }
    jobId = job.jobId;
  }
  ~Bench() {
    server->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static void WritePackage(const std::string& path, int64_t n) {
    KTFile f(KTFopen(path, "wb"));
    std::vector<uint64_t> block(1 << 16);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int64_t done = 0; done < n;) {
      for (auto& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      const size_t len = static_cast<size_t>(std::min<int64_t>(n - done, block.size() * 8));
      KTFwrite(block.data(), 1, len, f.get());
      done += static_cast<int64_t>(len);
    }
  }

  void FillJob(Job& job, int uIndex) {
    InitJob(&job);
    job.jobId = jobId;
    job.senderAcct = kSender;
    job.senderEmail = EmailOfAccount(kSender);
    job.nReceivers = 1;
    job.receiverAcct[0] = kReceiver;
    job.receiverEmail[0] = EmailOfAccount(kReceiver);
    job.checksum = checksum;
    job.fileSize = static_cast<int32_t>(PackageBytes());
    job.dataRouterIp = "127.0.0.1";
    job.dataRouterPort = server->RouterPort(0);
    job.issueTime = "18-12-2026 10:00:00";
    job.expireTime = "25-12-2036 10:00:00";
    job.uIndex = uIndex;
    job.encalg = 1;
    job.enckey = kKey;
    job.jobDir = dir + (uIndex == -1 ? "/out" : "/in");
    job.fileOffset = -1;
  }

  // Runs steps on one connection until the end; returns the last code.
  static int Run(Job& job, double& lastStepMs) {
    if (ConnectDataSock(&job) != 0) return KT_ERROR_SOCKET;
    int rc = 0;
    auto last = std::chrono::steady_clock::now();
    for (int withLogin = 1; rc == 0; withLogin = 0) {
      last = std::chrono::steady_clock::now();
      rc = job.uIndex == -1 ? UploadStep(&job, withLogin) : DownloadStep(&job, withLogin);
    }
    lastStepMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last).count();
    CloseDataSock(&job);
    if (job.dataFile) {
      KTFclose(job.dataFile);
      job.dataFile = nullptr;
    }
    return rc;
  }

  int Upload(double& lastStepMs) {
    Job job;
    FillJob(job, -1);
    const int rc = Run(job, lastStepMs);
    FreeJob(&job);
    if (rc == JOB_TRANSFERRED) {
      uploaded = true;
      server->storage().MarkUploaded(jobId, "bench", "bench");
    }
    return rc;
  }
};

// Every run reports the time of its last step (for a download: the end with the sync to disk);
// the CSV report needs the same counters in every run.
void ReportLastStep(benchmark::State& state, double ms) {
  state.counters["last_step_ms"] = ms;
}

Bench& TheBench() {
  static Bench bench;
  return bench;
}

// A loopback pair: a listening socket's accepted end and the connecting end, both TCP_NODELAY.
struct TcpPair {
  int client = -1;
  int server = -1;
  TcpPair() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    client = ConnectByName("127.0.0.1", ntohs(a.sin_port));
    server = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpPair() {
    SockClose(client);
    SockClose(server);
  }
};

void BM_TcpCopy(benchmark::State& state) {
  const int64_t total = PackageBytes();
  for (auto _ : state) {
    TcpPair pair;
    std::thread reader([&] {
      std::vector<char> buf(1 << 16);
      for (int64_t got = 0; got < total;) {
        const ssize_t n = recv(pair.server, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += n;
      }
    });
    std::vector<char> buf(1 << 16, 'x');
    for (int64_t sent = 0; sent < total;) {
      const int n = static_cast<int>(std::min<int64_t>(total - sent, static_cast<int64_t>(buf.size())));
      if (SockWriteAll(pair.client, buf.data(), n) != n) break;
      sent += n;
    }
    reader.join();
  }
  state.SetBytesProcessed(state.iterations() * total);
  ReportLastStep(state, 0);
}
BENCHMARK(BM_TcpCopy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Request/reply steps over plain TCP with the protocol's sizes: the upload shape for 8192 (the
// payload goes out, a header comes back), the download shape for 76032 (a header goes out, the
// payload comes back).
void BM_TcpSteps(benchmark::State& state) {
  const int64_t total = PackageBytes();
  const int piece = static_cast<int>(state.range(0));
  const bool up = piece == kUploadChunkMax;
  const int request = static_cast<int>(kPacketHeaderSize) + (up ? piece : 0);
  const int reply = static_cast<int>(kPacketHeaderSize) + (up ? 0 : piece);
  const int64_t steps = (total + piece - 1) / piece;
  for (auto _ : state) {
    TcpPair pair;
    std::thread peer([&] {
      std::vector<char> in(static_cast<size_t>(request)), out(static_cast<size_t>(reply), 'r');
      for (int64_t i = 0; i < steps; ++i) {
        if (SockReadAll(pair.server, in.data(), request) != request) break;
        if (SockWriteAll(pair.server, out.data(), reply) != reply) break;
      }
    });
    std::vector<char> out(static_cast<size_t>(request), 'q'), in(static_cast<size_t>(reply));
    for (int64_t i = 0; i < steps; ++i) {
      if (SockWriteAll(pair.client, out.data(), request) != request) break;
      if (SockReadAll(pair.client, in.data(), reply) != reply) break;
    }
    peer.join();
  }
  state.SetBytesProcessed(state.iterations() * total);
  ReportLastStep(state, 0);
}
BENCHMARK(BM_TcpSteps)
    ->Arg(kUploadChunkMax)
    ->Arg(kDownloadPieceMax)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The disk's own rate for what a download does to it: the package written in 76032-byte pieces
// to an unbuffered file, then forced to disk (last_step_ms is the time of that sync).
void BM_FileWrite(benchmark::State& state) {
  Bench& bench = TheBench();
  const int64_t total = PackageBytes();
  const std::string path = bench.dir + "/in/plain";
  double syncMs = 0;
  std::vector<char> piece(static_cast<size_t>(kDownloadPieceMax), 'w');
  for (auto _ : state) {
    KTFile f(KTFopen(path, "a+b"));
    setvbuf(f.get(), nullptr, _IONBF, 0);
    for (int64_t done = 0; done < total;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(total - done, kDownloadPieceMax));
      if (KTFwrite(piece.data(), 1, n, f.get()) != n) {
        state.SkipWithError("short write");
        break;
      }
      done += static_cast<int64_t>(n);
    }
    const auto start = std::chrono::steady_clock::now();
    KTFsync(KTFileno(f.get()));
    syncMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  KTUnlink(path);
  state.SetBytesProcessed(state.iterations() * total);
  ReportLastStep(state, syncMs);
}
BENCHMARK(BM_FileWrite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Our client steps against a minimal peer that speaks the protocol with no storage behind it
// (no disk, no checks): the client's own cost set against BM_TcpSteps of the same shape.
void BM_ClientSteps(benchmark::State& state) {
  Bench& bench = TheBench();
  const int64_t total = PackageBytes();
  const bool up = state.range(0) == kUploadChunkMax;
  double lastStepMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    KTUnlink(bench.dir + "/in/data");
    TcpPair pair;
    Job job;
    bench.FillJob(job, up ? -1 : 1);
    job.dataSocket = pair.client;
    pair.client = -1;
    std::thread peer([&] {
      const int s = pair.server;
      unsigned char login[kLoginPartMax];
      if (SockReadAll(s, login, kLoginHeaderSize) != static_cast<int>(kLoginHeaderSize)) return;
      const int zipLen = static_cast<int>(GetBE32(login + 4));
      if (zipLen > static_cast<int>(kLoginZipMax) || SockReadAll(s, login, zipLen) != zipLen) return;
      std::vector<unsigned char> area(kPacketHeaderSize + kDownloadPieceMax, 0x5A);
      for (;;) {
        if (SockReadAll(s, area.data(), kPacketHeaderSize) != static_cast<int>(kPacketHeaderSize)) return;
        PacketHeader h;
        DecodePacketHeader(area.data(), h);
        if (up) {
          if (h.size > 0 && SockReadAll(s, area.data() + kPacketHeaderSize, h.size) != h.size) return;
          const int32_t at = h.offset < 0 ? 0 : h.offset;
          SealPacket(area.data(), at, h.offset < 0 ? 0 : h.size, 0);
          if (SockWriteAll(s, area.data(), kPacketHeaderSize) != static_cast<int>(kPacketHeaderSize)) return;
          if (h.offset >= 0 && h.size == 0) return;
        } else {
          const int32_t n = static_cast<int32_t>(std::min<int64_t>(kDownloadPieceMax, total - h.offset));
          SealPacket(area.data(), h.offset, n, static_cast<size_t>(n));
          const int len = static_cast<int>(kPacketHeaderSize) + n;
          if (SockWriteAll(s, area.data(), len) != len) return;
          if (n == 0) return;
        }
      }
    });
    state.ResumeTiming();
    int rc = 0;
    auto last = std::chrono::steady_clock::now();
    for (int withLogin = 1; rc == 0; withLogin = 0) {
      last = std::chrono::steady_clock::now();
      rc = up ? UploadStep(&job, withLogin) : DownloadStep(&job, withLogin);
    }
    lastStepMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last).count();
    state.PauseTiming();
    if (rc != JOB_TRANSFERRED) state.SkipWithError("the steps did not end with 50");
    peer.join();
    CloseDataSock(&job);
    if (job.dataFile) KTFclose(job.dataFile);
    job.dataFile = nullptr;
    FreeJob(&job);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * total);
  ReportLastStep(state, lastStepMs);
}
BENCHMARK(BM_ClientSteps)
    ->Arg(kUploadChunkMax)
    ->Arg(kDownloadPieceMax)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Upload(benchmark::State& state) {
  Bench& bench = TheBench();
  double lastStepMs = 0;
  for (auto _ : state) {
    if (bench.Upload(lastStepMs) != JOB_TRANSFERRED) state.SkipWithError("upload did not end with 50");
  }
  state.SetBytesProcessed(state.iterations() * PackageBytes());
  ReportLastStep(state, lastStepMs);
}
BENCHMARK(BM_Upload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Download(benchmark::State& state) {
  Bench& bench = TheBench();
  double lastStepMs = 0;
  if (!bench.uploaded && bench.Upload(lastStepMs) != JOB_TRANSFERRED) {
    state.SkipWithError("upload for the download did not end with 50");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    KTUnlink(bench.dir + "/in/data");
    state.ResumeTiming();
    Job job;
    bench.FillJob(job, 1);
    if (Bench::Run(job, lastStepMs) != JOB_TRANSFERRED) state.SkipWithError("download did not end with 50");
    state.PauseTiming();
    if (VerifyDownload(&job) != JOB_VERIFIED) state.SkipWithError("downloaded package differs");
    FreeJob(&job);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * PackageBytes());
  ReportLastStep(state, lastStepMs);
}
BENCHMARK(BM_Download)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
