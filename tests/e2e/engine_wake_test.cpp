// The command line with a running engine, as real processes: a send while "run" runs is uploaded
// at once (the wake socket, not the 500-second resynchronisation); "run --until-idle" ends with
// 0 after a delivery and with 1 when the service refuses the account; scripts/run.sh leaves no
// process behind; each cause of a failure to reach the service has its own line and code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "e2e/e2e_fixture.h"
#include "store/store_lock.h"
#include "support/test_certs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::WaitFor;

class EngineWakeTest : public e2e::E2eTest {
 protected:
  void SetUp() override { StartAll(false); }
  // Waits for the engine of c to serve its wake socket.
  bool EngineServing(const e2e::Client& c) {
    return WaitFor([&] { return fs::exists(c.MailRoot() + "/engine.sock"); }, 20);
  }
};

TEST_F(EngineWakeTest, SendWhileRunIsRunningIsUploadedWithinFiveSeconds) {
  // No --check-every: only the wake can make the engine look at the store before 500 seconds.
  auto engine = std::make_unique<e2e::Child>();
  ASSERT_TRUE(engine->Start(sender_->Args({"run"}), {}, sandbox_.Path("ann-run.out")));
  ASSERT_TRUE(EngineServing(*sender_)) << engine->Err();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the start-up resynchronisation is over
  const std::string src = sandbox_.Path("cargo.bin");
  e2e::WriteNoise(src, 300000, 5);
  ASSERT_FALSE(Send({src}).empty());
  const auto sent = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return !OnlyJob(*sender_, "Sent").empty(); }, 5)) << engine->Out() << engine->Err();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));
  const std::string jobId = OnlyJob(*sender_, "Sent");
  EXPECT_EQ(server_->Query("SELECT state FROM jobs WHERE job_id = '" + jobId + "'"), "1");
  // The send command said that an engine heard it (no hint to start one).
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(20), 0);
  EXPECT_NE(std::string::npos, engine->Out().find("sent to bob@example.org")) << engine->Out();
}

TEST_F(EngineWakeTest, UntilIdleEndsWithZeroAfterADeliveryAndOneWhenRefused) {
  const std::string src = sandbox_.Path("cargo.bin");
  e2e::WriteNoise(src, 200000, 6);
  ASSERT_FALSE(Send({src}).empty());
  std::string out, err;
  ASSERT_EQ(sender_->Run({"run", "--until-idle"}, &out, &err), 0) << out << err;
  EXPECT_EQ(sender_->Jobs("Outgoing").size(), 0u);
  ASSERT_EQ(sender_->Jobs("Sent").size(), 1u);
  ASSERT_EQ(receiver_->Run({"run", "--until-idle"}, &out, &err), 0) << out << err;
  const std::string jobId = OnlyJob(*receiver_, "Inbox");
  ASSERT_FALSE(jobId.empty());
  EXPECT_EQ(e2e::Slurp(receiver_->Folder("Inbox") + "/" + jobId + "/files/cargo.bin"), e2e::Slurp(src));
  EXPECT_NE(std::string::npos, out.find("received into " + receiver_->Folder("Inbox") + "/" + jobId)) << out;
  // Nothing left to do: idle at once.
  EXPECT_EQ(receiver_->Run({"run", "--until-idle"}, &out, &err), 0) << err;

  // The operator disables the account: the engine's check is refused, the run ends with 1 and
  // one line naming the refusal as a disabled account (the password is right).
  e2e::Child admin;
  ASSERT_TRUE(admin.Start({e2e::ServerBinary(), "admin", "--data", server_->dir(), "disable", "ann@example.net"}, {},
                          sandbox_.Path("admin.out")));
  ASSERT_EQ(admin.Wait(20), 0) << admin.Err();
  EXPECT_EQ(sender_->Run({"run", "--until-idle"}, &out, &err), 1);
  EXPECT_NE(std::string::npos, err.find("cargolane-cli: ann@example.net: the service has disabled this account "
                                        "(-1030; the password is right)"))
      << err;
  EXPECT_NE(std::string::npos, err.find("(more in " + sender_->MailRoot() + "/log")) << err;
}

// An engine that holds the store but does not answer its socket (hung, or busy past the wait):
// send and list say so instead of claiming that no engine runs, and return after the wait.
TEST_F(EngineWakeTest, SendBesideAnEngineThatDoesNotAnswerSaysSo) {
  StoreLock lock;
  ASSERT_EQ(0, lock.Acquire(sender_->MailRoot(), "hung-engine", nullptr));
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = sender_->MailRoot() + "/engine.sock";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(listener, 4));  // never accepted
  const std::string src = sandbox_.Path("cargo.bin");
  e2e::WriteNoise(src, 1000, 9);
  std::string out, err;
  const auto start = Clock::now();
  ASSERT_EQ(sender_->Run({"send", "--to", receiver_->email(), "--subject", "Hung", src}, &out, &err), 0) << err;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(std::string::npos, out.find("the engine (process " + std::to_string(getpid()) + " (hung-engine)) did not answer"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("no engine runs")) << out;
  ASSERT_EQ(sender_->Run({"list", "Outgoing"}, &out, &err), 0) << err;
  EXPECT_NE(std::string::npos, out.find("waiting (the engine did not answer)")) << out;
  close(listener);
  lock.Release();
  // Nobody holds the store and nobody listens: the hint to start one.
  ASSERT_EQ(sender_->Run({"send", "--to", receiver_->email(), "--subject", "Alone", src}, &out, &err), 0) << err;
  EXPECT_NE(std::string::npos, out.find("no engine runs on this mail store: start one with cargolane-cli run")) << out;
  ASSERT_EQ(sender_->Run({"list", "Outgoing"}, &out, &err), 0) << err;
  EXPECT_NE(std::string::npos, out.find("waiting (no engine runs)")) << out;
}

TEST_F(EngineWakeTest, AnAccountAddedWhileRunRunsIsCheckedAtOnce) {
  // Ann sends to an address without an account; the service keeps the job for it.
  const std::string src = sandbox_.Path("for-carol.bin");
  e2e::WriteNoise(src, 100000, 8);
  std::string out, err;
  ASSERT_EQ(sender_->Run({"send", "--to", "carol@example.com", "--subject", "Welcome", src}, &out, &err), 0) << err;
  auto engine = std::make_unique<e2e::Child>();
  ASSERT_TRUE(engine->Start(sender_->Args({"run", "--launch"}), {}, sandbox_.Path("ann-run.out")));
  ASSERT_TRUE(WaitFor([&] { return !OnlyJob(*sender_, "Sent").empty(); }, 20)) << engine->Out() << engine->Err();
  // Carol signs up in the same mail store while its engine runs: the engine takes her account at
  // once and asks for her messages (without the wake its first check would be 1800 s away).
  ASSERT_EQ(sender_->Run({"signup", "--email", "carol@example.com", "--first", "Carol", "--last", "Lee"}, &out, &err,
                         {{"CARGOLANE_PASSWORD", "pw-carol"}}),
            0)
      << err;
  const std::string carolInbox = sender_->MailRoot() + "/carol@example.com/Inbox";
  EXPECT_TRUE(WaitFor(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(carolInbox, ec)) {
          if (fs::exists(e.path() / "files/for-carol.bin")) return true;
        }
        return false;
      },
      20))
      << engine->Out() << engine->Err();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(20), 0);
}

// The pids of the processes whose command line names dir.
std::vector<pid_t> ProcessesNaming(const std::string& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = e2e::Slurp(e.path().string() + "/cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    if (cmd.find(dir) != std::string::npos && cmd.find("run.sh") == std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(RunScriptTest, LeavesNoProcessBehindWhenDoneOrInterrupted) {
  testing_support::Sandbox box;
  const std::string demo = box.Path("demo");
  const std::string script = fs::path(CARGOLANE_TEST_DATA).parent_path().parent_path().string() + "/scripts/run.sh";
  const std::map<std::string, std::string> env = {{"CARGOLANE_PREBUILT", e2e::BinaryDir()},
                                                  {"CARGOLANE_DEMO_DIR", demo},
                                                  {"CARGOLANE_DEMO_TIMEOUT", "60"}};
  auto gone = [](pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; };
  auto recorded = [&] {
    std::vector<pid_t> pids;
    std::ifstream in(demo + "/pids");
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  };
  {
    e2e::Child run;
    ASSERT_TRUE(run.Start({"/bin/bash", script}, env, box.Path("run1.out")));
    ASSERT_EQ(run.Wait(180), 0) << run.Out() << run.Err();
    EXPECT_NE(std::string::npos, run.Out().find("Delivered: the message from alice@demo.example")) << run.Out();
    const std::vector<pid_t> pids = recorded();
    EXPECT_EQ(pids.size(), 3u);  // the server and two engines
    for (pid_t p : pids) EXPECT_TRUE(gone(p)) << "pid " << p << " still runs";
    EXPECT_TRUE(ProcessesNaming(demo).empty());
  }
  // Interrupted while an engine runs: the script's end stops the server and the engine too.
  e2e::Child run;
  ASSERT_TRUE(run.Start({"/bin/bash", script}, env, box.Path("run2.out")));
  ASSERT_TRUE(WaitFor([&] { return recorded().size() >= 2; }, 60)) << run.Out() << run.Err();
  run.Signal(SIGTERM);
  EXPECT_NE(run.Wait(30), -1);
  const std::vector<pid_t> pids = recorded();
  ASSERT_GE(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(WaitFor([&] { return gone(p); }, 10)) << "pid " << p << " still runs";
  EXPECT_TRUE(ProcessesNaming(demo).empty());
}

TEST_F(EngineWakeTest, EachCauseOfAnUnreachableServiceHasItsOwnLine) {
  const std::string otherCa = sandbox_.Path("other-ca.pem");
  {
    std::ofstream(otherCa) << testing_support::GetTestCerts().caPem;
  }
  // A port nobody listens on: bind one, then close it.
  uint16_t closedPort = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    closedPort = ntohs(a.sin_port);
    close(fd);
  }
  const std::string control = "127.0.0.1:" + std::to_string(server_->controlPort());
  struct Case {
    const char* name;
    std::vector<std::string> globals;
    std::string line;  // the start of the one line on standard error, after "ann@example.net: " for run
  } cases[] = {
      {"nothing listens", {"--control", "127.0.0.1:" + std::to_string(closedPort)},
       "cannot reach 127.0.0.1:" + std::to_string(closedPort) + ": connection refused; "},
      {"certificate of another authority", {"--trust-anchor", otherCa},
       "the server's certificate is not trusted by " + otherCa + "; "},
      {"missing trust anchor", {"--trust-anchor", sandbox_.Path("nowhere.pem")},
       "no file " + sandbox_.Path("nowhere.pem") + "; "},
  };
  const std::string log = " (more in " + sender_->MailRoot() + "/log1.dat)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* command : {"quota", "run", "add-account"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> args = c.globals;
      args.push_back(command);
      if (std::string(command) == "run") args.push_back("--until-idle");
      if (std::string(command) == "add-account") args.insert(args.end(), {"--email", "bob@example.org"});
      std::string out, err;
      EXPECT_EQ(sender_->Run(args, &out, &err, {{"CARGOLANE_PASSWORD", "pw-bob@example.org"}}), 1);
      const std::string want = "cargolane-cli: " +
                               std::string(std::string(command) == "add-account" ? "sign-up failed: " : "ann@example.net: ") +
                               c.line;
      EXPECT_EQ(err.rfind(want, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // one line
      EXPECT_NE(std::string::npos, err.find(log)) << err;
    }
  }
  // The right settings work (the causes above were the only fault).
  std::string out, err;
  EXPECT_EQ(sender_->Run({"--control", control, "quota"}, &out, &err), 0) << err;
}

}  // namespace
