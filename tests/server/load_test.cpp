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

#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "support/wire_client.h"

namespace {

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

using testing_support::WireAccount;
using Account = WireAccount;

int Exchange(uint16_t port, const std::string& text, std::string& reply) {
  return testing_support::WireExchange(port, text, reply);
}
std::string Value(const std::string& reply, const std::string& key) {
  return testing_support::WireValue(reply, key);
}
bool Register(uint16_t port, Account& a) {
  return testing_support::WireRegister(port, a);
}

// One whole transfer; returns an empty text on success, else what went wrong.
std::string Transfer(uint16_t controlPort, const Account& sender, const Account& receiver, uint64_t seed,
                     size_t size, std::atomic<int64_t>& moved) {
  std::string reply;
  int rc = Exchange(controlPort, testing_support::WireSendFile(sender, receiver, size), reply);
  if (rc != 1000) return "SendFile " + std::to_string(rc);
  const std::string jobId = Value(reply, "JobId");
  const uint16_t routerPort = static_cast<uint16_t>(std::atoi(Value(reply, "DataRouterPort").c_str()));
  std::string failed = testing_support::WireUpload(routerPort, jobId, sender, receiver, seed, size, 0, size, &moved);
  if (!failed.empty()) return failed;
  rc = Exchange(
      controlPort,
      "1.8 FileUploaded\n" + sender.Auth() + "JobId: " + jobId + "\nUserSubject: load\nUserMsg: m\n", reply);
  if (rc != 1000) return "FileUploaded " + std::to_string(rc);
  failed = testing_support::WireDownload(routerPort, jobId, sender, receiver, seed, size, &moved);
  if (!failed.empty()) return failed;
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
      static_cast<double>(serverPeakKiB) / 1024.0, static_cast<double>(ru.ru_maxrss) / 1024.0);
  EXPECT_GT(serverPeakKiB, 0);
  EXPECT_EQ(server.Stop(), 0);  // a clean exit after the load
  CtrlSSLResetForTest();
}

}  // namespace
