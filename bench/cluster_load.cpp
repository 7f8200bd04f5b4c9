// The load driver of bench/cluster.sh (not a Google Benchmark): plays many clients against running
// cargolane-server nodes over loopback and prints one line of figures.
//
//   cluster_load seed --database URL|sqlite:DIR --accounts N [--scrypt-n N]
//       writes N accounts (load00000001@bench.example ..., password "pw-<email>") straight into
//       an empty store, hashed with the cheapest scrypt cost (the hash strength is not measured),
//       or with --scrypt-n N at N, r 8, p 1 (the service's default strength is 131072), on every CPU
//   cluster_load keepalive --control PORT[,PORT] --anchor CA.pem --clients C --accounts N --seconds S
//                          [--part K --parts P]
//       C clients at once, each doing keep-alives for S seconds, one TLS exchange per connection,
//       client c on node c % nodes, cycling through its share of the N accounts; with --parts
//       this process plays only part K of the C clients (bench/cluster.sh runs P processes, since
//       one process's TLS handshakes contend for OpenSSL's locks)
//   cluster_load transfer --control PORT --anchor CA.pem --deliveries D --mib M
//       D deliveries at once (sign-up, SendFile, upload, FileUploaded, download, FileReceived),
//       every byte compared
//   cluster_load idle --control PORT --anchor CA.pem --connections N [--sources S] [--hold SECONDS]
//       N TLS connections to the node from S source addresses (127.0.0.2 on), each left waiting
//       after its handshake; prints "idle established=..." once all are made, holds them for
//       SECONDS (or until stdin closes), then closes them
//   cluster_load history --database URL|sqlite:DIR --accounts N --jobs J --live L [--rounds R]
//       a store of N seeded accounts gets J jobs (one receiver each, over two routers), of which
//       L are live (uploaded, not expired) and the rest finished with their packages deleted,
//       written by one SQL statement per table; then times the store calls the service makes on
//       its hot paths (the expiry sweeps, the router choice of SendFile, the keep-alive's
//       queries, SendFile's job creation), R times each, and prints the median of each in ms
//
// Bounded: every loop ends by its count or its clock.
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "server/control/lean_tls_stream.h"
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
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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
  const uint64_t cost = std::stoull(Arg(argc, argv, "--scrypt-n", "2"));
  StoreContents all;
  all.accounts.resize(static_cast<size_t>(n));
  std::atomic<int> nextAccount{1}, bad{0};
  std::vector<std::thread> hashers;
  const unsigned threads = cost > 2 ? std::max(1u, std::thread::hardware_concurrency()) : 1u;
  for (unsigned t = 0; t < threads; ++t) {
    hashers.emplace_back([&] {
      for (int i; (i = nextAccount++) <= n;) {
        WireAccount w = LoadAccount(i);
        AccountRecord& a = all.accounts[static_cast<size_t>(i - 1)];
        a.uid = i;
        a.account = w.acct();
        a.email = w.email;
        a.quotaKB = 10 * 1024 * 1024;
        if (PasswordHash(w.password, cost, cost > 2 ? 8 : 1, 1, a.passwordHash) != 0) ++bad;
      }
    });
  }
  for (auto& t : hashers) t.join();
  if (bad > 0) return 1;
  if (store->LoadAll(all) != kStoreOk) {
    std::fprintf(stderr, "seed: the store is not empty or failed\n");
    return 1;
  }
  std::printf("seeded %d accounts\n", n);
  return 0;
}

// Writes the history through the database's own client (far faster than a call per row): jobs
// "1000000000000000001" on, sender uid 1 + i % accounts, receiver account i % accounts + 1 (of
// another sender), router i % 2; the last `live` of them uploaded and live, the rest finished.
int SeedHistory(const std::string& db, int accounts, int64_t jobs, int64_t live, int64_t now) {
  char sql[4096];
  const int64_t firstLive = jobs - live;
  if (db.rfind("sqlite:", 0) == 0) {
    sqlite3* h = nullptr;
    if (sqlite3_open((db.substr(7) + "/cargolane.db").c_str(), &h) != SQLITE_OK) return 1;
    std::snprintf(sql, sizeof sql,
                  "BEGIN;"
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < %lld) "
                  "INSERT INTO jobs (job_id, sender_uid, sender_acct, sender_machine, file_size, checksum, enc_alg, "
                  "enc_key, router_index, router_host, router_port, begin_time, expire_time, subject, message, state, "
                  "held_bytes, package_deleted, upload_started) SELECT CAST(1000000000000000001 + i AS TEXT), "
                  "1 + i %% %d, 'load@bench.example/PC', 'M', 4096, '7', 1, 'k', i %% 2, '127.0.0.1', 80, %lld - 3600, "
                  "CASE WHEN i >= %lld THEN %lld + 86400 ELSE %lld - 60 END, 's', 'm', CASE WHEN i >= %lld THEN 1 ELSE 2 "
                  "END, 4096, CASE WHEN i >= %lld THEN 0 ELSE 1 END, %lld - 3600 FROM n;"
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < %lld) "
                  "INSERT INTO receivers (job_id, account, email_key, state, changed) SELECT "
                  "CAST(1000000000000000001 + i AS TEXT), printf('load%%08d@bench.example/PC', (i + 7) %% %d + 1), "
                  "printf('load%%08d@bench.example', (i + 7) %% %d + 1), CASE WHEN i >= %lld THEN 0 ELSE 1 END, %lld "
                  "FROM n;"
                  "COMMIT;",
                  static_cast<long long>(jobs), accounts, static_cast<long long>(now), static_cast<long long>(firstLive),
                  static_cast<long long>(now), static_cast<long long>(now), static_cast<long long>(firstLive),
                  static_cast<long long>(firstLive), static_cast<long long>(now), static_cast<long long>(jobs),
                  accounts, accounts, static_cast<long long>(firstLive), static_cast<long long>(now));
    char* err = nullptr;
    int rc = sqlite3_exec(h, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) std::fprintf(stderr, "history: %s\n", err ? err : "?");
    sqlite3_free(err);
    sqlite3_close(h);
    return rc == SQLITE_OK ? 0 : 1;
  }
  PGconn* c = PQconnectdb(db.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "history: %s", PQerrorMessage(c));
    PQfinish(c);
    return 1;
  }
  std::snprintf(sql, sizeof sql,
                "BEGIN;"
                "INSERT INTO jobs (job_id, sender_uid, sender_acct, sender_machine, file_size, checksum, enc_alg, "
                "enc_key, router_index, router_host, router_port, begin_time, expire_time, subject, message, state, "
                "held_bytes, package_deleted, upload_started) SELECT convert_to((1000000000000000001 + i)::text, "
                "'UTF8'), 1 + i %% %d, 'load@bench.example/PC', 'M', 4096, '7', 1, 'k', i %% 2, '127.0.0.1', 80, "
                "%lld - 3600, CASE WHEN i >= %lld THEN %lld + 86400 ELSE %lld - 60 END, 's', 'm', CASE WHEN i >= %lld "
                "THEN 1 ELSE 2 END, 4096, CASE WHEN i >= %lld THEN 0 ELSE 1 END, %lld - 3600 "
                "FROM generate_series(0, %lld - 1) i;"
                "INSERT INTO receivers (job_id, account, email_key, state, changed) SELECT "
                "convert_to((1000000000000000001 + i)::text, 'UTF8'), "
                "convert_to(format('load%%s@bench.example/PC', lpad(((i + 7) %% %d + 1)::text, 8, '0')), 'UTF8'), "
                "convert_to(format('load%%s@bench.example', lpad(((i + 7) %% %d + 1)::text, 8, '0')), 'UTF8'), "
                "CASE WHEN i >= %lld THEN 0 ELSE 1 END, %lld FROM generate_series(0, %lld - 1) i;"
                "COMMIT; ANALYZE;",
                accounts, static_cast<long long>(now), static_cast<long long>(firstLive), static_cast<long long>(now),
                static_cast<long long>(now), static_cast<long long>(firstLive), static_cast<long long>(firstLive),
                static_cast<long long>(now), static_cast<long long>(jobs), accounts, accounts,
                static_cast<long long>(firstLive), static_cast<long long>(now), static_cast<long long>(jobs));
  PGresult* r = PQexec(c, sql);
  int rc = PQresultStatus(r) == PGRES_COMMAND_OK ? 0 : 1;
  if (rc != 0) std::fprintf(stderr, "history: %s", PQresultErrorMessage(r));
  PQclear(r);
  // What autovacuum does soon after such a load: the row versions the load left behind go.
  r = PQexec(c, "VACUUM ANALYZE");
  PQclear(r);
  PQfinish(c);
  return rc;
}

// The median of `rounds` runs of call, in ms; fails (-1) when a call does not answer kStoreOk.
double MedianMs(int rounds, const std::function<int(int)>& call) {
  std::vector<double> ms;
  for (int k = 0; k < rounds; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    if (call(k) != kStoreOk) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int History(int argc, char** argv) {
  const std::string db = Arg(argc, argv, "--database");
  const int accounts = std::stoi(Arg(argc, argv, "--accounts", "100000"));
  const int64_t jobs = std::stoll(Arg(argc, argv, "--jobs", "1000000"));
  const int64_t live = std::stoll(Arg(argc, argv, "--live", "100000"));
  const int rounds = std::stoi(Arg(argc, argv, "--rounds", "9"));
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const bool sqlite = db.rfind("sqlite:", 0) == 0;
  auto store = MakeStorage(sqlite ? "" : db);
  std::string err;
  if (OpenStorage(*store, sqlite ? "" : db, sqlite ? db.substr(7) : "", 4, err) != kStoreOk) {
    std::fprintf(stderr, "history: %s\n", err.c_str());
    return 1;
  }
  int id = 0;
  if (store->RegisterRouter("0", "127.0.0.1", 80, now, id) != kStoreOk ||
      store->RegisterRouter("1", "127.0.0.1", 81, now, id) != kStoreOk) {
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (SeedHistory(db, accounts, jobs, live, now) != 0) return 1;
  store->Close();
  store = MakeStorage(sqlite ? "" : db);
  if (OpenStorage(*store, sqlite ? "" : db, sqlite ? db.substr(7) : "", 4, err) != kStoreOk) return 1;
  const double seedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int64_t n = 0, bytes = 0;
  std::vector<RouterRecord> routers;
  std::vector<JobRecord> found;
  const double expire = MedianMs(rounds, [&](int) { return store->ExpireJobs(now, n); });
  const double unstarted = MedianMs(rounds, [&](int) { return store->ExpireUnstartedJobs(now - 86400, n); });
  const double routerChoice = MedianMs(rounds, [&](int) { return store->ListLiveRouters(now - 30, routers); });
  const double keepalive = MedianMs(rounds, [&](int k) -> int {
    WireAccount a = LoadAccount(1 + (k * 7919) % accounts);
    AccountRecord holder;
    if (store->FindAccountByUid(std::stoll(a.uid), holder) != kStoreOk) return kStoreFailed;
    if (store->ClaimMachine(std::stoll(a.uid), a.machine, now, 3900, holder) != kStoreOk) return kStoreFailed;
    if (store->SenderLiveJobs(std::stoll(a.uid), now, bytes, n) != kStoreOk) return kStoreFailed;
    return store->ListJobsForReceiver(EmailKey(a.email), now, found);
  });
  const double round = MedianMs(rounds, [&](int k) -> int {
    WireAccount a = LoadAccount(1 + (k * 7919) % accounts);
    AccountRecord holder;
    KeepAliveView view;
    if (store->FindAccountByUid(std::stoll(a.uid), holder) != kStoreOk) return kStoreFailed;
    return store->KeepAliveRound(std::stoll(a.uid), a.machine, EmailKey(a.email), now, 3900, view);
  });
  // The keep-alive of a password the node verified already: one statement that checks the stored
  // hash (its digest, as the node's cache keeps it) and does the round.
  std::vector<std::string> digests(static_cast<size_t>(rounds));
  for (int k = 0; k < rounds; ++k) {
    AccountRecord a;
    if (store->FindAccountByUid(std::stoll(LoadAccount(1 + (k * 7919) % accounts).uid), a) != kStoreOk) return 1;
    digests[static_cast<size_t>(k)] = StoredHashDigest(a.passwordHash);
  }
  const double verified = MedianMs(rounds, [&](int k) -> int {
    WireAccount a = LoadAccount(1 + (k * 7919) % accounts);
    KeepAliveView view;
    int rc = store->KeepAliveVerified(std::stoll(a.uid), digests[static_cast<size_t>(k)], a.machine, now, 3900, view);
    return rc == kStoreOk && !view.sameHash ? kStoreFailed : rc;
  });
  const double sendFile = MedianMs(rounds, [&](int k) -> int {
    JobRecord j;
    j.jobId = "9" + std::to_string(100000000000000000LL + k);
    j.senderUid = 1 + (k * 104729) % accounts;
    j.senderAcct = "load@bench.example/PC";
    j.senderMachine = "M";
    j.fileSize = 4096;
    j.checksum = "7";
    j.encKey = "k";
    j.routerHost = "127.0.0.1";
    j.routerPort = 80;
    j.beginTime = now;
    j.expireTime = now + 86400;
    ReceiverRecord r;
    r.jobId = j.jobId;
    r.account = "load00000001@bench.example/PC";
    r.emailKey = "load00000001@bench.example";
    JobLimits limits;
    limits.now = now;
    limits.quotaBytes = int64_t{10} << 30;
    limits.sendLimit = 100;
    if (store->ListLiveRouters(now - 30, routers) != kStoreOk) return kStoreFailed;
    return store->CreateJobWithin(j, {r}, limits);
  });
  std::printf("history %s jobs=%lld live=%lld accounts=%d seeded in %.0f s; median ms of %d: expiry sweep %.2f, "
              "unstarted sweep %.2f, router choice %.2f, keep-alive queries one by one %.2f, keep-alive as one "
              "store call %.2f, keep-alive of a verified password (one statement) %.2f, SendFile (router choice and job) %.2f\n",
              sqlite ? "sqlite" : "postgresql", static_cast<long long>(jobs), static_cast<long long>(live), accounts,
              seedS, rounds, expire, unstarted, routerChoice, keepalive, round, verified, sendFile);
  return expire < 0 || unstarted < 0 || routerChoice < 0 || keepalive < 0 || verified < 0 || sendFile < 0 ? 1 : 0;
}

int Idle(int argc, char** argv) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(Arg(argc, argv, "--control")));
  const int n = std::stoi(Arg(argc, argv, "--connections", "1000"));
  const int sources = std::max(1, std::stoi(Arg(argc, argv, "--sources", "1")));
  const int hold = std::stoi(Arg(argc, argv, "--hold", "30"));
  constexpr int kInFlight = 64;  // handshakes under way at once (the node drops one after 5 s)
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  asio::error_code ec;
  tls.load_verify_file(Arg(argc, argv, "--anchor"), ec);
  if (ec) {
    std::fprintf(stderr, "idle: no trust anchor\n");
    return 2;
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  std::vector<std::unique_ptr<LeanTlsStream>> conns;
  conns.reserve(static_cast<size_t>(n));
  int started = 0, established = 0, failed = 0;
  std::function<void()> next = [&] {
    if (started >= n) return;
    const int i = started++;
    asio::ip::tcp::socket s(io);
    asio::error_code e;
    s.open(asio::ip::tcp::v4(), e);
    const auto from = asio::ip::make_address_v4(0x7f000002u + static_cast<uint32_t>(i % sources));
    if (!e) s.bind(asio::ip::tcp::endpoint(from, 0), e);
    if (!e) s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), e);
    if (e) {
      ++failed;
      return next();
    }
    conns.push_back(std::make_unique<LeanTlsStream>(std::move(s), tls));
    LeanTlsStream* c = conns.back().get();
    c->async_handshake(asio::ssl::stream_base::client, [&, c](const asio::error_code& he) {
      if (he) {
        ++failed;
        asio::error_code ignored;
        c->lowest_layer().close(ignored);
      } else {
        ++established;
      }
      next();
    });
  };
  for (int k = 0; k < kInFlight; ++k) next();
  const auto t0 = std::chrono::steady_clock::now();
  io.run();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("idle established=%d failed=%d seconds=%.1f driver_peak_mib=%.1f\n", established, failed, s,
              static_cast<double>(PeakKiB()) / 1024.0);
  std::fflush(stdout);
  for (int k = 0; k < hold * 10; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return failed == 0 ? 0 : 1;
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
              static_cast<long long>(failed.load()), static_cast<double>(ok.load()) / s, static_cast<double>(PeakKiB()) / 1024.0, CpuSeconds());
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
              deliveries, size >> 20, seen.size(), s, bad, static_cast<double>(moved.load()) / 1e6 / s);
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A connection the node refuses or drops fails as that client's error, not the driver's end.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: cluster_load seed|history|idle|keepalive|transfer ...\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "seed") return Seed(argc, argv);
  if (mode == "history") return History(argc, argv);
  if (mode == "idle") return Idle(argc, argv);
  gTrustAnchorFile = Arg(argc, argv, "--anchor");
  if (InitCtrlSSL() != 0) {
    std::fprintf(stderr, "cluster_load: no trust anchor\n");
    return 2;
  }
  if (mode == "keepalive") return KeepAlives(argc, argv);
  if (mode == "transfer") return Transfers(argc, argv);
  return 2;
}
