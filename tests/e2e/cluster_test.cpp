// The service split over processes on one PostgreSQL database, on loopback: two control nodes
// and two data router processes, clients spoken through the client's own channel code. A job
// signed up for on node A, sent through node B and learnt of through node A is downloaded from
// the router SendFile named; a control node killed mid-way changes nothing for clients behind a
// round-robin TCP balancer; two senders racing for the last of a quota through two nodes never
// both get it; a password change, disable or removal reaches a node that had the password
// verified at once; a SendFile sent again to the other node after its reply was lost makes no
// second job; a SQLite service migrated onto PostgreSQL loses nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_env.h"
#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "support/pg_cluster.h"
#include "support/wire_client.h"

namespace {

using testing_support::ServerProcess;
using testing_support::WireAccount;
using testing_support::WireExchange;
using testing_support::WireValue;

// A TCP balancer as an operator puts in front of control nodes: each connection goes to the next
// backend in turn; a backend that refuses is skipped.
class Balancer {
 public:
  explicit Balancer(std::vector<uint16_t> backends) : backends_(std::move(backends)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~Balancer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : pumps_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  static int Connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      int server = -1;
      for (size_t i = 0; i < backends_.size() && server < 0; ++i) server = Connect(backends_[next_++ % backends_.size()]);
      if (server < 0) {
        close(client);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  // Copies bytes both ways until one side ends (bounded by the test's stop).
  void Pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    close(a);
    close(b);
  }

  std::vector<uint16_t> backends_;
  int fd_ = -1;
  uint16_t port_ = 0;
  size_t next_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

WireAccount Person(const std::string& name) {
  WireAccount a;
  a.email = name + "@cluster.example";
  a.password = "pw-" + name;
  a.machine = "{M-" + name + "}";
  return a;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::PostgresOptedOut()) GTEST_SKIP() << "CARGOLANE_SKIP_POSTGRES=1";
    std::string why;
    testing_support::PgCluster* pg = testing_support::PgCluster::Shared(why);
    ASSERT_NE(pg, nullptr) << why;
    url_ = pg->NewDatabase();
  }
  void TearDown() override { CtrlSSLResetForTest(); }

  // Routers ra and rb, control nodes A and B (B presents A's certificate).
  void StartCluster(const std::vector<std::string>& controlExtra = {}) {
    for (int i = 0; i < 2; ++i) {
      std::string name = i == 0 ? "ra" : "rb";
      routers_[i] = std::make_unique<ServerProcess>(e2e::ServerBinary(), box_.Path(name));
      std::filesystem::create_directories(box_.Path(name));
      ASSERT_TRUE(routers_[i]->StartWith({"--role", "router", "--database", url_, "--router", name + "@127.0.0.1:0",
                                          "--router-heartbeat-seconds", "1", "--quiet", "1"}))
          << routers_[i]->Output();
    }
    std::vector<std::string> common = {"--role",    "control", "--database",           url_, "--control",
                                       "127.0.0.1:0", "--scrypt-n", "1024", "--router-down-seconds", "5",
                                       "--quiet",   "1"};
    common.insert(common.end(), controlExtra.begin(), controlExtra.end());
    for (int i = 0; i < 2; ++i) {
      std::string dir = box_.Path(i == 0 ? "A" : "B");
      std::filesystem::create_directories(dir);
      nodes_[i] = std::make_unique<ServerProcess>(e2e::ServerBinary(), dir);
      std::vector<std::string> args = common;
      if (i == 1) args.insert(args.end(), {"--cert", box_.Path("A/server.pem"), "--key", box_.Path("A/server.key")});
      ASSERT_TRUE(nodes_[i]->StartWith(args)) << nodes_[i]->Output();
    }
    gTrustAnchorFile = box_.Path("A/ca.pem");
    CtrlSSLResetForTest();
    ASSERT_EQ(InitCtrlSSL(), 0);
  }
  uint16_t Control(int i) const { return nodes_[i]->Port("control"); }
  uint16_t RouterPort(int i) const { return routers_[i]->Port("router", 0); }

  testing_support::Sandbox box_;
  std::string url_;
  std::unique_ptr<ServerProcess> routers_[2];
  std::unique_ptr<ServerProcess> nodes_[2];
};

TEST_F(ClusterTest, AnyNodeAnswersAndAKilledNodeChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  WireAccount ann = Person("ann"), bob = Person("bob");
  ASSERT_TRUE(testing_support::WireRegister(Control(0), ann));
  ASSERT_TRUE(testing_support::WireRegister(Control(0), bob));
  const size_t size = 300000;
  std::string reply;

  // Signed up through A, sent through B, learnt of through A, downloaded from the named router.
  ASSERT_EQ(1000, WireExchange(Control(1), testing_support::WireSendFile(ann, bob, size), reply)) << reply;
  const std::string job1 = WireValue(reply, "JobId");
  const uint16_t port1 = static_cast<uint16_t>(std::stoi(WireValue(reply, "DataRouterPort")));
  ASSERT_TRUE(port1 == RouterPort(0) || port1 == RouterPort(1)) << port1;
  EXPECT_EQ("", testing_support::WireUpload(port1, job1, ann, bob, 1, size, 0, size));
  ASSERT_EQ(1000, WireExchange(Control(1), "1.8 FileUploaded\n" + ann.Auth() + "JobId: " + job1 + "\n", reply));
  ASSERT_EQ(1000, WireExchange(Control(0), "1.8 KeepAlive\n" + bob.Auth(), reply));
  EXPECT_EQ(job1, WireValue(reply, "JobId"));
  EXPECT_EQ(std::to_string(port1), WireValue(reply, "DataRouterPort"));
  EXPECT_EQ("", testing_support::WireDownload(port1, job1, ann, bob, 1, size));
  ASSERT_EQ(1000, WireExchange(Control(0), "1.8 FileReceived\n" + bob.Auth() + "JobId: " + job1 + "\n", reply));
  ASSERT_EQ(1000, WireExchange(Control(1), "1.8 KeepAlive\n" + bob.Auth(), reply));
  EXPECT_EQ("0", WireValue(reply, "nMail"));

  // Behind a balancer, node A dies by kill -9 in the middle of an upload.
  Balancer lb({Control(0), Control(1)});
  ASSERT_NE(lb.port(), 0);
  ASSERT_EQ(1000, WireExchange(lb.port(), testing_support::WireSendFile(ann, bob, size), reply)) << reply;
  const std::string job2 = WireValue(reply, "JobId");
  const uint16_t port2 = static_cast<uint16_t>(std::stoi(WireValue(reply, "DataRouterPort")));
  EXPECT_EQ("", testing_support::WireUpload(port2, job2, ann, bob, 2, size, 0, size / 2));
  nodes_[0]->Kill();
  EXPECT_EQ("", testing_support::WireUpload(port2, job2, ann, bob, 2, size, size / 2, size));
  for (int i = 0; i < 4; ++i) {  // every exchange is answered, whichever node the balancer tries first
    SCOPED_TRACE(i);
    ASSERT_EQ(1000, WireExchange(lb.port(), "1.8 FileUploaded\n" + ann.Auth() + "JobId: " + job2 + "\n", reply));
  }
  ASSERT_EQ(1000, WireExchange(lb.port(), "1.8 KeepAlive\n" + bob.Auth(), reply));
  EXPECT_EQ(job2, WireValue(reply, "JobId"));
  EXPECT_EQ("", testing_support::WireDownload(port2, job2, ann, bob, 2, size));
  ASSERT_EQ(1000, WireExchange(lb.port(), "1.8 FileReceived\n" + bob.Auth() + "JobId: " + job2 + "\n", reply));

  // A router that is down gets no new job; the other takes them all.
  routers_[0]->Kill();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1000, WireExchange(lb.port(), testing_support::WireSendFile(ann, bob, 100), reply)) << reply;
    EXPECT_EQ(std::to_string(RouterPort(1)), WireValue(reply, "DataRouterPort"));
  }
}

TEST_F(ClusterTest, TwoNodesNeverPassAQuotaTogether) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({"--quota-kb", "100"}));  // room for one 60000-byte job
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    WireAccount s = Person("racer" + std::to_string(round)), r = Person("target");
    ASSERT_TRUE(testing_support::WireRegister(Control(round % 2), s));
    std::atomic<bool> go{false};
    int codes[2] = {0, 0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) {
      ts.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        std::string reply;
        codes[i] = WireExchange(Control(i), testing_support::WireSendFile(s, r, 60000), reply);
      });
    }
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(1, (codes[0] == 1000) + (codes[1] == 1000)) << codes[0] << " " << codes[1];
    EXPECT_EQ(1, (codes[0] == -1070) + (codes[1] == -1070)) << codes[0] << " " << codes[1];
  }
}

// Node B has Ann's password verified (its keep-alives run no hash); a password change through
// node A, and an operator's disable and removal in the database, refuse B's next keep-alive at once.
TEST_F(ClusterTest, CredentialChangesReachEveryNodeAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartCluster());
  WireAccount ann = Person("ann");
  ASSERT_TRUE(testing_support::WireRegister(Control(0), ann));
  std::string reply;
  auto keepAliveOnB = [&](const WireAccount& who) { return WireExchange(Control(1), "1.8 KeepAlive\n" + who.Auth(), reply); };
  ASSERT_EQ(1000, keepAliveOnB(ann)) << reply;
  ASSERT_EQ(1000, keepAliveOnB(ann)) << reply;

  ASSERT_EQ(1000, WireExchange(Control(0), "1.8 ChangePassword\n" + ann.Auth() + "NewPassword: pw-new\n", reply));
  EXPECT_EQ(-1030, keepAliveOnB(ann));
  WireAccount changed = ann;
  changed.password = "pw-new";
  ASSERT_EQ(1000, keepAliveOnB(changed));
  ASSERT_EQ(1000, keepAliveOnB(changed));

  // The operator's tool on a data directory of its own whose settings name the database.
  const std::string adminDir = box_.Path("admin");
  std::filesystem::create_directories(adminDir);
  testing_support::WriteFile(adminDir + "/cargolane-server.conf", "database = " + url_ + "\n");
  auto admin = [&](const std::vector<std::string>& words) {
    e2e::Child c;
    std::vector<std::string> args = {e2e::ServerBinary(), "admin", "--data", adminDir};
    args.insert(args.end(), words.begin(), words.end());
    if (!c.Start(args, {}, box_.Path("admin.out"))) return -1;
    return c.Wait(60);
  };
  ASSERT_EQ(0, admin({"disable", ann.email}));
  EXPECT_EQ(-1030, keepAliveOnB(changed));
  ASSERT_EQ(0, admin({"enable", ann.email}));
  ASSERT_EQ(1000, keepAliveOnB(changed));
  ASSERT_EQ(0, admin({"remove", ann.email, "--yes"}));
  EXPECT_EQ(-1030, keepAliveOnB(changed));
}

// A SendFile whose reply was lost is sent again, with its RequestId, to the other node: the job
// the first node made answers it, and the sender's quota holds that one job only.
TEST_F(ClusterTest, ASendFileSentAgainToTheOtherNodeMakesNoSecondJob) {
  ASSERT_NO_FATAL_FAILURE(StartCluster({"--quota-kb", "100"}));  // room for one 60000-byte job
  WireAccount ann = Person("ann"), bob = Person("bob");
  ASSERT_TRUE(testing_support::WireRegister(Control(0), ann));
  const std::string request = testing_support::WireSendFile(ann, bob, 60000) + "RequestId: {M-ann}-7\n";
  std::string first, again, reply;
  ASSERT_EQ(1000, WireExchange(Control(0), request, first)) << first;
  nodes_[0]->Kill();  // the node dies after its commit; its reply is taken as lost
  ASSERT_EQ(1000, WireExchange(Control(1), request, again)) << again;
  EXPECT_EQ(WireValue(first, "JobId"), WireValue(again, "JobId"));
  EXPECT_EQ(WireValue(first, "EncryptKey"), WireValue(again, "EncryptKey"));
  EXPECT_EQ(WireValue(first, "DataRouterPort"), WireValue(again, "DataRouterPort"));
  ASSERT_EQ(1000, WireExchange(Control(1), "1.8 KeepAlive\n" + ann.Auth(), reply));
  EXPECT_EQ("41", WireValue(reply, "Quota"));  // 100 KiB less one 60000-byte job (59 KiB)
  // Another message (another request id) finds the quota held by the first job alone.
  EXPECT_EQ(-1070, WireExchange(Control(1), testing_support::WireSendFile(ann, bob, 60000) + "RequestId: {M-ann}-8\n",
                                reply));
}

TEST_F(ClusterTest, MigrationFromSqliteLosesNothing) {
  const std::string dir = box_.Path("single");
  std::filesystem::create_directories(dir);
  ServerProcess single(e2e::ServerBinary(), dir);
  ASSERT_TRUE(single.Start({"--scrypt-n", "1024", "--quiet", "1"})) << single.Output();
  gTrustAnchorFile = dir + "/ca.pem";
  CtrlSSLResetForTest();
  ASSERT_EQ(InitCtrlSSL(), 0);
  WireAccount ann = Person("ann"), bob = Person("bob");
  ASSERT_TRUE(testing_support::WireRegister(single.Port("control"), ann));
  ASSERT_TRUE(testing_support::WireRegister(single.Port("control"), bob));
  const size_t size = 200000;
  std::string reply;
  // Job 1 uploaded and announced; job 2 half uploaded.
  ASSERT_EQ(1000, WireExchange(single.Port("control"), testing_support::WireSendFile(ann, bob, size), reply));
  const std::string job1 = WireValue(reply, "JobId");
  ASSERT_EQ("", testing_support::WireUpload(single.Port("router", 0), job1, ann, bob, 1, size, 0, size));
  ASSERT_EQ(1000, WireExchange(single.Port("control"), "1.8 FileUploaded\n" + ann.Auth() + "JobId: " + job1 + "\n",
                               reply));
  ASSERT_EQ(1000, WireExchange(single.Port("control"), testing_support::WireSendFile(ann, bob, size), reply));
  const std::string job2 = WireValue(reply, "JobId");
  ASSERT_EQ("", testing_support::WireUpload(single.Port("router", 0), job2, ann, bob, 2, size, 0, 64 * 1024));

  e2e::Child migrate;
  const std::vector<std::string> args = {e2e::ServerBinary(), "migrate", "--from", "sqlite:" + dir, "--to", url_};
  ASSERT_TRUE(migrate.Start(args, {}, box_.Path("migrate.out")));
  EXPECT_EQ(2, migrate.Wait(60)) << migrate.Err();  // the service still runs: refused
  EXPECT_NE(std::string::npos, migrate.Err().find("in use")) << migrate.Err();
  ASSERT_EQ(0, single.Stop());
  ASSERT_TRUE(migrate.Start(args, {}, box_.Path("migrate.out")));
  ASSERT_EQ(0, migrate.Wait(60)) << migrate.Err();
  EXPECT_NE(std::string::npos, migrate.Out().find("moved 2 accounts, 2 jobs (2 live)")) << migrate.Out();
  ASSERT_TRUE(migrate.Start(args, {}, box_.Path("migrate.out")));
  EXPECT_EQ(1, migrate.Wait(60));  // never into a database in use
  EXPECT_NE(std::string::npos, migrate.Err().find("already holds")) << migrate.Err();

  // The same data directory on PostgreSQL: accounts, passwords, jobs and held bytes are there.
  ASSERT_TRUE(single.Start({"--scrypt-n", "1024", "--quiet", "1", "--database", url_})) << single.Output();
  const uint16_t control = single.Port("control");
  ASSERT_EQ(1000, WireExchange(control, "1.8 KeepAlive\n" + bob.Auth(), reply)) << reply;
  EXPECT_EQ(job1, WireValue(reply, "JobId"));
  EXPECT_EQ("", testing_support::WireDownload(single.Port("router", 0), job1, ann, bob, 1, size));
  ASSERT_EQ(1000, WireExchange(control, "1.8 FileReceived\n" + bob.Auth() + "JobId: " + job1 + "\n", reply));
  EXPECT_EQ("", testing_support::WireUpload(single.Port("router", 0), job2, ann, bob, 2, size, 64 * 1024, size));
  ASSERT_EQ(1000, WireExchange(control, "1.8 FileUploaded\n" + ann.Auth() + "JobId: " + job2 + "\n", reply));
  WireAccount cy = Person("cy");
  ASSERT_TRUE(testing_support::WireRegister(control, cy));
  EXPECT_GT(std::stoll(cy.uid), std::stoll(bob.uid));
  WireAccount again = Person("ann");
  ASSERT_TRUE(testing_support::WireRegister(control, again));  // -1060 with the same UID
  EXPECT_EQ(ann.uid, again.uid);
}

}  // namespace
