// The engine's wait thread against scripted TLS peers: an answer that is not a Wait answer, and a
// service that answers every Wait at once, are followed by back-offs that keep the requests few;
// a -1010 answer ends waiting; a woken account is marked for the engine thread.
#include "runner/arrival_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/frame.h"
#include "control/wait_exchange.h"
#include "engine/engine_ops.h"
#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "net/socket.h"
#include "support/logged_test.h"
#include "support/loopback_server.h"
#include "support/test_certs.h"

namespace {

TEST(WaitBackoff, GrowsToFiveMinutesWithAQuarterOfJitter) {
  struct Case {
    int failures;
    uint32_t jitter;
    int delay;
  };
  const Case cases[] = {{1, 0, 2},       {1, 12345, 2},   {2, 0, 3},     {2, 1, 4},     {3, 0, 6},
                        {3, 2, 8},       {5, 0, 24},      {8, 0, 192},   {9, 0, 225},   {9, 75, 300},
                        {40, 0, 225},    {40, 4000000000u, 225 + 4000000000u % 76}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + "/" + std::to_string(c.jitter));
    EXPECT_EQ(NextWaitBackoff(c.failures, c.jitter), c.delay);
  }
}

// A TLS control peer that counts the Wait requests it gets and answers each with reply.
class CountingPeer {
 public:
  explicit CountingPeer(std::string reply)
      : reply_(std::move(reply)),
        server_(
            [this](testing_support::PeerConn& c) {
              std::string head;
              if (!c.ReadExact(kFrameHeaderSize, head)) return;
              FrameHeader h;
              if (ParseFrameHeader(head.data(), h) != 0) return;
              std::string body, text;
              if (!c.ReadExact(h.zipLen, body) || DecodeFrameBody(h, body.data(), body.size(), text) != 0) return;
              {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(text);
              }
              std::string frame;
              EncodeFrame(reply_, frame);
              c.Write(frame);
            },
            &testing_support::GetTestCerts().good, 3000) {}
  int port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::string reply_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  testing_support::LoopbackServer server_;
};

// The wait thread is detached and lives as long as the process: each case runs the whole story
// in a test process of its own (ctest runs every test so), and ends it with gShutdown.
class WaitLoopTest : public testing_support::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    KTRootDir = sandbox_.Path("root");
    gCtrlHost = "127.0.0.1";
    gNeedTunneling = 0;
    gSocketTimeout = 3;
    testing_support::WriteFile(sandbox_.Path("anchor.pem"), testing_support::GetTestCerts().caPem);
    gTrustAnchorFile = sandbox_.Path("anchor.pem");
    CtrlSSLResetForTest();
    ASSERT_EQ(InitCtrlSSL(), 0);
    ASSERT_EQ(AddUser("bob@example.org", "bob@example.org/PC", "pw-bob", "7"), 0);
    gServiceWaitSeconds = 120;
  }
  void TearDown() override {
    gShutdown = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the thread sees it
    LoggedTest::TearDown();
  }
};

TEST_F(WaitLoopTest, GarbageIsFollowedByABackOffNotAFastPoll) {
  CountingPeer peer("1000\nthis is not: a wait answer\n");
  gCtrlPort = peer.port();
  ASSERT_EQ(StartArrivalWaitThread(), 0);
  std::this_thread::sleep_for(std::chrono::seconds(7));
  // At 0 s, after 2 s, after 3 or 4 more: three requests, four at the very most.
  const size_t n = peer.requests().size();
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 4u);
  EXPECT_TRUE(Logged("wait: the service's answer is not a wait answer; waiting again in 2 seconds")) << LogText();
  EXPECT_FALSE(TakeArrivalWake(0));
  ASSERT_FALSE(peer.requests().empty());
  EXPECT_EQ(peer.requests()[0], "1.8 Wait\nUID: 7\nPassword: pw-bob\nSince: 0\n");
}

TEST_F(WaitLoopTest, AServiceThatAnswersEveryWaitAtOnceIsAskedAFewTimesAMinute) {
  CountingPeer peer("1000\nNow: 1800000000\nMark: n.1\nWake: 7\n");
  gCtrlPort = peer.port();
  ASSERT_EQ(StartArrivalWaitThread(), 0);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(peer.requests().size(), 4u);  // three answers at once allowed, the fourth one waits
  EXPECT_TRUE(TakeArrivalWake(0));
  EXPECT_FALSE(TakeArrivalWake(0));  // taken once
  EXPECT_TRUE(Logged("wait: the service answers every wait at once; waiting again in")) << LogText();
  ASSERT_GE(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[1], "1.8 Wait\nUID: 7\nPassword: pw-bob\nSince: 1800000000\nMark: n.1\n");
}

TEST_F(WaitLoopTest, AServiceWithoutWaitingIsAskedOnce) {
  CountingPeer peer("-1010\n");
  gCtrlPort = peer.port();
  ASSERT_EQ(StartArrivalWaitThread(), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(gServiceWaitSeconds.load(), 0);
  EXPECT_TRUE(Logged("wait: the service does not serve waiting")) << LogText();
}

}  // namespace
