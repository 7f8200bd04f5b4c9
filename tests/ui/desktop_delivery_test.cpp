// One delivery through the windows of two real desktop clients: Ann's and Bob's "cargolane"
// processes draw on a private Xvfb against a local cargolane-server; the test types and clicks
// into their windows as a person would (xdotool). Ann writes a message with a folder attached and
// sends it; Bob's client receives it, Bob opens it in a window of its own and saves its
// attachments into a folder, which then holds the folder byte for byte.
//
// The accounts and settings are prepared with cargolane-cli (the two clients share its settings
// files). Clicks land on places of the windows that their layout fixes (a tree row, a list row,
// an empty part of the button row); keys do the rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/job.h"
#include "store/job_info.h"
#include "support/sandbox.h"
#include "support/server_process.h"
#include "xvfb_display.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace {

const std::string kBin = CARGOLANE_BINARY_DIR;

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its standard output.
std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

// One person: settings directory, mail root, and the desktop client while it runs.
struct Person {
  std::string email;
  std::string config;
  std::string root;
  std::string home;  // empty: the test's own HOME
  pid_t pid = -1;

};

class DesktopDeliveryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Person* p : {&ann_, &bob_}) {
      if (p->pid <= 0) continue;
      kill(p->pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && waitpid(p->pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(p->pid, SIGKILL);
      waitpid(p->pid, &status, 0);
    }
  }

  // The settings that reach the loopback service, each "config set KEY VALUE".
  void Configure(const Person& p, const std::vector<std::string>& settings) {
    const std::string cli = kBin + "/cli/cargolane-cli --config-dir " + Quote(p.config) + " ";
    for (const std::string& args : settings) {
      int status = 0;
      const std::string out = Capture(cli + args + " 2>&1", &status);
      ASSERT_EQ(status, 0) << args << ": " << out;
    }
  }

  void Prepare(Person* p, const std::string& name) {
    p->email = name + "@example.org";
    p->config = sandbox_.Path(name + "/config");
    p->root = sandbox_.Path(name + "/mail");
    const std::string cli = kBin + "/cli/cargolane-cli --config-dir " + Quote(p->config) + " ";
    const std::string control = std::to_string(server_->Port("control"));
    for (const std::string& args :
         {"set-root " + Quote(p->root), std::string("config set Service/ControlHost 127.0.0.1"),
          "config set Service/ControlPort " + control, std::string("config set Service/WebHost 127.0.0.1:1"),
          "config set Service/TrustAnchor " + Quote(server_->dir() + "/ca.pem")}) {
      int status = 0;
      Capture(cli + args + " 2>&1", &status);
      ASSERT_EQ(status, 0) << args;
    }
    int status = 0;
    std::string out = Capture("CARGOLANE_PASSWORD=secret1 " + cli + "signup --email " + p->email +
                                  " --first A --last B 2>&1",
                              &status);
    ASSERT_EQ(status, 0) << out;
  }

  // Starts the person's desktop client (or, while it runs, hands it args as a second start).
  pid_t Desktop(const Person& p, const std::vector<std::string>& args, bool wait) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", display_.name().c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      if (!p.home.empty()) {
        setenv("HOME", p.home.c_str(), 1);
        unsetenv("XDG_DOCUMENTS_DIR");
      }
      unsetenv("CARGOLANE_KEY_FILE");  // the client finds the key beside --config-dir, as the CLI does
      const std::string log = sandbox_.Path("desktop-" + p.email + ".out");
      FILE* out = freopen(log.c_str(), "a", stdout);
      FILE* err = freopen(log.c_str(), "a", stderr);
      (void)out;
      (void)err;
      std::vector<std::string> all = {kBin + "/ui/cargolane", "--config-dir", p.config};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (wait && pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    return pid;
  }

  std::string X(const std::string& args) {
    return Capture("DISPLAY=" + display_.name() + " xdotool " + args + " 2>/dev/null");
  }
  // The visible windows named exactly name (of pid when given).
  std::vector<std::string> Windows(const std::string& name, pid_t pid = -1) {
    std::string args = "search --all --onlyvisible ";
    if (pid > 0) args += "--pid " + std::to_string(pid) + " ";
    std::istringstream lines(X(args + "--name " + Quote("^" + name + "$")));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  std::string WaitWindow(const std::string& name, pid_t pid = -1) {
    std::string id;
    WaitFor(
        [&] {
          std::vector<std::string> w = Windows(name, pid);
          if (!w.empty()) id = w.back();
          return !id.empty();
        },
        20);
    return id;
  }
  void Click(const std::string& window, int x, int y, int times = 1) {
    X("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click --repeat " +
      std::to_string(times) + " --delay 80 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // The whole screen as PNG at path (this program's own --grab-screen).
  bool Grab(const std::string& path) {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    int status = 0;
    Capture("DISPLAY=" + display_.name() + " " + Quote(std::string(self, static_cast<size_t>(n))) +
                " --grab-screen " + Quote(path) + " 2>&1",
            &status);
    return status == 0 && fs::exists(path);
  }
  // With CARGOLANE_SCREENSHOT_DIR set, the whole screen as <dir>/delivery-<name>.png (to see where
  // a run stopped).
  void Shot(const std::string& name) {
    const char* dir = std::getenv("CARGOLANE_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    Grab(std::string(dir) + "/delivery-" + name + ".png");
  }
  void Type(const std::string& text) { X("type --delay 15 " + Quote(text)); }
  void Keys(const std::string& keys) {
    X("key " + keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  // Every file below dir (relative path -> bytes).
  static std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      const std::string rel = fs::relative(e.path(), dir).string();
      out[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
    }
    return out;
  }

  testing_support::Sandbox sandbox_;
  testing_support::Sandbox serverDir_;
  std::unique_ptr<testing_support::ServerProcess> server_;
  XvfbDisplay display_;
  Person ann_;
  Person bob_;
};

TEST_F(DesktopDeliveryTest, FolderSentFromOneWindowIsReceivedOpenedAndExtractedInTheOther) {
  server_ = std::make_unique<testing_support::ServerProcess>(kBin + "/server/cargolane-server", serverDir_.path());
  ASSERT_TRUE(server_->Start({"--scrypt-n", "16", "--quiet", "1"})) << server_->Output();
  ASSERT_NO_FATAL_FAILURE(Prepare(&ann_, "ann"));
  ASSERT_NO_FATAL_FAILURE(Prepare(&bob_, "bob"));
  ASSERT_TRUE(display_.Start(2100, 1000)) << "Xvfb did not start";

  const std::string sample = sandbox_.Path("sample/Holiday photos");
  fs::create_directories(sample + "/day 2");
  std::string photo(300000, '\0');
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 7919) % 251);
  WriteFile(sample + "/beach.jpg", photo);
  WriteFile(sample + "/day 2/notes.txt", "second day\n");

  ann_.pid = Desktop(ann_, {"--launch"}, false);
  const std::string annMain = WaitWindow("Cargolane", ann_.pid);
  ASSERT_FALSE(annMain.empty()) << ReadFile(sandbox_.Path("desktop-" + ann_.email + ".out"));
  bob_.pid = Desktop(bob_, {"--launch"}, false);
  const std::string bobMain = WaitWindow("Cargolane", bob_.pid);
  ASSERT_FALSE(bobMain.empty()) << ReadFile(sandbox_.Path("desktop-" + bob_.email + ".out"));
  X("windowmove " + bobMain + " 1050 0");

  // Ann: a second start with the folder opens "New Message" with it attached in her client.
  Desktop(ann_, {sample}, true);
  const std::string compose = WaitWindow("New Message", ann_.pid);
  ASSERT_FALSE(compose.empty());
  Click(compose, 690, 548);  // the empty end of the button row: the window takes the keys, To has them
  Type("bob@example.org");
  Keys("Tab");
  Type("Holiday photos");
  Keys("Tab Tab");
  Type("The pictures of the beach.");
  Keys("ctrl+Return");
  const std::string sent = ann_.root + "/" + ann_.email + "/Sent";
  ASSERT_TRUE(WaitFor([&] { return Entries(sent).size() == 1; }, 60)) << "Ann's message did not reach Sent";
  EXPECT_TRUE(Entries(ann_.root + "/Drafts").empty());
  {
    Job job;
    InitJob(&job);
    ASSERT_EQ(getJobFromFile(sent + "/" + Entries(sent)[0] + "/info", &job), 0);
    ASSERT_EQ(job.nReceivers, 1);
    EXPECT_EQ(job.receiverEmail[0], bob_.email);
    EXPECT_EQ(job.senderEmail, ann_.email);
  }
  // The delivery notice is up; Return closes it and the "New Message" window is gone.
  WaitFor([&] { return Windows("Cargolane", ann_.pid).size() == 2; }, 10);
  Shot("1-sent");
  Keys("Return");
  EXPECT_TRUE(WaitFor([&] { return Windows("New Message", ann_.pid).empty(); }, 10));

  // Bob: Send & Receive by a second start with "--launch" until the message is in his Inbox.
  const std::string inbox = bob_.root + "/" + bob_.email + "/Inbox";
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<std::string> jobs = Entries(inbox);
        if (jobs.size() == 1 && fs::exists(inbox + "/" + jobs[0] + "/files")) return true;
        // Each Send & Receive makes the next keep-alive due a second later; asking again before it ran
        // would put it off again.
        Desktop(bob_, {"--launch"}, true);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        return false;
      },
      90))
      << "the message did not arrive in Bob's Inbox; his store:\n"
      << Capture("find " + Quote(bob_.root)) << "\nhis log:\n"
      << ReadFile(bob_.root + "/log1.dat") << "\nAnn's log:\n" << ReadFile(ann_.root + "/log1.dat");
  const std::string job = Entries(inbox)[0];

  // Bob opens the message: "InBox (1)" in the folder tree, then a double click on its row.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the tree shows the new count
  Click(bobMain, 80, 119);
  Click(bobMain, 500, 97, 2);
  const std::string opened = WaitWindow("Holiday photos", bob_.pid);
  ASSERT_FALSE(opened.empty()) << "the message did not open in a window of its own";

  // Save Attachments (Ctrl+S) into a folder typed into the folder chooser.
  const std::string target = sandbox_.Path("extracted");
  fs::create_directories(target);
  X("windowmove " + opened + " 1100 120");
  Click(opened, 690, 548);
  Keys("ctrl+s");
  Shot("2-opened");
  ASSERT_FALSE(WaitWindow("Please Choose a Destination Folder", bob_.pid).empty());
  Type(target);
  Shot("3-chooser");
  Keys("Return");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(target + "/Holiday photos/day 2/notes.txt"); }, 30));
  EXPECT_TRUE(WaitFor([&] { return Windows("Cargolane", bob_.pid).size() == 2; }, 10));  // "successfully extracted"
  EXPECT_EQ(Tree(target + "/Holiday photos"), Tree(sample));
  EXPECT_EQ(ReadFile(inbox + "/" + job + "/letter"), "Holiday photos\nThe pictures of the beach.");
}

// The first start against a self-hosted service on loopback, which public sites and echo hosts do
// not stand for: the network check asks the service itself, finds it directly, writes no proxy and
// opens the Accounts dialog.
TEST_F(DesktopDeliveryTest, FirstStartOnALoopbackServiceWritesNoProxyAndOpensTheAccountsDialog) {
  server_ = std::make_unique<testing_support::ServerProcess>(kBin + "/server/cargolane-server", serverDir_.path());
  ASSERT_TRUE(server_->Start({"--scrypt-n", "16", "--quiet", "1", "--web", "127.0.0.1:0"})) << server_->Output();
  ASSERT_TRUE(display_.Start(1280, 900)) << "Xvfb did not start";
  ann_.email = "ann@example.org";
  ann_.config = sandbox_.Path("ann/config");
  ann_.home = sandbox_.Path("ann/home");
  fs::create_directories(ann_.home);
  // No mail root yet (a first start); every probe stays on loopback: the public ones point at a
  // port where nothing listens.
  const std::string nothing = "127.0.0.1:1";
  ASSERT_NO_FATAL_FAILURE(Configure(
      ann_, {"config set Service/ControlHost 127.0.0.1",
             "config set Service/ControlPort " + std::to_string(server_->Port("control")),
             std::string("config set Service/WebHost 127.0.0.1"),
             "config set Service/WebPort " + std::to_string(server_->Port("web")),
             "config set Service/TrustAnchor " + Quote(server_->dir() + "/ca.pem"),
             "config set Service/ProbeWebHostAddress " + nothing, "config set Service/ProbeSite1 " + nothing,
             "config set Service/ProbeSite1Address " + nothing, "config set Service/ProbeSite2 " + nothing,
             "config set Service/ProbeSite2Address " + nothing, "config set Service/ProbeEchoHost2 " + nothing,
             std::string("config set Service/ProbeCtrlEchoPort 1")}));

  ann_.pid = Desktop(ann_, {}, false);
  const std::string accounts = WaitWindow("Accounts", ann_.pid);
  // Kept as <build>/tests/ui/screenshots/first_start.png to be looked at.
  fs::create_directories(kBin + "/tests/ui/screenshots");
  EXPECT_TRUE(Grab(kBin + "/tests/ui/screenshots/first_start.png"));
  ASSERT_FALSE(accounts.empty()) << "no Accounts dialog; the windows: " << X("search --onlyvisible --name .")
                                 << ReadFile(sandbox_.Path("desktop-" + ann_.email + ".out"));
  EXPECT_TRUE(Windows("Information", ann_.pid).empty()) << "a network verdict was shown";
  // The mail root was chosen in the home folder; nothing there names a proxy.
  const std::map<std::string, std::string> files = Tree(ann_.home);
  bool root = false;
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(path.find("proxyInfo.txt"), std::string::npos) << path << ": " << bytes;
    if (path.size() >= 8 && path.compare(path.size() - 8, 8, "log1.dat") == 0) {
      root = true;
      EXPECT_NE(bytes.find("the service answers directly"), std::string::npos) << bytes;
    }
  }
  EXPECT_TRUE(root) << "no mail root with a log below " << ann_.home;
}

// A message queued by cargolane-cli beside a running desktop client is uploaded within seconds:
// the client, holding the store's lock, serves the wake socket that the command line rings.
TEST_F(DesktopDeliveryTest, CliSendBesideTheDesktopClientIsUploadedWithinSeconds) {
  server_ = std::make_unique<testing_support::ServerProcess>(kBin + "/server/cargolane-server", serverDir_.path());
  ASSERT_TRUE(server_->Start({"--scrypt-n", "16", "--quiet", "1"})) << server_->Output();
  ASSERT_NO_FATAL_FAILURE(Prepare(&ann_, "ann"));
  ASSERT_NO_FATAL_FAILURE(Prepare(&bob_, "bob"));
  ASSERT_TRUE(display_.Start(1280, 900)) << "Xvfb did not start";

  ann_.pid = Desktop(ann_, {}, false);
  ASSERT_FALSE(WaitWindow("Cargolane", ann_.pid).empty()) << ReadFile(sandbox_.Path("desktop-" + ann_.email + ".out"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(ann_.root + "/engine.sock"); }, 20)) << "the client serves no wake socket";

  const std::string file = sandbox_.Path("notes.txt");
  WriteFile(file, "beside the desktop\n");
  const std::string cli = kBin + "/cli/cargolane-cli --config-dir " + Quote(ann_.config) + " ";
  int status = 0;
  const auto sentAt = std::chrono::steady_clock::now();
  const std::string out =
      Capture(cli + "send --to " + bob_.email + " --subject Beside --message Hello " + Quote(file) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("no engine runs"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not answer"), std::string::npos) << out;  // the client's engine heard it
  const std::string sent = ann_.root + "/" + ann_.email + "/Sent";
  ASSERT_TRUE(WaitFor([&] { return Entries(sent).size() == 1; }, 15))
      << "not uploaded within 15 s; " << out << "\nAnn's log:\n" << ReadFile(ann_.root + "/log1.dat");
  const auto seconds =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt).count()) /
      1000.0;
  std::printf("queued beside the desktop client, in Sent after %.1f s\n", seconds);
}

// The service goes down while the desktop client runs: a message queued then waits (the status bar
// names the service that cannot be reached), and once the service is back on its address the
// client notices within its next try and the message is announced and uploaded at once, not at
// the engine's periodic scan minutes later.
TEST_F(DesktopDeliveryTest, AMessageQueuedDuringAnOutageIsSentOnceTheServiceIsBack) {
  server_ = std::make_unique<testing_support::ServerProcess>(kBin + "/server/cargolane-server", serverDir_.path());
  ASSERT_TRUE(server_->Start({"--scrypt-n", "16", "--quiet", "1"})) << server_->Output();
  ASSERT_NO_FATAL_FAILURE(Prepare(&ann_, "ann"));
  ASSERT_NO_FATAL_FAILURE(Prepare(&bob_, "bob"));
  const std::string control = "127.0.0.1:" + std::to_string(server_->Port("control"));
  const std::string router = "127.0.0.1:" + std::to_string(server_->Port("router", 0));
  server_->Stop();
  ASSERT_TRUE(display_.Start(1280, 900)) << "Xvfb did not start";
  ann_.pid = Desktop(ann_, {}, false);
  const std::string window = WaitWindow("Cargolane", ann_.pid);
  ASSERT_FALSE(window.empty()) << ReadFile(sandbox_.Path("desktop-" + ann_.email + ".out"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(ann_.root + "/engine.sock"); }, 20)) << "the client serves no wake socket";

  const std::string file = sandbox_.Path("notes.txt");
  WriteFile(file, "during the outage\n");
  const std::string cli = kBin + "/cli/cargolane-cli --config-dir " + Quote(ann_.config) + " ";
  int status = 0;
  const std::string out =
      Capture(cli + "send --to " + bob_.email + " --subject Outage --message Hello " + Quote(file) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  // The engine's try to announce it fails; its network box is answered as a person would.
  const std::string box = WaitWindow("Error Message", ann_.pid);
  fs::create_directories(kBin + "/tests/ui/screenshots");
  Grab(kBin + "/tests/ui/screenshots/outage.png");
  ASSERT_FALSE(box.empty()) << "no network box";
  X("windowfocus --sync " + box + " key Return");
  EXPECT_TRUE(WaitFor([&] { return Windows("Error Message", ann_.pid).empty(); }, 10)) << "the box stayed";
  const std::string outgoing = ann_.root + "/" + ann_.email + "/Outgoing";
  const std::string sent = ann_.root + "/" + ann_.email + "/Sent";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(Entries(sent).empty());
  EXPECT_EQ(Entries(outgoing).size(), 1u);

  // Back on the same addresses.
  const auto backAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->StartWith({"--control", control, "--router", router, "--web", "off", "--echo", "off",
                                  "--scrypt-n", "16", "--quiet", "1"}))
      << server_->Output();
  ASSERT_TRUE(WaitFor([&] { return Entries(sent).size() == 1; }, 60))
      << "not sent within 60 s of the service's return; Ann's log:\n" << ReadFile(ann_.root + "/log1.dat");
  const auto seconds =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - backAt).count()) /
      1000.0;
  std::printf("queued during the outage, in Sent %.1f s after the service came back\n", seconds);
}

}  // namespace
