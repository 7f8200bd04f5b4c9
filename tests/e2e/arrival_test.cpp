// Waiting for news against the real service: a held Wait is answered by the upload of a job for
// its account (and by a cancel), not twice for one upload, refused for a wrong password; a service
// with waiting off answers like one without it; a restarted node and a restarted database wake
// their waiting clients; on PostgreSQL an upload through one control node wakes a client waiting
// on the other; an idle `cargolane-cli run` has each new message in its Inbox within seconds and
// against a service without waiting keeps its described checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/wait_exchange.h"
#include "e2e/e2e_fixture.h"
#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "net/socket.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"
#include "server/control_peer.h"
#include "support/wire_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::WaitFor;
using testing_support::ServerProcess;
using testing_support::WireAccount;
using testing_support::WireExchange;
using testing_support::WireValue;

WireAccount Person(const std::string& name) {
  WireAccount a;
  a.email = name + "@wait.example";
  a.password = "pw-" + name;
  a.machine = "{M-" + name + "}";
  return a;
}

// One Wait exchange on a thread of its own, against 127.0.0.1:port.
class HeldWait {
 public:
  HeldWait(uint16_t port, std::vector<WaitCredential> accounts) {
    gCtrlHost = "127.0.0.1";
    gCtrlPort = port;
    thread_ = std::thread([this, accounts = std::move(accounts)] {
      HQReply reply;
      rc_ = WaitExchange(MakeWaitRequest(accounts), kWaitHoldMax + kWaitReplyMargin, [this] { return stop_.load(); },
                         reply);
      if (rc_ == 0 && reply.retCode == 1000) ReadWaitReply(reply, answer_);
      code_ = rc_ == 0 ? reply.retCode : rc_;
      text_ = reply.text;
      at_ = Clock::now();
      done_ = true;
    });
  }
  ~HeldWait() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Done(int seconds) {
    return WaitFor([&] { return done_.load(); }, seconds);
  }
  bool done() const { return done_.load(); }
  int code() const { return code_; }
  const WaitAnswer& answer() const { return answer_; }
  const std::string& text() const { return text_; }
  Clock::time_point at() const { return at_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  int rc_ = 0;
  int code_ = 0;
  WaitAnswer answer_;
  std::string text_;
  Clock::time_point at_;
  std::thread thread_;
};

WaitCredential Cred(const WireAccount& a, const WaitAnswer* last = nullptr) {
  WaitCredential c;
  c.uid = a.uid;
  c.password = a.password;
  if (last) {
    c.since = last->now;
    c.mark = last->mark;
  }
  return c;
}

// ann sends a job of size bytes to bob through control port sendPort, uploads it and reports it
// uploaded through uploadPort. Returns the job id ("" on failure).
std::string Deliver(uint16_t sendPort, uint16_t uploadPort, const WireAccount& ann, const WireAccount& bob,
                    size_t size, uint64_t seed) {
  std::string reply;
  if (WireExchange(sendPort, testing_support::WireSendFile(ann, bob, size), reply) != 1000) return "";
  const std::string job = WireValue(reply, "JobId");
  const auto port = static_cast<uint16_t>(std::stoi(WireValue(reply, "DataRouterPort")));
  if (!testing_support::WireUpload(port, job, ann, bob, seed, size, 0, size).empty()) return "";
  if (WireExchange(uploadPort, "1.8 FileUploaded\n" + ann.Auth() + "JobId: " + job + "\n", reply) != 1000) return "";
  return job;
}

class WaitTest : public ::testing::Test {
 protected:
  void TearDown() override { CtrlSSLResetForTest(); }
  void StartServer(const std::vector<std::string>& extra = {}) {
    fs::create_directories(box_.Path("server"));
    server_ = std::make_unique<ServerProcess>(e2e::ServerBinary(), box_.Path("server"));
    std::vector<std::string> args = {"--scrypt-n", "16"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_->Start(args)) << server_->Output();
    gTrustAnchorFile = box_.Path("server/ca.pem");
    // As the programs do: a write to a connection the service has closed raises no SIGPIPE.
    SockStartup();
    CtrlSSLResetForTest();
    ASSERT_EQ(InitCtrlSSL(), 0);
    ann_ = Person("ann");
    bob_ = Person("bob");
    ASSERT_TRUE(testing_support::WireRegister(port(), ann_));
    ASSERT_TRUE(testing_support::WireRegister(port(), bob_));
  }
  uint16_t port() const { return server_->Port("control"); }
  // A first Wait of bob: answered at once (a client that knows nothing yet is told to check).
  WaitAnswer FirstWait() {
    HeldWait first(port(), {Cred(bob_)});
    EXPECT_TRUE(first.Done(5)) << "a first wait must be answered at once";
    EXPECT_EQ(first.code(), 1000) << first.text();
    EXPECT_EQ(first.answer().woken, std::vector<std::string>{bob_.uid}) << first.text();
    return first.answer();
  }

  testing_support::Sandbox box_;
  std::unique_ptr<ServerProcess> server_;
  WireAccount ann_, bob_;
};

TEST_F(WaitTest, AnUploadAnswersTheWaitOnceAndACancelToo) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string reply;
  ASSERT_EQ(1000, WireExchange(port(), "1.8 KeepAlive\n" + bob_.Auth(), reply));
  EXPECT_EQ(WireValue(reply, "Wait"), "120") << reply;  // the offer, after the described lines
  EXPECT_GT(reply.find("\nWait: "), reply.find("\nnMail: ")) << reply;

  WaitAnswer last = FirstWait();
  ASSERT_FALSE(last.mark.empty());
  // Held while nothing comes; ann's upload answers it at once.
  auto held = std::make_unique<HeldWait>(port(), std::vector<WaitCredential>{Cred(bob_, &last)});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(held->done()) << held->text();
  const std::string job = Deliver(port(), port(), ann_, bob_, 50000, 1);
  ASSERT_FALSE(job.empty());
  const auto uploaded = Clock::now();
  ASSERT_TRUE(held->Done(5));
  EXPECT_LT(held->at() - uploaded, std::chrono::seconds(1));
  EXPECT_EQ(held->code(), 1000);
  EXPECT_EQ(held->answer().woken, std::vector<std::string>{bob_.uid}) << held->text();
  last = held->answer();

  // The next Wait with that answer's mark is held again: one upload wakes once.
  held = std::make_unique<HeldWait>(port(), std::vector<WaitCredential>{Cred(bob_, &last)});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(held->done()) << held->text();
  // The sender cancels the job: the receiver is told.
  ASSERT_EQ(1000, WireExchange(port(), "1.8 CancelJob\n" + ann_.Auth() + "JobId: " + job + "\nUpload: 1\n", reply));
  ASSERT_TRUE(held->Done(5));
  EXPECT_EQ(held->answer().woken, std::vector<std::string>{bob_.uid}) << held->text();

  // Ann's waits are not woken by jobs for bob; a wrong password is refused at once, the other
  // accounts of that Wait not held.
  WireAccount wrong = ann_;
  wrong.password = "not-hers";
  HeldWait refused(port(), {Cred(bob_, &last), Cred(wrong)});
  ASSERT_TRUE(refused.Done(5));
  EXPECT_EQ(refused.code(), 1000);
  EXPECT_EQ(refused.answer().refused, std::vector<std::string>{ann_.uid}) << refused.text();
  EXPECT_TRUE(refused.answer().woken.empty());

  // Malformed Waits: no account, more than ten accounts.
  EXPECT_EQ(-1030, WireExchange(port(), "1.8 Wait\nSince: 5\n", reply)) << reply;
  std::string many = "1.8 Wait\n";
  for (int i = 0; i < 11; ++i) many += "UID: " + bob_.uid + "\nPassword: " + bob_.password + "\n";
  EXPECT_EQ(-1030, WireExchange(port(), many, reply)) << reply << server_->Output();
}

TEST_F(WaitTest, WaitingOffAnswersAsAServiceWithoutIt) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--wait-seconds", "0"}));
  std::string reply;
  ASSERT_EQ(1000, WireExchange(port(), "1.8 KeepAlive\n" + bob_.Auth(), reply));
  EXPECT_EQ(reply.find("Wait"), std::string::npos) << reply;
  HeldWait w(port(), {Cred(bob_)});
  ASSERT_TRUE(w.Done(5));
  EXPECT_EQ(w.code(), -1010);
}

TEST_F(WaitTest, ARestartedNodeTellsItsReturningWaitersToCheck) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  WaitAnswer last = FirstWait();
  auto held = std::make_unique<HeldWait>(port(), std::vector<WaitCredential>{Cred(bob_, &last)});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server_->Kill();
  ASSERT_TRUE(held->Done(5));
  EXPECT_LT(held->code(), 0);  // the connection ended without an answer
  // A job uploaded while the node is down cannot have woken anyone: the node, started again,
  // tells a client that comes back with its old Since and mark to check at once.
  std::vector<std::string> args = {"--scrypt-n", "16", "--control", "127.0.0.1:" + std::to_string(port())};
  ASSERT_TRUE(server_->Start(args)) << server_->Output();
  held = std::make_unique<HeldWait>(port(), std::vector<WaitCredential>{Cred(bob_, &last)});
  ASSERT_TRUE(held->Done(5));
  EXPECT_EQ(held->code(), 1000) << held->text();
  EXPECT_EQ(held->answer().woken, std::vector<std::string>{bob_.uid}) << held->text();
}

TEST_F(WaitTest, WaitsFromOneAddressKeepToItsShareAndWaitersThatNeverReadCostNothingLater) {
  // 40 connections: one address holds at most 10 of them.
  ASSERT_NO_FATAL_FAILURE(StartServer({"--max-connections", "40"}));
  WaitAnswer last = FirstWait();
  std::vector<std::unique_ptr<HeldWait>> waits;
  for (int i = 0; i < 15; ++i) {
    waits.push_back(std::make_unique<HeldWait>(port(), std::vector<WaitCredential>{Cred(bob_, &last)}));
  }
  // The ones over the share are closed at once, the others held.
  ASSERT_TRUE(WaitFor(
      [&] {
        int ended = 0;
        for (auto& w : waits) ended += w->done() ? 1 : 0;
        return ended >= 5;
      },
      20));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int held = 0, refused = 0;
  for (auto& w : waits) {
    if (!w->done()) {
      ++held;
    } else {
      EXPECT_LT(w->code(), 0) << w->text();
      ++refused;
    }
  }
  EXPECT_EQ(held, 10);
  EXPECT_EQ(refused, 5);

  // Five raw clients send a Wait and never read; the upload answers them all with the held
  // ones, and the node goes on answering at once.
  waits.clear();  // the held ones close: the share is free again
  std::string frame;
  const std::string text = "1.8 Wait\nUID: " + bob_.uid + "\nPassword: " + bob_.password +
                           "\nSince: " + std::to_string(last.now) + "\nMark: " + last.mark + "\n";
  ASSERT_EQ(EncodeFrame(text, frame), 0);
  std::vector<std::unique_ptr<control_peer::TlsConn>> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<control_peer::TlsConn>(port(), box_.Path("server/ca.pem")));
    ASSERT_TRUE(silent.back()->ok());
    ASSERT_TRUE(silent.back()->Write(frame));
  }
  const std::string job = Deliver(port(), port(), ann_, bob_, 1000, 3);
  EXPECT_FALSE(job.empty());
  std::string reply;
  EXPECT_EQ(1000, WireExchange(port(), "1.8 KeepAlive\n" + bob_.Auth(), reply));
  EXPECT_EQ(WireValue(reply, "JobId"), job);
  // Answered, the silent ones were closed: 9 new waits fit the share beside them (5 would not).
  HeldWait woken(port(), {Cred(bob_, &last)});
  ASSERT_TRUE(woken.Done(5));
  last = woken.answer();
  for (int i = 0; i < 9; ++i) {
    waits.push_back(std::make_unique<HeldWait>(port(), std::vector<WaitCredential>{Cred(bob_, &last)}));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  held = 0;
  for (auto& w : waits) held += w->done() ? 0 : 1;
  EXPECT_EQ(held, 9);
}

}  // namespace

namespace {

class IdleRunTest : public e2e::E2eTest {
 protected:
  // bob's `cargolane-cli run` with extra arguments, once it serves its wake socket.
  void StartReceiver(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), extra.begin(), extra.end());
    run_ = std::make_unique<e2e::Child>();
    ASSERT_TRUE(run_->Start(receiver_->Args(args), {}, sandbox_.Path("bob-run.out")));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(receiver_->MailRoot() + "/engine.sock"); }, 20)) << run_->Err();
  }
  // ann sends one message to bob and her engine delivers it to the service (uploaded and
  // reported) before it ends.
  void SendOne(int i) {
    const std::string src = sandbox_.Path("arrival" + std::to_string(i) + ".bin");
    e2e::WriteNoise(src, 200000, 40 + i);
    ASSERT_FALSE(Send({src}, "Arrival " + std::to_string(i)).empty());
    std::string out, err;
    ASSERT_EQ(sender_->Run({"run", "--until-idle"}, &out, &err), 0) << out << err;
  }
  size_t InboxWithFiles() const {
    size_t n = 0;
    for (const std::string& job : receiver_->Jobs("Inbox")) {
      if (fs::exists(receiver_->Folder("Inbox") + "/" + job + "/files")) ++n;
    }
    return n;
  }

  std::unique_ptr<e2e::Child> run_;
};

TEST_F(IdleRunTest, AnIdleRunHasEachNewMessageInItsInboxWithinFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(StartAll(false));
  // Started as the README says: no --launch, no --check-every.
  ASSERT_NO_FATAL_FAILURE(StartReceiver({}));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // idle: its first check is over
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(SendOne(i));
    const auto uploaded = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return InboxWithFiles() == static_cast<size_t>(i + 1); }, 20))
        << run_->Out() << run_->Err() << Engines();
    EXPECT_LT(Clock::now() - uploaded, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // idle again between the two
  }
  const std::string out = run_->Out();
  EXPECT_NE(out.find("\"Arrival 0\" received into"), std::string::npos) << out;
  EXPECT_NE(out.find("\"Arrival 1\" received into"), std::string::npos) << out;
  run_->Signal(SIGTERM);
  EXPECT_EQ(run_->Wait(20), 0);
}

TEST_F(IdleRunTest, AKilledServiceLosesNoArrivalOnceItIsBack) {
  ASSERT_NO_FATAL_FAILURE(StartAll(false));
  ASSERT_NO_FATAL_FAILURE(StartReceiver({}));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The service dies under bob's held wait and comes back on the same ports; ann's message is
  // uploaded before bob's engine is back at its wait (its first retry is two seconds away).
  server_->Kill();
  ASSERT_TRUE(server_->Start()) << server_->Output();
  ASSERT_NO_FATAL_FAILURE(SendOne(0));
  ASSERT_TRUE(WaitFor([&] { return InboxWithFiles() == 1u; }, 20)) << run_->Out() << run_->Err() << Engines();
  std::string log;
  for (const auto& e : fs::directory_iterator(receiver_->MailRoot())) {
    if (e.path().filename().string().rfind("log", 0) == 0) log += e2e::Slurp(e.path().string());
  }
  EXPECT_NE(log.find("wait: the connection ended without a whole answer; waiting again in 2 seconds"), std::string::npos)
      << log;
  // And it waits again: the next message comes at once.
  ASSERT_NO_FATAL_FAILURE(SendOne(1));
  const auto uploaded = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return InboxWithFiles() == 2u; }, 20)) << run_->Out() << Engines();
  EXPECT_LT(Clock::now() - uploaded, std::chrono::seconds(5));
  run_->Signal(SIGTERM);
  EXPECT_EQ(run_->Wait(20), 0);
}

TEST_F(IdleRunTest, AgainstAServiceWithoutWaitingTheChecksStayAsDescribed) {
  serverArgs_ = {"--wait-seconds", "0"};
  ASSERT_NO_FATAL_FAILURE(StartAll(false));
  // --launch: the first check at once, the next one 1800 seconds later.
  ASSERT_NO_FATAL_FAILURE(StartReceiver({"--launch"}));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_NO_FATAL_FAILURE(SendOne(0));
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(receiver_->Jobs("Inbox").size(), 0u);
  EXPECT_EQ(receiver_->Jobs("Incoming").size(), 0u);
  // bob's engine asked once whether it may wait and took the answer.
  std::string log;
  for (const auto& e : fs::directory_iterator(receiver_->MailRoot())) {
    if (e.path().filename().string().rfind("log", 0) == 0) log += e2e::Slurp(e.path().string());
  }
  size_t asked = 0;
  const std::string line = "wait: the service does not serve waiting";
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++asked;
  EXPECT_EQ(asked, 1u) << log;
  run_->Signal(SIGTERM);
  EXPECT_EQ(run_->Wait(20), 0);
}

}  // namespace

namespace {

// Two control nodes and one router on one PostgreSQL database.
class WaitClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::PostgresOptedOut()) GTEST_SKIP() << "CARGOLANE_SKIP_POSTGRES=1";
    std::string why;
    pg_ = testing_support::PgCluster::Shared(why);
    ASSERT_NE(pg_, nullptr) << why;
    url_ = pg_->NewDatabase();
    fs::create_directories(box_.Path("r"));
    router_ = std::make_unique<ServerProcess>(e2e::ServerBinary(), box_.Path("r"));
    ASSERT_TRUE(router_->StartWith({"--role", "router", "--database", url_, "--router", "r@127.0.0.1:0",
                                    "--router-heartbeat-seconds", "1", "--quiet", "1"}))
        << router_->Output();
    for (int i = 0; i < 2; ++i) {
      const std::string dir = box_.Path(i == 0 ? "A" : "B");
      fs::create_directories(dir);
      nodes_[i] = std::make_unique<ServerProcess>(e2e::ServerBinary(), dir);
      std::vector<std::string> args = {"--role", "control", "--database", url_, "--control", "127.0.0.1:0",
                                       "--scrypt-n", "1024", "--quiet", "1"};
      if (i == 1) args.insert(args.end(), {"--cert", box_.Path("A/server.pem"), "--key", box_.Path("A/server.key")});
      ASSERT_TRUE(nodes_[i]->StartWith(args)) << nodes_[i]->Output();
    }
    gTrustAnchorFile = box_.Path("A/ca.pem");
    // As the programs do: a write to a connection the service has closed raises no SIGPIPE.
    SockStartup();
    CtrlSSLResetForTest();
    ASSERT_EQ(InitCtrlSSL(), 0);
    ann_ = Person("ann");
    bob_ = Person("bob");
    ASSERT_TRUE(testing_support::WireRegister(Control(0), ann_));
    ASSERT_TRUE(testing_support::WireRegister(Control(0), bob_));
  }
  void TearDown() override { CtrlSSLResetForTest(); }
  uint16_t Control(int i) const { return nodes_[i]->Port("control"); }
  // bob's Wait on node i that is answered at once (nothing known yet), then one that is held.
  WaitAnswer Known(int i) {
    HeldWait first(Control(i), {Cred(bob_)});
    EXPECT_TRUE(first.Done(10)) << first.text();
    return first.answer();
  }

  testing_support::PgCluster* pg_ = nullptr;
  testing_support::Sandbox box_;
  std::string url_;
  std::unique_ptr<ServerProcess> router_;
  std::unique_ptr<ServerProcess> nodes_[2];
  WireAccount ann_, bob_;
};

TEST_F(WaitClusterTest, AnUploadThroughOneNodeWakesTheWaitOnTheOther) {
  WaitAnswer last = Known(0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto held = std::make_unique<HeldWait>(Control(0), std::vector<WaitCredential>{Cred(bob_, &last)});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_FALSE(held->done()) << held->text();
    const std::string job = Deliver(Control(1), Control(1), ann_, bob_, 20000, 10 + round);
    ASSERT_FALSE(job.empty());
    const auto uploaded = Clock::now();
    ASSERT_TRUE(held->Done(5)) << nodes_[0]->Output();
    EXPECT_LT(held->at() - uploaded, std::chrono::seconds(1));
    EXPECT_EQ(held->answer().woken, std::vector<std::string>{bob_.uid}) << held->text();
    last = held->answer();
  }
  // A client answered by A that comes to B: B cannot tell from A's clock alone whether the last
  // upload is news to it and tells it to check once; with both nodes' marks it is held on either.
  HeldWait atB(Control(1), {Cred(bob_, &last)});
  ASSERT_TRUE(atB.Done(5));
  EXPECT_EQ(atB.answer().woken, std::vector<std::string>{bob_.uid}) << atB.text();
  WaitAnswer both = atB.answer();
  both.mark = MergeWaitMark(last.mark, atB.answer().mark);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    HeldWait again(Control(i), {Cred(bob_, &both)});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(again.done()) << again.text();
  }
}

TEST_F(WaitClusterTest, ARestartedDatabaseTellsEveryWaiterToCheckAndWakesAgainAfterwards) {
  WaitAnswer last = Known(0);
  auto held = std::make_unique<HeldWait>(Control(0), std::vector<WaitCredential>{Cred(bob_, &last)});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_FALSE(held->done());
  // Notifications sent while the listening connection is down are lost: when it listens again,
  // the node tells its waiters to check.
  ASSERT_TRUE(pg_->Restart());
  ASSERT_TRUE(held->Done(40)) << nodes_[0]->Output();
  EXPECT_EQ(held->code(), 1000) << held->text();
  EXPECT_EQ(held->answer().woken, std::vector<std::string>{bob_.uid});
  EXPECT_NE(nodes_[0]->Output().find("arrival listener"), std::string::npos) << nodes_[0]->Output();
  last = held->answer();
  // Listening again: an upload through B wakes the next wait on A.
  held = std::make_unique<HeldWait>(Control(0), std::vector<WaitCredential>{Cred(bob_, &last)});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_FALSE(held->done()) << held->text();
  std::string job;
  // The router's and node B's pool connections come back at their next use.
  ASSERT_TRUE(WaitFor([&] { return !(job = Deliver(Control(1), Control(1), ann_, bob_, 20000, 21)).empty(); }, 30));
  ASSERT_TRUE(held->Done(5)) << nodes_[0]->Output();
  EXPECT_EQ(held->answer().woken, std::vector<std::string>{bob_.uid}) << held->text();
}

}  // namespace
