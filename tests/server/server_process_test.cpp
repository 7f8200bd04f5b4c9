// cargolane-server as a real process: settings, --help, the ports file, and a restart that keeps
// accounts and jobs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "control_peer.h"
#include "model/codes.h"
#include "server/base/config.h"
#include "support/pg_cluster.h"
#include "support/sandbox.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

const std::string kBinary = std::string(CARGOLANE_BINARY_DIR) + "/server/cargolane-server";

// The settings file is found through --data alone. Values given on both sides show which one wins,
// and values given once show that the two sources are merged.
TEST(ServerConfigTest, FlagsWinOverTheFile) {
  testing_support::Sandbox box;
  WriteFile(
      box.Path("cargolane-server.conf"),
      "# settings\ncontrol = 127.0.0.1:9443\nrouter = 0.0.0.0:9080\nrouter = 0.0.0.0:9081=r2.example.net:80\n"
      "public-host = files.example.net\nquota-kb = 55\nweb = off\n");
  ServerConfig cfg;
  std::string out, err;
  // Both spellings of a flag are used, "--quota-kb=66" in one argument and "--echo" with its value
  // in the next, which makes six arguments.
  const char* argv[] = {"cargolane-server", "--data", box.path().c_str(), "--quota-kb=66", "--echo", ":7007"};
  ASSERT_EQ(0, ParseServerArgs(6, argv, cfg, out, err)) << err;
  EXPECT_EQ("127.0.0.1", cfg.control.host);
  EXPECT_EQ(9443, cfg.control.port);
  // Repeated router lines add up. The second one has the form listen address, then "=", then the
  // public host and port.
  ASSERT_EQ(2u, cfg.routers.size());
  EXPECT_EQ(9081, cfg.routers[1].listen.port);
  EXPECT_EQ("r2.example.net", cfg.routers[1].publicHost);
  EXPECT_EQ(80, cfg.routers[1].publicPort);
  EXPECT_EQ(std::vector<std::string>{"files.example.net"}, cfg.publicHosts);
  EXPECT_EQ(66, cfg.quotaKB);
  EXPECT_FALSE(cfg.webEnabled);
  EXPECT_EQ(7007, cfg.echo.port);
  const char* routerFlag[] = {"cargolane-server", "--data", box.path().c_str(), "--router", "127.0.0.1:1"};
  ServerConfig c2;
  ASSERT_EQ(0, ParseServerArgs(5, routerFlag, c2, out, err));
  ASSERT_EQ(1u, c2.routers.size());  // a flag replaces the file's list
  EXPECT_EQ(1, c2.routers[0].listen.port);

  struct Case {
    const char* name;
    std::vector<const char*> args;
  } bad[] = {{"no data dir", {"x", "--quota-kb", "5"}},
             {"unknown flag", {"x", "--data", "/tmp", "--bogus", "1"}},
             {"bad port", {"x", "--data", "/tmp", "--control", "1.2.3.4:70000"}},
             {"missing value", {"x", "--data"}},
             {"cert without key", {"x", "--data", "/tmp", "--cert", "c.pem"}}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    ServerConfig cc;
    // These lists have no closing null pointer, unlike a real argv, so the parser must stop at the
    // count it is given.
    EXPECT_EQ(-1, ParseServerArgs(static_cast<int>(c.args.size()), c.args.data(), cc, out, err));
  }
  ServerConfig c3;
  std::string badText = "quota-kb = many\n";
  EXPECT_EQ(-1, ApplyConfigText(badText, c3, err));
  // The message must name the line, so that an operator can find the bad setting in the file.
  EXPECT_NE(std::string::npos, err.find("line 1"));
}

// Owns one server process. The constructor forks and runs it, Stop ends and reaps it, and the
// destructor calls Stop, so a test that leaves early through an ASSERT leaves no server behind.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      // The pointers borrow from args, which the child has in its own copy of the memory; execv
      // replaces that memory, so nothing needs freeing.
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      int devnull = open("/dev/null", O_WRONLY);
      // Standard output is dropped, while standard error still goes to the test's own, where a
      // start-up failure can be read.
      dup2(devnull, 1);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
      // child copied from the test program.
      _exit(127);
    }
  }
  ~Child() { Stop(); }
  // Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS, or -1 when there is no
  // process.
  int Stop() {
    // Makes a second call harmless, such as the destructor's after a test's own Stop. Without it
    // kill(-1) would signal every process the user may signal.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Waits for the ports file and returns the control port (0 on time-out).
uint16_t WaitForControlPort(const std::string& dataDir) {
  // 200 tries 50 ms apart give the server about 10 s to start.
  for (int i = 0; i < 200; ++i) {
    std::istringstream in(ReadFile(dataDir + "/ports"));
    std::string word;
    int port = 0;
    // The control port is expected as the first entry of the file; an empty or unfinished file
    // fails the test and is read again.
    if (in >> word >> port && word == "control" && port > 0) return static_cast<uint16_t>(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

TEST(ServerProcessTest, HelpListsTheSettings) {
  testing_support::Sandbox box;
  std::string cmd = kBinary + " --help > " + box.Path("help.txt");
  ASSERT_EQ(0, system(cmd.c_str()));
  std::string help = ReadFile(box.Path("help.txt"));
  for (const char* flag : {"--data", "--control", "--router", "--web", "--echo", "--public-host", "--cert"}) {
    SCOPED_TRACE(flag);
    EXPECT_NE(std::string::npos, help.find(flag));
  }
}

// Creates an account and a job, stops the server cleanly and starts a second one on the same data
// directory. The second server has to know both.
TEST(ServerProcessTest, RestartKeepsAccountsAndJobs) {
  testing_support::Sandbox box;
  const std::string data = box.Path("data");
  // With port 0 the second start does not depend on the first one's port being free again; the new
  // port is read from the ports file.
  const std::vector<std::string> args = {kBinary,    "--data",      data,    "--control", "127.0.0.1:0",
                                         "--router", "127.0.0.1:0", "--web", "off",       "--echo",
                                         "off",      "--scrypt-n",  "1024"};
  std::string uid, jobId;
  {
    Child server(args);
    uint16_t port = WaitForControlPort(data);
    ASSERT_NE(0, port);
    // The server is started without a certificate, so the anchor to trust is the one in its data
    // directory, usable once the ports file shows that it is up.
    std::string anchor = data + "/ca.pem";
    control_peer::Reply r =
        control_peer::Exchange(port, anchor, "Register", {{"Password", "pw"}, {"EMAIL", "ann@example.com"}});
    ASSERT_EQ(KT_SVR_RET_OK, r.code);
    uid = r.Get("UID");
    control_peer::Reply s = control_peer::Exchange(port, anchor, "SendFile",
                                                   {{"UID", uid},
                                                    {"Password", "pw"},
                                                    {"MachineID", "M"},
                                                    {"FileSize", "10"},
                                                    {"Checksum", "1"},
                                                    {"EncryptAlg", "1"},
                                                    {"nReceivers", "1"},
                                                    {"ReceiverAcct", "bob@example.com/PC"}});
    ASSERT_EQ(KT_SVR_RET_OK, s.code);
    jobId = s.Get("JobId");
    // Stopped by hand instead of by the destructor, to check that SIGTERM leads to a clean exit
    // with code 0.
    int status = server.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string anchorBefore = ReadFile(data + "/ca.pem");
  // Otherwise the wait below could read the first server's file and return a port on which nobody
  // listens.
  unlink((data + "/ports").c_str());
  Child again(args);
  uint16_t port = WaitForControlPort(data);
  ASSERT_NE(0, port);
  // The anchor must survive a restart, or clients that trust the old one could no longer connect.
  EXPECT_EQ(anchorBefore, ReadFile(data + "/ca.pem"));
  std::string anchor = data + "/ca.pem";
  control_peer::Reply r =
      control_peer::Exchange(port, anchor, "Register", {{"Password", "pw"}, {"EMAIL", "ann@example.com"}});
  EXPECT_EQ(KT_SVR_RET_ACCOUNT_EXISTS, r.code);
  // The same address gets the old UID back, so the account was loaded and not created anew.
  EXPECT_EQ(uid, r.Get("UID"));
  control_peer::Reply c = control_peer::Exchange(
      port, anchor, "CancelJob", {{"UID", uid}, {"Upload", "1"}, {"Password", "pw"}, {"JobId", jobId}});
  // Cancelling succeeds only if the job id from the first run is still known.
  EXPECT_EQ(KT_SVR_RET_OK, c.code);
}

// Runs the server to its end (at most 30 s) with its standard error in errPath; the exit code.
int RunToEnd(const std::vector<std::string>& args, const std::string& errPath) {
  // Each argument is put in single quotes for the shell, so no argument may contain one itself.
  std::string cmd;
  for (const auto& a : args) cmd += "'" + a + "' ";
  // The shell starts the server in the background and polls it 300 times, 0.1 s apart, then kills
  // what is left. Its last command is wait, which passes on the server's exit code. A server
  // killed for taking too long gives 137 (128 + 9), which no test here expects.
  cmd += "> /dev/null 2> '" + errPath + "' & p=$!; for i in $(seq 300); do kill -0 $p 2>/dev/null || break; "
         "sleep 0.1; done; kill -9 $p 2>/dev/null; wait $p";
  int status = system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServerProcessTest, OneServerPerDataDirectory) {
  testing_support::Sandbox box;
  const std::string data = box.Path("data");
  const std::vector<std::string> args = {kBinary, "--data",      data,  "--control", "127.0.0.1:0",
                                         "--router", "127.0.0.1:0", "--web", "off", "--echo", "off",
                                         "--scrypt-n", "1024"};
  Child first(args);
  // The second server may start only once the first is up, or it could be the one to win the
  // directory.
  ASSERT_NE(0, WaitForControlPort(data));
  const std::string portsBefore = ReadFile(data + "/ports");
  // Both servers ask for port 0, so they cannot clash on a port; the shared data directory is what
  // causes the refusal. Its exit code 2 differs from the 1 for a busy port.
  EXPECT_EQ(2, RunToEnd(args, box.Path("second.err")));
  const std::string err = ReadFile(box.Path("second.err"));
  EXPECT_NE(std::string::npos, err.find("is in use by another cargolane-server (process ")) << err;
  EXPECT_EQ(portsBefore, ReadFile(data + "/ports"));  // the running server's file is untouched
  int status = first.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Two router processes of one name on one database: the second is refused while the first runs
// (exit 2, naming the first), and starts once the first has stopped.
TEST(ServerProcessTest, ARouterNameHeldByARunningRouterIsRefused) {
  if (testing_support::PostgresOptedOut()) GTEST_SKIP() << "CARGOLANE_SKIP_POSTGRES=1";
  std::string why;
  testing_support::PgCluster* cluster = testing_support::PgCluster::Shared(why);
  ASSERT_NE(cluster, nullptr) << why;
  // A database of its own keeps router names from other tests out of this one.
  const std::string url = cluster->NewDatabase();
  testing_support::Sandbox box;
  // Each router gets its own data directory, so the name "east" in the common database is the only
  // thing the two compete for.
  auto args = [&](const std::string& data) {
    return std::vector<std::string>{kBinary, "--data", data, "--role", "router", "--database", url,
                                    "--router", "east@127.0.0.1:0"};
  };
  auto waitForRouter = [](const std::string& data) {
    for (int i = 0; i < 200; ++i) {
      // A router process is recognised by its own line in the ports file; WaitForControlPort would
      // look for a control entry.
      if (ReadFile(data + "/ports").find("router 0 ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  const std::string a = box.Path("a"), b = box.Path("b");
  {
    Child first(args(a));
    ASSERT_TRUE(waitForRouter(a));
    EXPECT_EQ(2, RunToEnd(args(b), box.Path("second.err")));
    const std::string err = ReadFile(box.Path("second.err"));
    EXPECT_NE(std::string::npos, err.find("data router name [east] is held by a running router: ")) << err;
    // The message ends the holder's description with its data directory, which tells an operator
    // which process to look for.
    EXPECT_NE(std::string::npos, err.find(":" + a)) << err;
    int status = first.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Uses the directory of the refused attempt again, so that attempt must have left nothing that
  // blocks a later start.
  Child second(args(b));
  EXPECT_TRUE(waitForRouter(b));
}

// A server that cannot get one of its ports must exit before it creates a database, keys or a
// ports file.
TEST(ServerProcessTest, BusyPortCreatesNothing) {
  testing_support::Sandbox box;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(fd, 1));
  // The bind used port 0, so the real port is known only after asking the socket for its address.
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  struct Case {
    const char* name;
    // One busy port per case, with the others free. In the echo case the control and router ports
    // are bound first, which shows that even a late failure comes before the first file is
    // written.
    std::vector<std::string> where;
  } cases[] = {
      {"control port", {"--control", busy, "--router", "127.0.0.1:0", "--echo", "off"}},
      {"router port", {"--control", "127.0.0.1:0", "--router", busy, "--echo", "off"}},
      {"echo port, bound last", {"--control", "127.0.0.1:0", "--router", "127.0.0.1:0", "--echo", busy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two letters give each case its own directory (d-co, d-ro, d-ec), so files left by
    // one case cannot be blamed on the next.
    const std::string data = box.Path(std::string("d-") + c.name[0] + c.name[1]);
    std::vector<std::string> args = {kBinary, "--data", data, "--web", "off"};
    args.insert(args.end(), c.where.begin(), c.where.end());
    EXPECT_EQ(1, RunToEnd(args, box.Path("err")));
    for (const char* made : {"cargolane.db", "ca.pem", "ca.key", "server.key", "ports", "packages"}) {
      SCOPED_TRACE(made);
      EXPECT_FALSE(testing_support::Exists(data + "/" + made));
    }
  }
  // Held open until here, as the port has to stay busy through all three cases.
  close(fd);
}

}  // namespace
