#include "control/wait_exchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/keep_alive.h"
#include "ctrl_test_env.h"
#include "model/codes.h"
#include "model/globals.h"
#include "store/mail_store.h"

namespace {

using ctrl_test::CtrlTest;
using ctrl_test::ReplyFrame;
using ctrl_test::ScriptedPeer;

TEST(WaitOfferLine, ReadsTheHoldTime) {
  struct Case {
    const char* name;
    const char* line;
    bool matches;
    int32_t hold;
  };
  const Case cases[] = {
      {"plain", "Wait: 120\n", true, 120},
      {"without line feed", "Wait: 60", true, 60},
      {"other case", "wAIT: 90\n", true, 90},
      {"too long a hold", "Wait: 100000\n", true, kWaitHoldMax},
      {"not a number", "Wait: soon\n", true, 0},
      {"negative", "Wait: -5\n", true, 0},
      {"another key", "Waiting: 5\n", false, 7},
      {"no blank", "Wait:5\n", false, 7},
      {"router window", "RouterWindow: 256\n", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t hold = 7;
    EXPECT_EQ(ReadWaitOfferLine(c.line, hold), c.matches);
    EXPECT_EQ(hold, c.hold);
  }
}

TEST(WaitRequest, NamesEveryAccountWithItsSinceAndMarks) {
  std::vector<WaitCredential> accounts(2);
  accounts[0] = {"5", "pw\nUID: 9", 0, ""};  // a value never adds a line of its own
  accounts[1] = {"7", "secret", 1800000000, "ab12.4 cd34.9"};
  EXPECT_EQ(MakeWaitRequest(accounts).text(),
            "1.8 Wait\nUID: 5\nPassword: pw\nSince: 0\nUID: 7\nPassword: secret\nSince: 1800000000\n"
            "Mark: ab12.4 cd34.9\n");
  EXPECT_EQ(MakeWaitRequest(accounts).ForLog().find("secret"), std::string::npos);
}

TEST(WaitReply, ReadsTheAnswerAndRefusesGarbage) {
  struct Case {
    const char* name;
    const char* text;  // after the code line
    int rc;
    int64_t now;
    std::vector<std::string> woken, refused;
  };
  const Case cases[] = {
      {"nothing came", "Now: 1800000000\nMark: ab.3\n", 0, 1800000000, {}, {}},
      {"news", "Now: 1800000001\nWake: 5\nWake: 7\nSomething: else\n", 0, 1800000001, {"5", "7"}, {}},
      {"refused", "Now: 1800000002\nRefused: 7\n", 0, 1800000002, {}, {"7"}},
      {"no time", "Wake: 5\n", KT_ERROR_UNKNOWN_ERROR, 0, {"5"}, {}},
      {"time not a number", "Now: later\nWake: 5\n", KT_ERROR_UNKNOWN_ERROR, 0, {"5"}, {}},
      {"binary garbage", "\x01\x02\xff\xfe\n\n:::\n", KT_ERROR_UNKNOWN_ERROR, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HQReply reply;
    reply.text = std::string("1000\n") + c.text;
    ASSERT_EQ(HQTakeRetCode(reply), 0);
    WaitAnswer a;
    EXPECT_EQ(ReadWaitReply(reply, a), c.rc);
    EXPECT_EQ(a.now, c.now);
    EXPECT_EQ(a.woken, c.woken);
    EXPECT_EQ(a.refused, c.refused);
  }
}

TEST(WaitMarks, KeepTheNewestMarkOfEachNodeAndAtMostFour) {
  struct Case {
    const char* name;
    const char* marks;
    const char* mark;
    const char* merged;
  };
  const Case cases[] = {
      {"first", "", "aa.1", "aa.1"},
      {"same node newer", "aa.1", "aa.5", "aa.5"},
      {"another node in front", "aa.5", "bb.2", "bb.2 aa.5"},
      {"a node whose name starts like another", "aab.3 aa.5", "aa.6", "aa.6 aab.3"},
      {"at most four", "bb.1 cc.1 dd.1 ee.1", "aa.1", "aa.1 bb.1 cc.1 dd.1"},
      {"an empty mark changes nothing", "aa.1 bb.2", "", "aa.1 bb.2"},
      {"a mark with a blank is refused", "aa.1", "x.1 y.2", "aa.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeWaitMark(c.marks, c.mark), c.merged);
  }
}

// The keep-alive reply's offer, as a real exchange with a scripted peer.
class WaitOfferTest : public CtrlTest {
 protected:
  void SetUp() override {
    CtrlTest::SetUp();
    KTRootDir = sandbox_.Path("root");
    user_ = std::make_unique<User>();
    user_->userAcct = "reader@example.test/PC";
    user_->email = "reader@example.test";
    ASSERT_EQ(MakeAccountStore(KTRootDir, user_->email), 0);
  }
  void TearDown() override {
    KTRootDir.clear();
    gServiceWaitSeconds = -1;
    CtrlTest::TearDown();
  }
  std::unique_ptr<User> user_;
};

TEST_F(WaitOfferTest, TheLineAfterTheJobBlocksIsTheOfferAndItsAbsenceEndsIt) {
  const std::string block =
      "SenderAcct: s@example.test/PC\nDataRouterIP: 127.0.0.1\nDataRouterPort: 8081\nChecksum: 1\nFileSize: 10\n"
      "BeginTime: 18-12-2026 10:00:00\nExpireTime: 25-12-2099 10:00:00\nEncryptAlg: 1\n"
      "EncryptKey: QUJDREVGR0hJSktMTU5PUA==\nJobId: 12345678901234567890\n";
  ScriptedPeer peer({ReplyFrame("1000\nQuota: 100\nnMail: 1\n" + block + "Wait: 150\n"),
                     ReplyFrame("1000\nQuota: 100\nnMail: 0\n")});
  gCtrlPort = peer.port();
  gServiceWaitSeconds = -1;
  ASSERT_EQ(KeepAlive(user_.get(), "5", "pw"), KT_SVR_RET_OK);
  EXPECT_EQ(gServiceWaitSeconds.load(), 150);
  // The job before the line was stored as always.
  EXPECT_TRUE(testing_support::Exists(KTRootDir + "/reader@example.test/Incoming/12345678901234567890/info"));
  ASSERT_EQ(KeepAlive(user_.get(), "5", "pw"), KT_SVR_RET_OK);
  EXPECT_EQ(gServiceWaitSeconds.load(), 0);
}

TEST_F(WaitOfferTest, AWaitIsHeldUntilThePeerAnswersAndEndsWhenAsked) {
  // A peer that answers after a second; the exchange waits for it beyond the socket time-out's
  // reach of a single read (3 s here) only as long as it is told.
  testing_support::LoopbackServer slow(
      [](testing_support::PeerConn& c) {
        ctrl_test::ReadRequest(c);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        c.Write(ReplyFrame("1000\nNow: 1800000000\nWake: 5\n"));
      },
      &testing_support::GetTestCerts().good, 10000);
  gCtrlPort = slow.port();
  HQReply reply;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(WaitExchange(MakeWaitRequest({{"5", "pw", 0, ""}}), 20, nullptr, reply), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(reply.retCode, 1000);
  WaitAnswer a;
  ASSERT_EQ(ReadWaitReply(reply, a), 0);
  EXPECT_EQ(a.woken, std::vector<std::string>{"5"});
  // Asked to stop, it gives up within a fraction of a second; with no answer in time it fails.
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
  });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitExchange(MakeWaitRequest({{"5", "pw", 0, ""}}), 20, [&] { return stop.load(); }, reply), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  stopper.join();
  testing_support::LoopbackServer silent(testing_support::LoopbackServer::Silent(), &testing_support::GetTestCerts().good,
                                         10000);
  gCtrlPort = silent.port();
  EXPECT_EQ(WaitExchange(MakeWaitRequest({{"5", "pw", 0, ""}}), 1, nullptr, reply), KT_ERROR_UNKNOWN_ERROR);
  EXPECT_NE(LogText().find("wait: no answer within 1 seconds"), std::string::npos);
}

}  // namespace
