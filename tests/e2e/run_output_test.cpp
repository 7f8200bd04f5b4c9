// What "run" shows while transfers run, read from real processes: on a pseudo-terminal one line
// per job redrawn in place (percent rising to 100, a rate) and a final line; without a terminal
// plain lines (no carriage return, no terminal control); with --json one parseable object per
// event.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

extern char** environ;

namespace {

using e2e::WaitFor;

// Runs args on a pseudo-terminal until it exits (at most seconds); returns its exit status (-1
// on time-out) and everything it wrote to the terminal.
int RunOnTerminal(const std::vector<std::string>& args, int seconds, std::string* screen) {
  int master = -1;
  winsize ws{};
  ws.ws_col = 160;
  ws.ws_row = 40;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return -2;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the terminal closed: the program ended
      screen->append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      close(master);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  return -1;
}

std::vector<int> Percents(const std::string& text, const std::string& direction) {
  std::vector<int> out;
  const std::regex re(direction + " ([0-9]+)%[ \n]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

class RunOutputTest : public e2e::E2eTest {
 protected:
  void SetUp() override {
    StartAll(true);
    if (HasFatalFailure()) return;
    relay_->SetRate(400000);  // a 1.6 MB package takes about four seconds each way
  }
  // Sends one noise file from ann; the packing is shown as plain lines from 0 to 100%.
  void SendOne(const std::string& name, uint32_t seed) {
    const std::string src = sandbox_.Path(name);
    e2e::WriteNoise(src, 1600000, seed);
    std::string out, err;
    ASSERT_EQ(sender_->Run({"send", "--to", "bob@example.org", "--subject", "Report " + name, "--message", "m", src},
                           &out, &err),
              0)
        << err;
    const std::vector<int> packing = Percents(" " + err, "packing");
    ASSERT_FALSE(packing.empty()) << err;
    EXPECT_TRUE(std::is_sorted(packing.begin(), packing.end())) << err;
    EXPECT_EQ(packing.back(), 100) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  }
};

TEST_F(RunOutputTest, TerminalRedrawsThePlainOutputDoesNot) {
  SendOne("one.bin", 21);
  if (HasFatalFailure()) return;
  // Not a terminal: plain lines.
  std::string out, err;
  ASSERT_EQ(sender_->Run({"run", "--until-idle"}, &out, &err), 0) << out << err;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  const std::vector<int> up = Percents(out, "upload");
  ASSERT_GE(up.size(), 2u) << out;
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end())) << out;
  EXPECT_EQ(up.back(), 100) << out;
  EXPECT_NE(out.find("\"Report one.bin\" sent to bob@example.org\n"), std::string::npos) << out;

  // A terminal: the line is redrawn in place, rising to 100%, with a rate, then the final line.
  std::string screen;
  ASSERT_EQ(RunOnTerminal(receiver_->Args({"run", "--until-idle"}), 120, &screen), 0) << screen;
  const std::vector<int> down = Percents(screen, "download");
  ASSERT_GE(down.size(), 3u) << screen;
  EXPECT_TRUE(std::is_sorted(down.begin(), down.end())) << screen;
  EXPECT_LT(down.front(), 100) << screen;
  EXPECT_EQ(down.back(), 100) << screen;
  EXPECT_NE(screen.find("\x1b[1A\r\x1b[J"), std::string::npos) << "no redraw in place";
  EXPECT_TRUE(std::regex_search(screen, std::regex("download [0-9]+% [^\\n]*, [0-9.]+ [KM]?i?B/s, [0-9]+:[0-9]{2} left")))
      << screen;
  const std::string jobId = OnlyJob(*receiver_, "Inbox");
  EXPECT_NE(screen.find("\"Report one.bin\" received into " + receiver_->Folder("Inbox") + "/" + jobId + "/files"),
            std::string::npos)
      << screen;
}

TEST_F(RunOutputTest, JsonEventsParse) {
  SendOne("two.bin", 22);
  if (HasFatalFailure()) return;
  std::string out, err;
  ASSERT_EQ(sender_->Run({"run", "--until-idle", "--json"}, &out, &err), 0) << out << err;
  ASSERT_EQ(receiver_->Run({"run", "--until-idle", "--json"}, &out, &err), 0) << out << err;
  std::istringstream lines(out);
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(e.is_discarded());
    events.push_back(e);
  }
  ASSERT_GE(events.size(), 3u) << out;
  int lastPercent = -1;
  int progress = 0;
  for (const nlohmann::json& e : events) {
    if (e["event"] != "progress") continue;
    ++progress;
    EXPECT_EQ(e["direction"], "download");
    EXPECT_GT(e["size"].get<int64_t>(), 1600000);  // the package: the file and the letter
    EXPECT_GE(e["percent"].get<int>(), lastPercent);
    lastPercent = e["percent"].get<int>();
  }
  EXPECT_GE(progress, 2) << out;
  const nlohmann::json& done = events[events.size() - 2];
  EXPECT_EQ(done["event"], "done") << out;
  EXPECT_EQ(done["result"], "received");
  EXPECT_EQ(done["job"], OnlyJob(*receiver_, "Inbox"));
  EXPECT_EQ(events.back(), (nlohmann::json{{"event", "idle"}, {"exit", 0}}));

  // list and show speak JSON too.
  ASSERT_EQ(receiver_->Run({"list", "--json", "Inbox"}, &out, &err), 0) << err;
  nlohmann::json row = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(row.is_discarded()) << out;
  EXPECT_EQ(row["subject"], "Report two.bin");
  EXPECT_EQ(row["from"], "ann@example.net");
  ASSERT_EQ(receiver_->Run({"show", "--json", "Inbox", OnlyJob(*receiver_, "Inbox")}, &out, &err), 0) << err;
  nlohmann::json msg = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(msg.is_discarded()) << out;
  EXPECT_EQ(msg["to"], nlohmann::json::array({"bob@example.org"}));
  EXPECT_EQ(msg["text"], "m");
  ASSERT_EQ(msg["attachments"].size(), 1u);
  EXPECT_EQ(msg["attachments"][0]["size"], 1600000);
}

}  // namespace
