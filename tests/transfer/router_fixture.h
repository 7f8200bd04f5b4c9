// Shared pieces of the data router client's tests: a real data router (the server's, on an
// io_context with the SQLite store) on loopback, jobs announced in its store and the client's
// matching job records, a relay that cuts its first connection after a number of bytes, and a
// driver that runs the steps with the worker's connection rules.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio.hpp>

#include "codec/checksum.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/job.h"
#include "net/socket.h"
#include "platform/file_layer.h"
#include "server/router/data_router.h"
#include "server/router/router.h"
#include "server/storage/sqlite_storage.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "transfer/cipher.h"
#include "transfer/data_conn.h"
#include "transfer/download.h"
#include "transfer/upload.h"

namespace router_fixture {

constexpr const char* kSender = "alice@a.example/PC";
constexpr const char* kReceiver = "bob@b.example/PC";
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODw==";  // 00 01 .. 0f

inline std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// What the sender's cipher makes of data under kKey (a fresh state at offset 0).
inline std::string Ciphered(const std::string& data) {
  Job job;
  InitJob(&job);
  job.encalg = 1;
  job.enckey = kKey;
  job.fileOffset = 0;
  std::string out = data;
  EXPECT_EQ(PayloadEncrypt(&job, out.data(), out.size()), 0);
  FreeCipherState(&job);
  return out;
}

inline std::string NewJobId() {
  static std::mt19937_64 gen(std::random_device{}());
  std::string id = std::to_string(1 + gen() % 9);
  while (id.size() < 20) id += std::to_string(gen() % 10);
  return id;
}

inline std::string Checksum(const std::string& path) {
  std::string text;
  GetFileChecksum(path, text);
  return text;
}

// Fills job as the client holds it: the sender's copy (uIndex -1) or the receiver's (uIndex 1).
inline void FillJob(Job& job, const std::string& jobId, int uIndex, const std::string& jobDir, int port,
                    const std::string& checksum, int32_t size, int encalg = 1,
                    const std::string& key = kKey) {
  InitJob(&job);
  job.jobId = jobId;
  job.senderAcct = kSender;
  job.senderEmail = EmailOfAccount(kSender);
  job.nReceivers = 1;
  job.receiverAcct[0] = kReceiver;
  job.receiverEmail[0] = EmailOfAccount(kReceiver);
  job.checksum = checksum;
  job.fileSize = size;
  job.dataRouterIp = "127.0.0.1";
  job.dataRouterPort = port;
  job.issueTime = "18-12-2026 10:00:00";
  job.expireTime = "25-12-2036 10:00:00";
  job.uIndex = uIndex;
  job.encalg = encalg;
  job.enckey = key;
  job.jobDir = jobDir;
  job.fileOffset = -1;
}

// Closes what the worker closes when a job ends or fails.
inline void CloseJob(Job& job) {
  CloseDataSock(&job);
  if (job.dataFile) {
    KTFclose(job.dataFile);
    job.dataFile = nullptr;
  }
}

// Runs steps with the worker's connection rules until one returns non-zero or maxSteps have run:
// login on a fresh connection or when tunnelling, -530 when the connection cannot be made, the
// connection (and file) closed after a failure, the connection closed after a reply header with
// flag 8. Returns the last step's code, or 1 when maxSteps ran without an end.
inline int Drive(Job& job, int maxSteps) {
  for (int i = 0; i < maxSteps; ++i) {
    const int withLogin = (job.dataSocket == -1 || gNeedTunneling.load() == 10) ? 1 : 0;
    int status = 0;
    if (job.dataSocket == -1 && ConnectDataSock(&job) != 0) status = KT_ERROR_SOCKET;
    if (status == 0) status = job.uIndex == -1 ? UploadStep(&job, withLogin) : DownloadStep(&job, withLogin);
    if (status < 0) {
      CloseJob(job);
      return status;
    }
    if (status != 0) return status;
    if (job.httpFlags & 8) {
      CloseDataSock(&job);
      job.httpFlags = 0;
    }
  }
  return 1;
}

// Drives until the end, passing over failures as the worker's retries do (without the waits).
// Returns the final code; the failures met go to failures.
inline int DriveToEnd(Job& job, std::vector<int>* failures = nullptr, int maxSteps = 100000) {
  for (int tries = 0; tries < 20; ++tries) {
    const int rc = Drive(job, maxSteps);
    if (rc >= 0) return rc;
    if (failures) failures->push_back(rc);
  }
  return -1;
}

// A scripted router: sends reply at once, ends its sending half (the client reads the end of the
// stream after reply) and records what the client sends until it closes.
inline testing_support::LoopbackServer::Handler ReplyAndEnd(std::string reply) {
  return [reply](testing_support::PeerConn& c) {
    c.Write(reply);
    c.ShutdownWrite();
    c.ReadToEnd();
  };
}

// A real data router on 127.0.0.1 with its own store below dir.
class RouterHarness {
 public:
  explicit RouterHarness(const std::string& dir) {
    cfg_.dataDir = dir;
    cfg_.routers.resize(1);
    cfg_.routers[0].listen = ListenAddress{"127.0.0.1", 0};
    cfg_.idleTimeoutSeconds = 5;
    storage_ = std::make_unique<SqliteStorage>();
    EXPECT_EQ(storage_->Open(dir + "/server.db"), kStoreOk);
    io_ = std::make_unique<asio::io_context>();
    guard_ =
        std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
    router_ = StartDataRouter(*io_, cfg_, 0, *storage_);
    EXPECT_NE(router_, nullptr);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
  }
  ~RouterHarness() {
    if (router_) router_->Stop();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  RouterHarness(const RouterHarness&) = delete;
  RouterHarness& operator=(const RouterHarness&) = delete;

  int port() const { return router_ ? router_->BoundPort() : 0; }

  // Announces a job of size bytes with the package checksum text; returns its id.
  std::string AddJob(int64_t size, const std::string& checksum) {
    JobRecord job;
    job.jobId = NewJobId();
    job.senderUid = 1;
    job.senderAcct = kSender;
    job.fileSize = size;
    job.checksum = checksum;
    job.encKey = kKey;
    job.routerHost = "127.0.0.1";
    job.routerPort = port();
    job.beginTime = std::time(nullptr);
    job.expireTime = job.beginTime + 3600;
    ReceiverRecord rec;
    rec.jobId = job.jobId;
    rec.account = kReceiver;
    rec.emailKey = EmailKey(EmailOfAccount(kReceiver));
    EXPECT_EQ(storage_->CreateJob(job, {rec}), kStoreOk);
    return job.jobId;
  }
  void MarkUploaded(const std::string& jobId) {
    EXPECT_EQ(storage_->MarkUploaded(jobId, "s", "m"), kStoreOk);
  }
  std::string PackagePath(const std::string& jobId) const { return RouterPackageDir(cfg_, 0) + "/" + jobId; }

 private:
  ServerConfig cfg_;
  std::unique_ptr<SqliteStorage> storage_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::unique_ptr<DataRouterService> router_;
  std::vector<std::thread> threads_;
};

// A TCP relay to 127.0.0.1:target. Its first connection is cut (both ways closed) once
// cutAfter bytes have gone in the cut direction (client to router when cutUpstream, else router
// to client); later connections are relayed whole.
class CuttingRelay {
 public:
  CuttingRelay(int target, size_t cutAfter, bool cutUpstream)
      : server_([this, target, cutAfter, cutUpstream](testing_support::PeerConn& c) {
          Pump(c.fd(), target, connections_.fetch_add(1) == 0 ? cutAfter : SIZE_MAX, cutUpstream);
        }) {}
  int port() const { return server_.port(); }
  int connections() const { return connections_.load(); }

 private:
  static void Pump(int client, int target, size_t cutAfter, bool cutUpstream) {
    const int up = ConnectByName("127.0.0.1", target);
    if (up < 0) return;
    std::vector<char> buf(65536);
    size_t moved = 0;
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    for (;;) {
      if (poll(p, 2, 10000) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? client : up;
        const int to = i == 0 ? up : client;
        ssize_t n = recv(from, buf.data(), buf.size(), 0);
        if (n <= 0) {
          done = true;
          break;
        }
        if ((i == 0) == cutUpstream) {
          if (moved + static_cast<size_t>(n) >= cutAfter) {
            n = static_cast<ssize_t>(cutAfter - moved);
            if (n > 0) send(to, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
            done = true;
            break;
          }
          moved += static_cast<size_t>(n);
        }
        if (send(to, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    shutdown(client, SHUT_RDWR);
    close(up);
  }

  std::atomic<int> connections_{0};
  testing_support::LoopbackServer server_;
};

// The test environment: a sandbox as the mail root and current directory, the log in it, short
// socket time-outs, no proxy.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.Enter();
    LogResetForTest(0, 0);
    LogInit();
    SockStartup();
    KTRootDir = sandbox_.path();
    gSocketTimeout = 2;
    gNeedTunneling = 0;
    SetProxyHost("0.0.0.0");
    gProxyPort = 0;
  }
  void TearDown() override {
    gSocketTimeout = 30;
    gNeedTunneling = 0;
    SetProxyHost("0.0.0.0");
    LogResetForTest(0, 0);
  }
  std::string LogText() const { return testing_support::ReadFile(sandbox_.Path("log1.dat")); }
  std::string Dir(const std::string& name) {
    const std::string d = sandbox_.Path(name);
    KTMkDir(d, 0755);
    return d;
  }

  testing_support::Sandbox sandbox_;
};

}  // namespace router_fixture
