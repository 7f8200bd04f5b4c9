// The load driver of bench/cluster.sh (not a Google Benchmark): plays many clients against running
// cargolane-server nodes over loopback and prints one line of figures.
//
//   cluster_load seed --database URL|sqlite:DIR --accounts N
//       writes N accounts (load00000001@bench.example ..., password "pw-<email>") straight into
//       an empty store, hashed with the cheapest scrypt cost (the hash strength is not measured)
//   cluster_load keepalive --control PORT[,PORT] --anchor CA.pem --clients C --accounts N --seconds S
//                          [--part K --parts P]
//       C clients at once, each doing keep-alives for S seconds, one TLS exchange per connection,
//       client c on node c % nodes, cycling through its share of the N accounts; with --parts
//       this process plays only part K of the C clients (bench/cluster.sh runs P processes, since
//       one process's TLS handshakes contend for OpenSSL's locks)
//   cluster_load transfer --control PORT --anchor CA.pem --deliveries D --mib M
//       D deliveries at once (sign-up, SendFile, upload, FileUploaded, download, FileReceived),
//       every byte compared
//
// Bounded: every loop ends by its count or its clock.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "server/control/password_hash.h"
#include "server/storage/open_storage.h"
#include "support/wire_client.h"

namespace {

using testing_support::WireAccount;

std::string Arg(int argc, char** argv, const char* name, const char* fallback = "") {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

WireAccount LoadAccount(int i) {
  char email[64];
  std::snprintf(email, sizeof email, "load%08d@bench.example", i);
  WireAccount a;
  a.email = email;
  a.password = "pw-" + a.email;
  a.machine = "{M-" + a.email + "}";
  a.uid = std::to_string(i);  // seeded with uid i
  return a;
}

long PeakKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Seed(int argc, char** argv) {
  std::string db = Arg(argc, argv, "--database");
  int n = std::stoi(Arg(argc, argv, "--accounts", "100000"));
  std::string dir, url;
  if (db.rfind("sqlite:", 0) == 0) {
    dir = db.substr(7);
  } else {
    url = db;
  }
  auto store = MakeStorage(url);
  std::string err;
  if (OpenStorage(*store, url, dir, 2, err) != kStoreOk) {
    std::fprintf(stderr, "seed: %s\n", err.c_str());
    return 1;
  }
  StoreContents all;
  all.accounts.reserve(n);
  for (int i = 1; i <= n; ++i) {
    WireAccount w = LoadAccount(i);
    AccountRecord a;
    a.uid = i;
    a.account = w.acct();
    a.email = w.email;
    a.quotaKB = 10 * 1024 * 1024;
    if (PasswordHash(w.password, 2, 1, 1, a.passwordHash) != 0) return 1;
    all.accounts.push_back(std::move(a));
  }
  if (store->LoadAll(all) != kStoreOk) {
    std::fprintf(stderr, "seed: the store is not empty or failed\n");
    return 1;
  }
  std::printf("seeded %d accounts\n", n);
  return 0;
}

std::vector<uint16_t> Ports(const std::string& list) {
  std::vector<uint16_t> out;
  std::stringstream in(list);
  for (std::string p; std::getline(in, p, ',');) out.push_back(static_cast<uint16_t>(std::stoi(p)));
  return out;
}

int KeepAlives(int argc, char** argv) {
  const std::vector<uint16_t> ports = Ports(Arg(argc, argv, "--control"));
  const int clients = std::stoi(Arg(argc, argv, "--clients", "2000"));
  const int accounts = std::stoi(Arg(argc, argv, "--accounts", "100000"));
  const double seconds = std::stod(Arg(argc, argv, "--seconds", "20"));
  const int parts = std::stoi(Arg(argc, argv, "--parts", "1"));
  const int part = std::stoi(Arg(argc, argv, "--part", "0"));
  const int firstClient = clients * part / parts, endClient = clients * (part + 1) / parts;
  std::atomic<int64_t> ok{0}, failed{0};
  std::atomic<bool> go{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  ts.reserve(endClient - firstClient);
  for (int c = firstClient; c < endClient; ++c) {
    ts.emplace_back([&, c] {
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const uint16_t port = ports[c % ports.size()];
      std::string reply;
      for (int k = 0;; ++k) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) break;
        int idx = 1 + (c + k * clients) % accounts;
        WireAccount a = LoadAccount(idx);
        int rc = testing_support::WireExchange(port, "1.8 KeepAlive\n" + a.Auth() + "Start: 0\nClientType: 1\n", reply);
        if (rc == 1000) {
          ++ok;
        } else {
          ++failed;
        }
      }
    });
  }
  start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("keepalive nodes=%zu clients=%d accounts=%d seconds=%.1f exchanges=%lld failed=%lld rate=%.0f/s "
              "driver_peak_mib=%.1f driver_cpu_s=%.1f\n",
              ports.size(), endClient - firstClient, accounts, s, static_cast<long long>(ok.load()),
              static_cast<long long>(failed.load()), ok.load() / s, PeakKiB() / 1024.0, CpuSeconds());
  return failed.load() == 0 ? 0 : 1;
}

int Transfers(int argc, char** argv) {
  const std::vector<uint16_t> ports = Ports(Arg(argc, argv, "--control"));
  const int deliveries = std::stoi(Arg(argc, argv, "--deliveries", "40"));
  const size_t size = static_cast<size_t>(std::stoi(Arg(argc, argv, "--mib", "16"))) << 20;
  std::vector<std::string> outcome(deliveries);
  std::vector<std::string> routerPorts(deliveries);
  std::atomic<int64_t> moved{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < deliveries; ++i) {
    ts.emplace_back([&, i] {
      const uint16_t port = ports[i % ports.size()];
      WireAccount s, r;
      s.email = "tsender" + std::to_string(i) + "@bench.example";
      r.email = "treceiver" + std::to_string(i) + "@bench.example";
      for (WireAccount* a : {&s, &r}) {
        a->password = "pw";
        a->machine = "{M-" + a->email + "}";
        if (!testing_support::WireRegister(port, *a)) {
          outcome[i] = "register";
          return;
        }
      }
      std::string reply;
      if (testing_support::WireExchange(port, testing_support::WireSendFile(s, r, size), reply) != 1000) {
        outcome[i] = "SendFile";
        return;
      }
      const std::string job = testing_support::WireValue(reply, "JobId");
      routerPorts[i] = testing_support::WireValue(reply, "DataRouterPort");
      const uint16_t rp = static_cast<uint16_t>(std::stoi(routerPorts[i]));
      outcome[i] = testing_support::WireUpload(rp, job, s, r, i + 1, size, 0, size, &moved);
      if (!outcome[i].empty()) return;
      if (testing_support::WireExchange(port, "1.8 FileUploaded\n" + s.Auth() + "JobId: " + job + "\n", reply) != 1000) {
        outcome[i] = "FileUploaded";
        return;
      }
      outcome[i] = testing_support::WireDownload(rp, job, s, r, i + 1, size, &moved);
      if (outcome[i].empty() &&
          testing_support::WireExchange(port, "1.8 FileReceived\n" + r.Auth() + "JobId: " + job + "\n", reply) != 1000) {
        outcome[i] = "FileReceived";
      }
    });
  }
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int bad = 0;
  std::vector<std::string> seen;
  for (int i = 0; i < deliveries; ++i) {
    if (!outcome[i].empty()) {
      ++bad;
      std::fprintf(stderr, "delivery %d: %s\n", i, outcome[i].c_str());
    }
    bool known = false;
    for (const auto& p : seen) known = known || p == routerPorts[i];
    if (!known) seen.push_back(routerPorts[i]);
  }
  std::printf("transfer deliveries=%d mib_each=%zu routers_used=%zu seconds=%.1f failed=%d rate=%.1f MB/s "
              "(upload and download)\n",
              deliveries, size >> 20, seen.size(), s, bad, moved.load() / 1e6 / s);
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cluster_load seed|keepalive|transfer ...\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "seed") return Seed(argc, argv);
  gTrustAnchorFile = Arg(argc, argv, "--anchor");
  if (InitCtrlSSL() != 0) {
    std::fprintf(stderr, "cluster_load: no trust anchor\n");
    return 2;
  }
  if (mode == "keepalive") return KeepAlives(argc, argv);
  if (mode == "transfer") return Transfers(argc, argv);
  return 2;
}
