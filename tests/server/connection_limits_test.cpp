// Fair connection limits: the admission rules as a table, then the real control server on
// loopback, where one peer (127.0.0.2) with more idle connections than its share, and a crowd of
// peers that never finish a handshake, cannot keep a good client from registering.
#include "server/base/connection_limits.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control_peer.h"
#include "loopback_config.h"
#include "model/codes.h"
#include "server/process/server.h"
#include "support/sandbox.h"
#include "support/slow_crowd.h"

namespace {

using control_peer::Exchange;
using control_peer::Reply;

asio::ip::address Addr(const char* text) {
  return asio::ip::make_address(text);
}

TEST(ConnectionLimitsTest, AdmissionRules) {
  // Ceiling 8: a share of 2 per peer, 2 slots kept for proven peers.
  auto limits = ConnectionLimits::Make(8, true);
  EXPECT_EQ(limits->MaxPerPeer(), 2);
  EXPECT_EQ(limits->Reserved(), 2);
  std::vector<AdmissionTicket> held;
  struct Step {
    const char* name;
    const char* peer;
    bool admitted;
    const char* why;
  };
  const Step steps[] = {
      {"first of a peer", "10.0.0.1", true, ""},
      {"second of a peer", "10.0.0.1", true, ""},
      {"third of a peer: over its share", "10.0.0.1", false, "too many connections from [10.0.0.1]"},
      {"mapped address counts as the same peer", "::ffff:10.0.0.1", false, "too many connections from [10.0.0.1]"},
      {"other peers", "10.0.0.2", true, ""},
      {"other peers", "10.0.0.2", true, ""},
      {"other peers", "10.0.0.3", true, ""},
      {"up to the reserve", "10.0.0.3", true, ""},
      {"the reserve is kept", "10.0.0.4", false, "the slots left are kept for known peers"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::string why;
    AdmissionTicket t = limits->Admit(Addr(s.peer), &why);
    EXPECT_EQ(t.Valid(), s.admitted);
    if (s.admitted) {
      held.push_back(std::move(t));
    } else {
      EXPECT_EQ(why, s.why);
    }
  }
  EXPECT_EQ(limits->Active(), 6);
  // A peer that completed a handshake may use the reserve, up to the ceiling.
  held[4].MarkProven();  // 10.0.0.3
  held.pop_back();       // one of 10.0.0.3's connections ends
  std::string why;
  AdmissionTicket proven = limits->Admit(Addr("10.0.0.3"), &why);
  ASSERT_TRUE(proven.Valid());
  AdmissionTicket stranger = limits->Admit(Addr("10.0.0.4"), &why);
  EXPECT_FALSE(stranger.Valid());
  held.push_back(std::move(proven));
  held[4] = AdmissionTicket();  // 10.0.0.3 again below its share
  AdmissionTicket reserve = limits->Admit(Addr("10.0.0.3"), &why);
  EXPECT_TRUE(reserve.Valid());
  // Released tickets give their slots back.
  held.clear();
  reserve = AdmissionTicket();
  EXPECT_EQ(limits->Active(), 0);
  EXPECT_TRUE(limits->Admit(Addr("10.0.0.4"), &why).Valid());
}

using testing_support::ClosedWithin;
using testing_support::ConnectFrom;

class ControlLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig cfg = LoopbackConfig(box_.Path("data"));
    cfg.maxConnections = 40;  // a share of 10 per peer, 10 slots kept for proven peers
    cfg.exchangeTimeoutSeconds = 30;
    server_ = std::make_unique<Server>(cfg);
    std::string err;
    ASSERT_EQ(0, server_->Start(err)) << err;
    port_ = server_->ControlPort();
    anchor_ = server_->TrustAnchorPath();
  }
  void TearDown() override {
    for (int fd : idle_) close(fd);
  }

  // Opens n idle connections from the address from; returns how many the server kept open.
  int OpenIdle(const char* from, int n) {
    std::vector<int> opened;
    for (int i = 0; i < n; ++i) {
      int fd = ConnectFrom(from, port_);
      if (fd >= 0) opened.push_back(fd);
    }
    // The server closes a refused connection at once; one it keeps waits for its handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int kept = 0;
    for (int fd : opened) {
      if (ClosedWithin(fd, 0)) {
        close(fd);
      } else {
        idle_.push_back(fd);
        ++kept;
      }
    }
    return kept;
  }

  Reply Register(const std::string& email) {
    return Exchange(port_, anchor_, "Register",
                    {{"Password", "secret"}, {"EMAIL", email}, {"Account", email + "/PC"}});
  }

  testing_support::Sandbox box_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::string anchor_;
  std::vector<int> idle_;
};

TEST_F(ControlLimitsTest, OnePeerOverItsShareCannotLockAGoodClientOut) {
  EXPECT_EQ(OpenIdle("127.0.0.2", 50), 10) << "one peer holds its share, no more";
  EXPECT_EQ(Register("first@example.test").code, KT_SVR_RET_OK);
}

TEST_F(ControlLimitsTest, IdleCrowdCannotTakeTheSlotsKeptForKnownPeers) {
  // The good client has completed handshakes before: it is a known peer.
  ASSERT_EQ(Register("known@example.test").code, KT_SVR_RET_OK);
  int kept = 0;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) kept += OpenIdle(from, 10);
  EXPECT_EQ(kept, 30) << "strangers fill the slots up to the reserve";
  EXPECT_EQ(OpenIdle("127.0.0.6", 1), 0) << "a stranger gets no reserved slot";
  EXPECT_EQ(Register("again@example.test").code, KT_SVR_RET_OK) << "the known peer does";

  // Connections that never begin their handshake are dropped within a few seconds.
  const auto start = std::chrono::steady_clock::now();
  int dropped = 0;
  for (int fd : idle_) dropped += ClosedWithin(fd, (kHandshakeSeconds + 3) * 1000) ? 1 : 0;
  EXPECT_EQ(dropped, 30);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kHandshakeSeconds + 3));
  EXPECT_EQ(OpenIdle("127.0.0.6", 1), 1) << "their slots are free again";
}

}  // namespace
