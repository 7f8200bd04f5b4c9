// Load on one in-process cargolane-server over loopback: 200 clients doing keep-alives over TLS
// while 20 transfers run at once (SendFile, upload through the data router, FileUploaded,
// download by the receiver, FileReceived). Every package must arrive byte-identical. Prints
// exchanges per second, transfer MB/s and the peak memory of the server process and of the
// clients' process.
//
// Bounded: by default every transfer moves 2 MiB and every client makes 3 keep-alives; with
// CARGOLANE_LOAD_FULL=1 the transfers move 50 MiB and the clients make 10 keep-alives each.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/frame.h"
#include "codec/packet.h"
#include "model/globals.h"
#include "model/job.h"
#include "net/ctrl_channel.h"
#include "store/job_info.h"
#include "support/router_client.h"
#include "support/sandbox.h"
#include "support/server_process.h"

namespace {

using testing_support::RouterClient;

struct LoadShape {
  int clients = 200;
  int keepAlivesEach = 3;
  int transfers = 20;
  size_t transferBytes = 2u << 20;
};

LoadShape Shape() {
  LoadShape s;
  const char* full = std::getenv("CARGOLANE_LOAD_FULL");
  if (full != nullptr && std::string(full) == "1") {
    s.keepAlivesEach = 10;
    s.transferBytes = 50u << 20;
  }
  return s;
}

// One control exchange; returns the reply's code (its first line), or a negative local code.
int Exchange(uint16_t port, const std::string& text, std::string& reply) {
  reply.clear();
  HQSockPtr hs = ConnectCtrlSock("127.0.0.1", port);
  if (!hs) return -530;
  std::string frame;
  if (EncodeFrame(text, frame) != 0) return -580;
  if (HQSockWriteAll(hs.get(), frame.data(), static_cast<int>(frame.size())) !=
      static_cast<int>(frame.size())) {
    return -150;
  }
  char header[kFrameHeaderSize];
  FrameHeader fh;
  if (HQSockReadAll(hs.get(), header, kFrameHeaderSize) != static_cast<int>(kFrameHeaderSize) ||
      ParseFrameHeader(header, fh) != 0) {
    return -10;
  }
  std::string body(fh.zipLen, '\0');
  if (HQSockReadAll(hs.get(), body.data(), static_cast<int>(body.size())) != static_cast<int>(body.size()) ||
      DecodeFrameBody(fh, body.data(), body.size(), reply) != 0) {
    return -10;
  }
  return std::atoi(reply.c_str());
}

std::string Value(const std::string& reply, const std::string& key) {
  std::string k = "\n" + key + ": ";
  size_t at = reply.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  return reply.substr(at, reply.find('\n', at) - at);
}

// Package bytes made from the seed and the position, so that no transfer keeps its package in
// memory: word k of package seed is splitmix64(seed * 2^32 + k).
void PackageBytes(uint64_t seed, size_t offset, char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    size_t pos = offset + i;
    uint64_t z = (seed << 32) + pos / 8 + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    out[i] = static_cast<char>(z >> (8 * (pos % 8)));
  }
}

struct Account {
  std::string email;
  std::string uid;
  std::string password;
  std::string machine;
  std::string acct() const { return email + "/PC"; }
  std::string Auth() const {
    return "UID: " + uid + "\nPassword: " + password + "\nMachineID: " + machine + "\n";
  }
};

bool Register(uint16_t port, Account& a) {
  std::string reply;
  int rc = Exchange(port,
                    "1.8 Register\nUID: 0\nAccount: " + a.acct() + "\nEMAIL: " + a.email +
                        "\nPassword: " + a.password + "\n",
                    reply);
  a.uid = Value(reply, "UID");
  return rc == 1000 && !a.uid.empty();
}

std::string LoginFor(const std::string& jobId, const Account& sender, const Account& receiver, size_t size,
                     bool asSender) {
  Job job;
  InitJob(&job);
  job.jobId = jobId;
  job.senderAcct = sender.acct();
  job.senderEmail = sender.email;
  job.nReceivers = 1;
  job.receiverAcct[0] = receiver.acct();
  job.receiverEmail[0] = receiver.email;
  job.checksum = "777";
  job.fileSize = static_cast<int32_t>(size);
  job.dataRouterIp = "127.0.0.1";
  job.uIndex = asSender ? -1 : 1;
  std::string text;
  FormatJobInfo(&job, &text, 1);
  FreeJob(&job);
  std::string part;
  BuildLoginPart(text, part);
  return part;
}

// One whole transfer; returns an empty text on success, else what went wrong.
std::string Transfer(uint16_t controlPort, const Account& sender, const Account& receiver, uint64_t seed,
                     size_t size, std::atomic<int64_t>& moved) {
  std::string reply;
  int rc =
      Exchange(controlPort,
               "1.8 SendFile\n" + sender.Auth() + "ReceiverAcct: " + receiver.acct() +
                   "\nnReceivers: 1\nChecksum: 777\nFileSize: " + std::to_string(size) + "\nEncryptAlg: 1\n",
               reply);
  if (rc != 1000) return "SendFile " + std::to_string(rc);
  const std::string jobId = Value(reply, "JobId");
  const uint16_t routerPort = static_cast<uint16_t>(std::atoi(Value(reply, "DataRouterPort").c_str()));
  PacketHeader h;
  std::string payload;
  {
    RouterClient c(routerPort, 30000);
    if (!c.Exchange(LoginFor(jobId, sender, receiver, size, true), MakeBarePacket(-1, 0), h, payload) ||
        h.offset != 0) {
      return "resume question";
    }
    char chunk[kUploadChunkMax];
    for (size_t at = 0; at < size; at += kUploadChunkMax) {
      size_t n = std::min<size_t>(kUploadChunkMax, size - at);
      PackageBytes(seed, at, chunk, n);
      if (!c.Exchange("", MakePacket(static_cast<int32_t>(at), chunk, n), h, payload) ||
          h.offset != static_cast<int32_t>(at) || h.size != static_cast<int32_t>(n)) {
        return "upload at " + std::to_string(at);
      }
      moved += static_cast<int64_t>(n);
    }
    if (!c.Exchange("", MakeBarePacket(static_cast<int32_t>(size), 0), h, payload)) return "end of upload";
  }
  rc = Exchange(
      controlPort,
      "1.8 FileUploaded\n" + sender.Auth() + "JobId: " + jobId + "\nUserSubject: load\nUserMsg: m\n", reply);
  if (rc != 1000) return "FileUploaded " + std::to_string(rc);
  size_t got = 0;
  std::string expected;
  {
    RouterClient c(routerPort, 30000);
    std::string login = LoginFor(jobId, sender, receiver, size, false);
    for (;;) {
      if (!c.Exchange(login, MakeBarePacket(static_cast<int32_t>(got), 0), h, payload, true) ||
          h.offset != static_cast<int32_t>(got)) {
        return "download at " + std::to_string(got);
      }
      login.clear();
      if (h.size == 0) break;
      if (h.size % 16 != 0 && got + payload.size() != size) return "piece not a multiple of 16";
      expected.resize(payload.size());
      PackageBytes(seed, got, expected.data(), expected.size());
      if (payload != expected) return "package differs at " + std::to_string(got);
      got += payload.size();
      moved += h.size;
    }
  }
  if (got != size) return "package ends at " + std::to_string(got);
  rc = Exchange(controlPort, "1.8 FileReceived\n" + receiver.Auth() + "JobId: " + jobId + "\n", reply);
  if (rc != 1000) return "FileReceived " + std::to_string(rc);
  return "";
}

TEST(Load, KeepAlivesAndTransfersAtOnce) {
  const LoadShape shape = Shape();
  testing_support::Sandbox sandbox;
  // The server runs as its own process so that its peak memory is its own. scrypt's cost is
  // lowered: hundreds of sign-ups, and the stored-hash strength is not under test here.
  testing_support::ServerProcess server(std::string(CARGOLANE_BINARY_DIR) + "/server/cargolane-server",
                                        sandbox.path());
  ASSERT_TRUE(server.Start({"--quiet", "1", "--io-threads", "4", "--scrypt-n", "1024"})) << server.Output();
  gTrustAnchorFile = sandbox.Path("ca.pem");
  CtrlSSLResetForTest();
  ASSERT_EQ(InitCtrlSSL(), 0);
  const uint16_t port = server.Port("control");
  ASSERT_NE(port, 0);

  std::vector<Account> clients(shape.clients), senders(shape.transfers), receivers(shape.transfers);
  auto make = [](std::vector<Account>& v, const char* prefix) {
    for (size_t i = 0; i < v.size(); ++i) {
      v[i].email = std::string(prefix) + std::to_string(i) + "@load.example";
      v[i].password = "pw-" + v[i].email;
      v[i].machine = "{M-" + v[i].email + "}";
    }
  };
  make(clients, "client");
  make(senders, "sender");
  make(receivers, "receiver");
  {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (auto* group : {&clients, &senders, &receivers}) {
      for (auto& a : *group) {
        threads.emplace_back([&, p = &a] {
          if (!Register(port, *p)) ++failed;
        });
      }
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed.load(), 0);
  }

  std::atomic<int> exchanges{0};
  std::atomic<int> refusals{0};
  std::atomic<int64_t> moved{0};
  std::vector<std::string> outcomes(shape.transfers);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < shape.transfers; ++i) {
    threads.emplace_back([&, i] {
      outcomes[i] = Transfer(port, senders[i], receivers[i], i + 1, shape.transferBytes, moved);
    });
  }
  std::vector<std::thread> keepers;
  for (auto& a : clients) {
    keepers.emplace_back([&, p = &a] {
      std::string reply;
      for (int k = 0; k < shape.keepAlivesEach; ++k) {
        int rc = Exchange(port,
                          "1.8 KeepAlive\n" + p->Auth() + "Start: " + (k == 0 ? "1" : "0") +
                              "\nClientType: 1\nDiskSpace: 1000000\n",
                          reply);
        if (rc == 1000 && !Value(reply, "Quota").empty()) {
          ++exchanges;
        } else {
          ++refusals;
        }
      }
    });
  }
  for (auto& t : keepers) t.join();
  double kaSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (int i = 0; i < shape.transfers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i], "");
  }
  EXPECT_EQ(refusals.load(), 0);
  EXPECT_EQ(exchanges.load(), shape.clients * shape.keepAlivesEach);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  const long serverPeakKiB = server.PeakKiB();
  std::printf(
      "load: %d clients x %d keep-alives in %.2f s: %.1f exchanges/s; %d transfers of %zu MiB in %.2f s: "
      "%.1f MB/s (upload and download); peak memory: server %.1f MiB, clients %.1f MiB\n",
      shape.clients, shape.keepAlivesEach, kaSeconds, exchanges.load() / kaSeconds, shape.transfers,
      shape.transferBytes >> 20, seconds, static_cast<double>(moved.load()) / 1e6 / seconds,
      serverPeakKiB / 1024.0, ru.ru_maxrss / 1024.0);
  EXPECT_GT(serverPeakKiB, 0);
  EXPECT_EQ(server.Stop(), 0);  // a clean exit after the load
  CtrlSSLResetForTest();
}

}  // namespace
