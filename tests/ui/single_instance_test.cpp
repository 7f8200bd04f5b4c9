// One copy per desktop with real processes of the desktop client on the offscreen platform: a
// second start hands its command line to the first and ends with 0; a client with settings of
// its own runs beside it; the client holds the mail-store lock, so no other engine runs on its
// store; the command-line forms as the running client logs them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QLocalSocket>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_env.h"
#include "platform/file_layer.h"
#include "store/store_lock.h"
#include "support/mail_store_builder.h"
#include "support/sandbox.h"
#include "ui/single_instance.h"

namespace {

using e2e::Child;

std::string ClientBinary() { return e2e::BinaryDir() + "/ui/cargolane"; }

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::Slurp(ClientBinary()).size() > 0) << "missing " << ClientBinary();
    testing_support::WriteAccountFile(sandbox_.Path("mail"), {});
    testing_support::WriteAccountFile(sandbox_.Path("mail2"), {});
    env_ = {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", sandbox_.path()}};
  }
  std::vector<std::string> Args(const std::string& config, const std::string& mail,
                                const std::vector<std::string>& rest) {
    std::vector<std::string> args = {ClientBinary(), "--config-dir", sandbox_.Path(config), "--mail-root",
                                     sandbox_.Path(mail)};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  // Waits until the copy with this settings directory listens (a connection that sends nothing
  // hands over nothing).
  static bool Listening(const std::string& configDir, int seconds) {
    const QString name = SingleInstance::ServerName(QString::fromStdString(configDir));
    return e2e::WaitFor(
        [&] {
          QLocalSocket s;
          s.connectToServer(name);
          const bool up = s.waitForConnected(200);
          s.abort();
          return up;
        },
        seconds);
  }
  std::string Log(const std::string& mail) {
    return e2e::Slurp(sandbox_.Path(mail + "/log1.dat")) + e2e::Slurp(sandbox_.Path(mail + "/log2.dat"));
  }
  bool LogHas(const std::string& mail, const std::string& text, int seconds) {
    return e2e::WaitFor([&] { return Log(mail).find(text) != std::string::npos; }, seconds);
  }

  testing_support::Sandbox sandbox_;
  std::map<std::string, std::string> env_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsCommandLineToTheFirstAndEndsWithZero) {
  Child first;
  ASSERT_TRUE(first.Start(Args("config", "mail", {}), env_, sandbox_.Path("first.out")));
  ASSERT_TRUE(Listening(sandbox_.Path("config"), 30)) << first.Err();

  const std::string missing = sandbox_.Path("no such file.txt");
  Child second;
  ASSERT_TRUE(second.Start(Args("config", "mail", {missing}), env_, sandbox_.Path("second.out")));
  EXPECT_EQ(second.Wait(20), 0) << second.Err();
  EXPECT_TRUE(LogHas("mail", "command line from a second start [" + missing + "]", 10)) << Log("mail");
  // The first copy acts on it: the path does not exist.
  EXPECT_TRUE(LogHas("mail", "can't open [" + missing + "]", 10)) << Log("mail");
  EXPECT_TRUE(first.Running());

  // A client with settings and a mail store of its own runs beside it.
  Child other;
  ASSERT_TRUE(other.Start(Args("config2", "mail2", {}), env_, sandbox_.Path("other.out")));
  EXPECT_TRUE(Listening(sandbox_.Path("config2"), 30)) << other.Err();
  EXPECT_TRUE(other.Running());
  EXPECT_TRUE(first.Running());
  other.Kill();
  first.Kill();
}

TEST_F(SingleInstanceTest, TheClientHoldsTheMailStoreLock) {
  Child client;
  ASSERT_TRUE(client.Start(Args("config", "mail", {}), env_, sandbox_.Path("client.out")));
  ASSERT_TRUE(Listening(sandbox_.Path("config"), 30)) << client.Err();
  // The copy listens first and takes the lock once its mail root is known.
  StoreLockHolder holder;
  ASSERT_TRUE(e2e::WaitFor([&] { return ProbeStoreLock(sandbox_.Path("mail"), &holder) == 1; }, 30));
  EXPECT_EQ(holder.program, "cargolane");
  // cargolane-cli run on the same store is refused while the client runs.
  Child cli;
  ASSERT_TRUE(cli.Start({e2e::CliBinary(), "--config-dir", sandbox_.Path("cliconfig"), "--mail-root",
                         sandbox_.Path("mail"), "run"},
                        {}, sandbox_.Path("cli.out")));
  EXPECT_EQ(cli.Wait(20), 2) << cli.Err();
  EXPECT_NE(cli.Err().find("in use"), std::string::npos) << cli.Err();
  client.Kill();
  EXPECT_EQ(ProbeStoreLock(sandbox_.Path("mail"), &holder), 0);
}

TEST_F(SingleInstanceTest, CommandLineForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string logged;     // a line the client must log
    std::string notLogged;  // and one it must not
  };
  const std::string missing = sandbox_.Path("Holiday photos");  // not made: a missing folder
  const std::vector<Case> cases = {
      {"minimised ignores the rest",
       {"--start-minimized", "--launch", missing},
       "cmdline is [--start-minimized --launch " + missing + "]",
       "can't open"},
      {"a quoted path with blanks", {"\"" + missing + "\""}, "can't open [" + missing + "]", "cmdline is"},
      {"unquoted words make one path", {sandbox_.Path("Holiday"), "photos"}, "can't open [" + missing + "]", ""},
      {"--launch is no path", {"--launch"}, "", "can't open"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mail = "mail-" + std::to_string(++n);
    const std::string config = "config-" + std::to_string(n);
    testing_support::WriteAccountFile(sandbox_.Path(mail), {});
    Child client;
    ASSERT_TRUE(client.Start(Args(config, mail, c.args), env_, sandbox_.Path(mail + ".out")));
    ASSERT_TRUE(Listening(sandbox_.Path(config), 30)) << client.Err();
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogHas(mail, c.logged, 10)) << Log(mail);
    }
    e2e::WaitFor([] { return false; }, 1);  // give a wrong line time to appear
    if (!c.notLogged.empty()) {
      EXPECT_EQ(Log(mail).find(c.notLogged), std::string::npos) << Log(mail);
    }
    EXPECT_TRUE(client.Running());
    client.Kill();
  }
}

TEST_F(SingleInstanceTest, FirstStartChoosesTheDefaultMailRoot) {
  // No mail root setting: the documents folder plus "My Cargolane" is chosen, stored and made
  // (0700), then the network check runs (its verdict box waits for a person here).
  const std::string home = sandbox_.Path("home");
  KTMkDir(home, 0700);
  std::map<std::string, std::string> env = env_;
  env["HOME"] = home;
  env["XDG_DOCUMENTS_DIR"] = "";
  env["XDG_CONFIG_HOME"] = home + "/.config";
  // Without a settings folder of its own the copy is the desktop's one: its socket goes to the
  // temporary folder, which is this test's own here, so that no other copy on the machine takes
  // the start over.
  env["TMPDIR"] = sandbox_.path();
  Child client;
  ASSERT_TRUE(client.Start({ClientBinary()}, env, sandbox_.Path("first-start.out")));
  const std::string root = home + "/Documents/My Cargolane";
  const std::string conf = home + "/.config/Cargolane/cargolane.conf";
  // The setting is stored first, the folder made right after it.
  struct stat st {};
  EXPECT_TRUE(e2e::WaitFor(
      [&] {
        return e2e::Slurp(conf).find("Mail%20Root%20Directory=" + root) != std::string::npos &&
               stat(root.c_str(), &st) == 0;
      },
      30))
      << e2e::Slurp(conf) << client.Err();
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(e2e::WaitFor([&] { return e2e::Slurp(root + "/log1.dat").size() > 0; }, 10));
  EXPECT_NE(e2e::Slurp(conf).find("Client%20Machine%20Id={"), std::string::npos) << e2e::Slurp(conf);
  EXPECT_TRUE(client.Running());
  client.Kill();
}

}  // namespace
