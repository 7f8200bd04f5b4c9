// What a new user meets on the command line, against the real service on loopback: passwords
// typed at a real pseudo-terminal, every failure in one line, Ctrl-C, the receiver checks at Send.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

// A command run on a pseudo-terminal: its standard input, output and error are the terminal.
class PtyRun {
 public:
  PtyRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
         int columns = 120) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (env.count(key) == 0 && key != "CARGOLANE_PASSWORD" && key != "CARGOLANE_NEW_PASSWORD")
        envText.push_back(kv);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<std::string> argsCopy = args;
    std::vector<char*> argv;
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& kv : envText) envp.push_back(kv.data());
    envp.push_back(nullptr);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 40;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~PtyRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads until the output seen so far holds text (at most seconds).
  bool WaitFor(const std::string& text, int seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (seen_.find(text, from_) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return seen_.find(text, from_) != std::string::npos;
      seen_.append(buf, static_cast<size_t>(n));
    }
    from_ = seen_.find(text, from_) + text.size();
    return true;
  }
  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Whether the terminal echoes what is typed now.
  bool Echoes() {
    termios t{};
    tcgetattr(master_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // The exit status after the output is read to its end (bounded).
  int Wait(int seconds = 30) {
    WaitFor("\x01never\x01", 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[512];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) seen_.append(buf, static_cast<size_t>(n));
      }
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
  size_t from_ = 0;
};

// The number of lines of text.
size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class CliFirstHourTest : public E2eTest {
 protected:
  void SetUp() override { StartAll(false); }

  // A client configured for the service, with no account yet.
  std::unique_ptr<Client> Fresh(const std::string& name, const std::string& email) {
    auto c = std::make_unique<Client>(sandbox_.Path(name), email);
    std::string out, err;
    const std::vector<std::vector<std::string>> steps = {
        {"set-root", c->MailRoot()},
        {"config", "set", "Service/ControlHost", "127.0.0.1"},
        {"config", "set", "Service/ControlPort", std::to_string(server_->controlPort())},
        {"config", "set", "Service/TrustAnchor", server_->dir() + "/ca.pem"},
    };
    for (const auto& step : steps) EXPECT_EQ(c->Run(step, &out, &err), 0) << err;
    return c;
  }
};

TEST_F(CliFirstHourTest, PasswordsAtATerminalArePromptedHiddenAndAskedTwice) {
  auto carol = Fresh("carol", "carol@example.org");
  const std::string typed = "Tangerine42";
  {
    PtyRun run(carol->Args({"signup", "--email", carol->email(), "--first", "Carol", "--last", "Test"}), {});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitFor("New password for carol@example.org: ")) << run.seen();
    EXPECT_FALSE(run.Echoes());
    run.Type(typed + "\n");
    ASSERT_TRUE(run.WaitFor("Type it again: ")) << run.seen();
    EXPECT_FALSE(run.Echoes());
    run.Type(typed + "\n");
    EXPECT_EQ(run.Wait(), 0) << run.seen();
    EXPECT_NE(run.seen().find("Ok, you're ready"), std::string::npos) << run.seen();
    // Nothing typed was shown.
    EXPECT_EQ(run.seen().find(typed), std::string::npos) << run.seen();
  }
  // The account works with the password typed: passwd asks for the current one, then twice.
  struct Case {
    const char* name;
    std::string current;
    std::string first;
    std::string second;  // "" when no second prompt may come
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"too short", typed, "short7x", "", 1, "a new password needs at least 8 characters"},
      {"the two differ", typed, "Clementine1", "Clementine2", 1, "the two passwords typed differ"},
      {"wrong current password", "Wrong-one-9", "Clementine1", "Clementine1", 1, "refuses the old password"},
      {"changed", typed, "Clementine1", "Clementine1", 0, "Password successfully changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyRun run(carol->Args({"passwd"}), {});
    ASSERT_TRUE(run.WaitFor("Current password of carol@example.org: ")) << run.seen();
    run.Type(c.current + "\n");
    ASSERT_TRUE(run.WaitFor("New password: ")) << run.seen();
    run.Type(c.first + "\n");
    if (!c.second.empty()) {
      ASSERT_TRUE(run.WaitFor("Type it again: ")) << run.seen();
      run.Type(c.second + "\n");
    }
    EXPECT_EQ(run.Wait(), c.status) << run.seen();
    EXPECT_NE(run.seen().find(c.says), std::string::npos) << run.seen();
    if (c.second.empty()) {
      EXPECT_EQ(run.seen().find("Type it again"), std::string::npos) << run.seen();
    }
    for (const std::string& secret : {c.current, c.first, c.second}) {
      if (!secret.empty()) {
        EXPECT_EQ(run.seen().find(secret), std::string::npos) << run.seen();
      }
    }
  }
  // Scripts still give it on standard input (no terminal), and the new password is the one in force.
  std::string out, err;
  EXPECT_EQ(carol->Run({"quota"}, &out, &err), 0) << err;
  // Ctrl-C at the prompt gives the terminal its echo back and ends with 130.
  PtyRun run(carol->Args({"passwd"}), {});
  ASSERT_TRUE(run.WaitFor("Current password of carol@example.org: ")) << run.seen();
  EXPECT_FALSE(run.Echoes());
  run.Type("\x03");
  EXPECT_EQ(run.Wait(), 130) << run.seen();
}

TEST_F(CliFirstHourTest, ScriptsGiveNewPasswordsOnStandardInput) {
  auto dave = Fresh("dave", "dave@example.org");
  std::string out, err;
  // Two lines that differ are refused; one line (or two the same) is taken, short ones too.
  EXPECT_EQ(dave->Run({"signup", "--email", dave->email(), "--first", "D", "--last", "T"}, &out, &err, {},
                      "pw1\npw2\n"),
            1);
  EXPECT_EQ(err, "cargolane-cli: the two password lines differ; write the same password twice (more in " +
                     dave->MailRoot() + "/log1.dat)\n");
  EXPECT_EQ(dave->Run({"signup", "--email", dave->email(), "--first", "D", "--last", "T"}, &out, &err, {},
                      "pw1\npw1\n"),
            0)
      << err;
  EXPECT_EQ(dave->Run({"passwd"}, &out, &err, {}, "pw1\npw-new\n"), 0) << err;
  EXPECT_EQ(dave->Run({"quota"}, &out, &err), 0) << err;
}

TEST_F(CliFirstHourTest, EveryFailureIsOneLineNamingTheCauseAndWhatToDo) {
  auto carol = Fresh("carol", "carol@example.org");
  std::vector<std::string> eleven = {"send", "--subject", "s"};
  for (int i = 0; i < 11; ++i)
    eleven.insert(eleven.end(), {"--to", "r" + std::to_string(i) + "@example.org"});
  const std::string port = std::to_string(server_->controlPort());
  struct Case {
    const char* name;
    Client* who;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string line;  // the first line of standard error, whole
  };
  const Case cases[] = {
      {"mistyped option",
       sender_.get(),
       {"send", "--too", "bob@example.org"},
       {},
       2,
       "cargolane-cli: unknown option --too; did you mean --to?"},
      {"mistyped command",
       sender_.get(),
       {"lisst", "Inbox"},
       {},
       2,
       "cargolane-cli: unknown command \"lisst\"; did you mean list?"},
      {"sending to oneself",
       sender_.get(),
       {"send", "--to", "ANN@example.net", "--subject", "s"},
       {},
       1,
       "cargolane-cli: you cannot send a message to yourself (ann@example.net); give another receiver with "
       "--to"},
      {"eleven receivers",
       sender_.get(),
       eleven,
       {},
       1,
       "cargolane-cli: a message goes to at most 10 receivers and --to names 11; remove 1 or send it twice "
       "(nothing "
       "was queued)"},
      {"not an address",
       sender_.get(),
       {"send", "--to", "bob@example", "--subject", "s"},
       {},
       1,
       "cargolane-cli: \"bob@example\" is not an e-mail address; give the receiver as name@example.com"},
      {"refused password",
       carol.get(),
       {"add-account", "--email", "ann@example.net"},
       {{"CARGOLANE_PASSWORD", "not-anns-password"}},
       1,
       "cargolane-cli: the service refuses ann@example.net with this password (-1030): the address has an "
       "account "
       "with another password, or sign-up is closed; give its password with add-account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(c.who->Run(c.args, &out, &err, c.env), c.status) << err;
    const std::string first = err.substr(0, err.find('\n'));
    std::string want = c.line;
    if (c.status == 1 && first.find(" (more in ") != std::string::npos)
      want += first.substr(first.find(" (more in "));
    EXPECT_EQ(first, want);
    // A failure is its line alone; a usage error adds the command's usage.
    if (c.status == 1) {
      EXPECT_EQ(Lines(err), 1u) << err;
    }
    EXPECT_EQ(err.find("Sorry"), std::string::npos) << err;
    EXPECT_EQ(err.find("(code "), std::string::npos) << err;
  }
  // Nothing refused was queued, and no draft was left behind.
  EXPECT_TRUE(sender_->Jobs("Outgoing").empty());
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(sender_->MailRoot() + "/Drafts", ec)) << ec.message();

  // Without HOME (and without --config-dir) nothing is made in a shared directory.
  Child bare;
  const std::string outPath = sandbox_.Path("bare.out");
  ASSERT_TRUE(bare.Start({CliBinary(), "send", "--to", "bob@example.org", "/etc/hostname"},
                         {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}}, outPath));
  EXPECT_EQ(bare.Wait(30), 1);
  EXPECT_EQ(bare.Err(),
            "cargolane-cli: HOME is not set, so there is no settings directory; set HOME or give "
            "--config-dir DIR\n");

  // A settings directory the command makes is its owner's alone (it holds passwords.key).
  Child fresh;
  const std::string conf = sandbox_.Path("new/config");
  ASSERT_TRUE(fresh.Start({CliBinary(), "--config-dir", conf, "--mail-root", sandbox_.Path("new/mail"),
                           "send", "--to", "bob@example.org", "/etc/hostname"},
                          {}, sandbox_.Path("fresh.out")));
  EXPECT_EQ(fresh.Wait(30), 1);
  EXPECT_EQ(fresh.Err().rfind("cargolane-cli: no account in ", 0), 0u) << fresh.Err();
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A disabled account is named as such to whoever has its password, and only to them.
  ASSERT_EQ(std::system(
                (ServerBinary() + " admin --data '" + server_->dir() + "' disable ann@example.net >/dev/null")
                    .c_str()),
            0);
  std::string out, err;
  EXPECT_EQ(carol->Run({"add-account", "--email", "ann@example.net"}, &out, &err,
                       {{"CARGOLANE_PASSWORD", "pw-ann@example.net"}}),
            1);
  EXPECT_EQ(Lines(err), 1u) << err;
  EXPECT_EQ(
      err.rfind(
          "cargolane-cli: ann@example.net: the service has disabled this account (-1030; the password is "
          "right); ask the service's operator to enable it",
          0),
      0u)
      << err;
  EXPECT_EQ(carol->Run({"add-account", "--email", "ann@example.net"}, &out, &err,
                       {{"CARGOLANE_PASSWORD", "not-anns-password"}}),
            1);
  EXPECT_EQ(err.find("disabled"), std::string::npos) << err;
  EXPECT_NE(err.find("refuses ann@example.net with this password"), std::string::npos) << err;
  // quota, and the engine of the disabled account, say it in one line too; --until-idle ends with 1.
  EXPECT_EQ(sender_->Run({"quota"}, &out, &err), 1);
  EXPECT_EQ(Lines(err), 1u) << err;
  EXPECT_NE(err.find("ann@example.net: the service has disabled this account"), std::string::npos) << err;
  EXPECT_EQ(sender_->Run({"run", "--until-idle"}, &out, &err), 1);
  EXPECT_EQ(Lines(err), 1u) << err;
  EXPECT_NE(err.find("ann@example.net: the service has disabled this account"), std::string::npos) << err;

  // The service down: run --until-idle names the endpoint it cannot reach, once.
  ASSERT_EQ(server_->Stop(), 0);
  EXPECT_EQ(receiver_->Run({"run", "--until-idle"}, &out, &err), 1);
  EXPECT_EQ(Lines(err), 1u) << err;
  EXPECT_EQ(err.rfind("cargolane-cli: bob@example.org: cannot reach 127.0.0.1:" + port +
                          ": connection refused; is "
                          "the service running there?",
                      0),
            0u)
      << err;
  EXPECT_EQ(err.find("Sorry"), std::string::npos) << err;
}

// The router behind a slow relay: an upload of a few megabytes stays under way.
class CliSlowRouterTest : public E2eTest {
 protected:
  void SetUp() override { StartAll(true); }
};

TEST_F(CliSlowRouterTest, CtrlCEndsRunWithStatus130) {
  relay_->SetRate(50000);
  WriteNoise(sandbox_.Path("big.bin"), 4 << 20, 3);
  ASSERT_FALSE(Send({sandbox_.Path("big.bin")}).empty());
  for (const bool untilIdle : {true, false}) {
    SCOPED_TRACE(untilIdle ? "run --until-idle" : "run");
    std::vector<std::string> extra;
    if (untilIdle) extra.push_back("--until-idle");
    ASSERT_TRUE(sender_->StartEngine(extra));
    // The upload is under way (the job registered, its first bytes through the relay).
    ASSERT_FALSE(WaitRegistered(30).empty()) << Engines();
    ASSERT_TRUE(WaitFor([&] { return sender_->engine()->Out().find("upload") != std::string::npos; }, 30))
        << Engines();
    sender_->engine()->Signal(SIGINT);
    EXPECT_EQ(sender_->engine()->Wait(30), 130) << Engines();
    EXPECT_NE(sender_->engine()->Err().find("stopped by Ctrl-C"), std::string::npos) << Engines();
    // The transfer was left for the next run, not lost.
    EXPECT_FALSE(OnlyJob(*sender_, "Outgoing").empty());
  }
  // SIGTERM (a service manager's stop) stays a clean 0.
  ASSERT_TRUE(sender_->StartEngine());
  ASSERT_TRUE(
      WaitFor([&] { return sender_->engine()->Out().find("engine running") != std::string::npos; }, 30));
  EXPECT_EQ(sender_->StopEngine(), 0);
}

TEST_F(CliFirstHourTest, AnUnknownReceiverIsNamedInAWarning) {
  WriteNoise(sandbox_.Path("a.bin"), 1000, 7);
  std::string out, err;
  ASSERT_EQ(sender_->Run({"send", "--to", "bob@example.org, nobody@example.org", "--subject", "s",
                          sandbox_.Path("a.bin")},
                         &out, &err),
            0)
      << err;
  EXPECT_EQ(sender_->Run({"run", "--until-idle"}, &out, &err), 0) << err;
  EXPECT_NE(
      err.find("cargolane-cli: Warning: the service has no account for nobody@example.org. The message waits "
               "for them until it expires"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("bob@example.org"), std::string::npos) << err;
  EXPECT_EQ(Lines(err), 1u) << err;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// run --until-idle ends only once a file dropped into an outgoing map is sent and, at the
// receiver, once an incoming map's files are written.
TEST_F(CliFirstHourTest, UntilIdleWaitsForTheFolderMaps) {
  const std::string dropBox = sandbox_.Path("drop box");
  const std::string landing = sandbox_.Path("from ann");
  std::filesystem::create_directories(dropBox);
  std::filesystem::create_directories(landing);
  std::string out, err;
  ASSERT_EQ(
      sender_->Run({"map", "add", "--out", "--accounts", "bob@example.org", "--folder", dropBox}, &out, &err),
      0)
      << err;
  ASSERT_EQ(receiver_->Run({"map", "add", "--in", "--accounts", "ann@example.net", "--folder", landing}, &out,
                           &err),
            0)
      << err;
  std::ofstream(dropBox + "/report.txt", std::ios::binary) << "quarterly figures";
  ASSERT_EQ(sender_->Run({"run", "--until-idle"}, &out, &err), 0) << out << err;
  EXPECT_FALSE(std::filesystem::exists(dropBox + "/report.txt")) << out;
  EXPECT_EQ(sender_->Jobs("Sent").size(), 1u) << out;
  EXPECT_NE(out.find("sent to bob@example.org"), std::string::npos) << out;
  ASSERT_EQ(receiver_->Run({"run", "--until-idle"}, &out, &err), 0) << out << err;
  EXPECT_EQ(Slurp(landing + "/report.txt"), "quarterly figures") << out;
  EXPECT_TRUE(receiver_->Jobs("Temp").empty()) << out;
  ASSERT_EQ(receiver_->Jobs("Inbox").size(), 1u) << out;
  // Told once, as written into the mapped folder.
  EXPECT_NE(out.find("received into the mapped folder of its sender"), std::string::npos) << out;
  EXPECT_EQ(out.find("received into " + receiver_->Folder("Inbox")), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The lines a terminal would keep of screen: terminal controls and carriage returns dropped.
std::vector<std::string> ScreenLines(const std::string& screen) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
      i += 2;
      while (i < screen.size() && !(screen[i] >= '@' && screen[i] <= '~')) ++i;
      continue;
    }
    if (screen[i] == '\r') continue;
    if (screen[i] == '\n') {
      out.emplace_back();
      continue;
    }
    out.back() += screen[i];
  }
  return out;
}

// On a narrow terminal every progress row fits its width, shows a rate and the time left while the
// transfer runs, and no row of the job is left once its final line is out.
TEST_F(CliSlowRouterTest, ProgressRowsFitTheTerminalAndLeaveNothingBehind) {
  relay_->SetRate(300000);
  WriteNoise(sandbox_.Path("two.bin"), 1500000, 5);
  ASSERT_FALSE(
      Send({sandbox_.Path("two.bin")}, "A subject long enough to be cut on a terminal forty wide").empty());
  std::string out, err;
  ASSERT_EQ(sender_->Run({"run", "--until-idle"}, &out, &err), 0) << out << err;
  PtyRun run(receiver_->Args({"run", "--until-idle"}), {{"COLUMNS", "200"}}, 40);
  EXPECT_EQ(run.Wait(120), 0) << run.seen();
  const std::vector<std::string> lines = ScreenLines(run.seen());
  size_t rows = 0, rated = 0, final = std::string::npos;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.find("received into") != std::string::npos) final = i;
    // A row: the long form ("download 45% ...") or, on a narrow terminal, the short one ("down 45% ...").
    if (!std::regex_search(l, std::regex(" down(load)? [0-9]+%"))) continue;
    ++rows;
    // The terminal's width wins over COLUMNS, one column to spare.
    EXPECT_LE(l.size(), 39u) << l;
    if (std::regex_search(l, std::regex("/s"))) ++rated;
    EXPECT_EQ(final, std::string::npos) << "a row after the final line: " << l;
  }
  EXPECT_GE(rows, 3u) << run.seen();
  EXPECT_GE(rated, 1u) << run.seen();
  ASSERT_NE(final, std::string::npos) << run.seen();
  EXPECT_EQ(run.seen().find("\"\" download"), std::string::npos) << run.seen();
}

// A message queued while the service is down says why it waits.
TEST_F(CliSlowRouterTest, AWaitingTransferSaysWhy) {
  WriteNoise(sandbox_.Path("three.bin"), 1000, 6);
  ASSERT_FALSE(Send({sandbox_.Path("three.bin")}, "Queued").empty());
  ASSERT_EQ(server_->Stop(), 0);
  ASSERT_TRUE(sender_->StartEngine());
  EXPECT_TRUE(WaitFor(
      [&] {
        return sender_->engine()->Out().find("\"Queued\" upload waits: the service cannot be reached") !=
               std::string::npos;
      },
      30))
      << Engines();
  EXPECT_EQ(sender_->StopEngine(), 0);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The JSON of list and show: one key, one type per field in every command and folder; every
// date in ISO 8601 with its zone.
TEST_F(CliFirstHourTest, JsonHasOneTypePerKeyAndIsoDates) {
  WriteNoise(sandbox_.Path("photo.bin"), 5000, 8);
  std::string out, err;
  ASSERT_EQ(sender_->Run({"send", "--to", "bob@example.org", "--subject", "Photos", "--message", "m",
                          sandbox_.Path("photo.bin")},
                         &out, &err),
            0)
      << err;
  std::vector<nlohmann::json> objects;
  auto take = [&](Client& c, const std::vector<std::string>& args) {
    std::string o, e;
    ASSERT_EQ(c.Run(args, &o, &e), 0) << e;
    std::istringstream lines(o);
    for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  };
  take(*sender_, {"list", "--json", "Outgoing"});
  ASSERT_EQ(sender_->Run({"run", "--until-idle"}, &out, &err), 0) << err;
  ASSERT_EQ(receiver_->Run({"run", "--until-idle"}, &out, &err), 0) << err;
  const std::string sent = OnlyJob(*sender_, "Sent");
  const std::string got = OnlyJob(*receiver_, "Inbox");
  ASSERT_FALSE(got.empty());
  take(*sender_, {"list", "--json", "Sent"});
  take(*sender_, {"show", "--json", "Sent", sent});
  take(*receiver_, {"list", "--json", "Inbox"});
  take(*receiver_, {"show", "--json", "Inbox", got});
  ASSERT_EQ(objects.size(), 5u);
  const std::regex iso("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([+-][0-9]{2}:[0-9]{2}|Z)");
  std::map<std::string, nlohmann::json::value_t> types;
  for (const nlohmann::json& m : objects) {
    SCOPED_TRACE(m.dump());
    for (const char* key : {"folder", "job", "from", "to", "subject", "size", "read", "status", "statusCode",
                            "state", "damaged", "date"}) {
      EXPECT_TRUE(m.contains(key)) << key;
    }
    EXPECT_FALSE(m.contains("jobId"));
    EXPECT_TRUE(m["to"].is_array());
    EXPECT_EQ(m["to"], nlohmann::json::array({"bob@example.org"}));
    EXPECT_TRUE(std::regex_match(m["date"].get<std::string>(), iso)) << m["date"];
    if (m.contains("expires") && !m["expires"].is_null()) {
      EXPECT_TRUE(std::regex_match(m["expires"].get<std::string>(), iso)) << m["expires"];
    }
    for (const auto& [key, value] : m.items()) {
      if (value.is_null()) continue;  // "expires" before the service gave one
      auto [it, fresh] = types.try_emplace(key, value.type());
      EXPECT_EQ(it->second, value.type()) << key;
    }
  }
  EXPECT_EQ(objects[4]["state"], "received: the service has the receipt");
  EXPECT_TRUE(objects[4]["expires"].is_string());
  // The attachment is named as a path of this system; show in words says the state and where
  // the files are.
  EXPECT_EQ(objects[4]["attachments"][0]["name"], "photo.bin");
  ASSERT_EQ(receiver_->Run({"show", "Inbox", got}, &out, &err), 0) << err;
  EXPECT_NE(out.find("Status:   received: the service has the receipt (JOB_REPORTED, 70)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Attach:   photo.bin (5000 bytes)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Files:    " + receiver_->Folder("Inbox") + "/" + got + "/files\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find('\\'), std::string::npos) << out;

  // extract names where it wrote and replaces nothing without --force.
  const std::string target = sandbox_.Path("saved");
  ASSERT_EQ(receiver_->Run({"extract", "--to", target, "Inbox", got}, &out, &err), 0) << err;
  EXPECT_EQ(out, "extracted into " + target + ": photo.bin\n");
  std::ofstream(target + "/photo.bin", std::ios::binary | std::ios::trunc) << "mine";
  EXPECT_EQ(receiver_->Run({"extract", "--to", target, "Inbox", got}, &out, &err), 1);
  EXPECT_EQ(err.rfind("cargolane-cli: " + target +
                          " holds photo.bin already; nothing was written (give --force to "
                          "replace, or another --to)",
                      0),
            0u)
      << err;
  EXPECT_EQ(Slurp(target + "/photo.bin"), "mine");
  ASSERT_EQ(receiver_->Run({"extract", "--force", "--to", target, "Inbox", got}, &out, &err), 0) << err;
  EXPECT_EQ(Slurp(target + "/photo.bin"), Slurp(sandbox_.Path("photo.bin")));

  // The contacts the send added, then one added and one removed, as the desktop's list holds them.
  ASSERT_EQ(sender_->Run({"contacts"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "ann@example.net\nbob@example.org\n");
  ASSERT_EQ(sender_->Run({"contacts", "add", "carol@example.org"}, &out, &err), 0) << err;
  ASSERT_EQ(sender_->Run({"contacts", "remove", "bob@example.org"}, &out, &err), 0) << err;
  EXPECT_EQ(sender_->Run({"contacts", "remove", "bob@example.org"}, &out, &err), 1);
  EXPECT_EQ(err.rfind("cargolane-cli: no contact bob@example.org", 0), 0u) << err;
  EXPECT_EQ(sender_->Run({"contacts", "add", "not-an-address"}, &out, &err), 2);
  ASSERT_EQ(sender_->Run({"contacts", "list"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "ann@example.net\ncarol@example.org\n");
  EXPECT_EQ(Slurp(sender_->MailRoot() + "/ktcontacts.info"),
            "ann@example.net\tann@example.net/PC\ncarol@example.org\tcarol@example.org/PC\n");
}

}  // namespace
}  // namespace e2e
