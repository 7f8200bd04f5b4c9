// cargolane-server as systemd runs it, with the real process: the notices of a Type=notify
// service read from a NOTIFY_SOCKET of the test's own, a reload of the settings by SIGHUP, the
// clean stop, the start-up check of the routers' public addresses, "/healthz" with a storage that
// cannot answer, and the log's entries for the journal (a journal socket of the test's own in a
// mount namespace of the server's).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_peer.h"
#include "model/codes.h"
#include "support/pg_cluster.h"
#include "support/sandbox.h"

extern char** environ;

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

const std::string kBinary = std::string(CARGOLANE_BINARY_DIR) + "/server/cargolane-server";

// A unix datagram socket the test binds and reads: the service manager's or the journal's end.
class DatagramSink {
 public:
  explicit DatagramSink(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    bound_ = fd_ >= 0 && path.size() < sizeof addr.sun_path &&
             bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~DatagramSink() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or "" when none comes within seconds.
  std::string Next(int seconds) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) != 1) return "";
    std::string buf(65536, '\0');
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : "";
  }
  // The next datagram holding want, skipping others; "" when none comes within seconds.
  std::string NextWith(const std::string& want, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      std::string d = Next(1);
      if (d.find(want) != std::string::npos) return d;
    }
    return "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The server as a child with an environment of the test's, its standard output and error in
// files of their own.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const std::string& outPath,
        const std::string& errPath) {
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) envText.push_back(entry);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }
  // Waits at most 30 s for the end; the exit code, or -1 (killed, or still running).
  int Wait() {
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// The ports file's lines as "control" -> port, "router 0" -> port, ...
std::map<std::string, uint16_t> ReadPorts(const std::string& dataDir) {
  std::map<std::string, uint16_t> ports;
  std::istringstream in(ReadFile(dataDir + "/ports"));
  for (std::string line; std::getline(in, line);) {
    const size_t sp = line.rfind(' ');
    if (sp != std::string::npos) ports[line.substr(0, sp)] = static_cast<uint16_t>(std::stoi(line.substr(sp + 1)));
  }
  return ports;
}

bool Connects(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// One HTTP exchange with the web host: the whole reply.
std::string HttpGet(uint16_t port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

std::vector<std::string> LoopbackArgs(const std::string& dataDir) {
  return {kBinary,    "--data",      dataDir, "--control", "127.0.0.1:0", "--router",   "127.0.0.1:0", "--web",
          "127.0.0.1:0", "--echo", "127.0.0.1:0", "--scrypt-n", "1024"};
}

control_peer::Reply Register(uint16_t port, const std::string& dataDir, const std::string& email) {
  return control_peer::Exchange(port, dataDir + "/ca.pem", "Register", {{"Password", "pw"}, {"EMAIL", email}});
}

// READY=1 comes once every listener accepts and the ports file is there; SIGHUP is a reload
// (RELOADING=1, then READY=1) that applies the settings file's account rules; SIGTERM is
// STOPPING=1, exit 0 and no ports file.
TEST(ServiceManagerTest, NotifiesReadyReloadAndStop) {
  testing_support::Sandbox box;
  const std::string data = box.Path("data");
  const std::string conf = box.Path("cargolane-server.conf");
  WriteFile(conf, "# the system's settings\nallow-register = 1\n");
  DatagramSink manager(box.Path("notify"));
  ASSERT_TRUE(manager.bound());
  std::vector<std::string> args = LoopbackArgs(data);
  args.insert(args.end(), {"--config", conf});
  Child server(args, {{"NOTIFY_SOCKET", box.Path("notify")}}, box.Path("out"), box.Path("err"));

  const std::string ready = manager.NextWith("READY=1", 30);
  ASSERT_NE(ready, "") << ReadFile(box.Path("err"));
  // Nothing is to be waited for once the manager hears READY=1.
  const std::map<std::string, uint16_t> ports = ReadPorts(data);
  for (const char* service : {"control", "router 0", "web", "echo"}) {
    SCOPED_TRACE(service);
    ASSERT_EQ(ports.count(service), 1u) << ReadFile(data + "/ports");
    EXPECT_TRUE(Connects(ports.at(service)));
  }
  const uint16_t control = ports.at("control");
  EXPECT_EQ(Register(control, data, "ann@example.com").code, KT_SVR_RET_OK);

  // The settings file closes registration; a reload applies it.
  WriteFile(conf, "allow-register = 0\n");
  ASSERT_TRUE(server.Signal(SIGHUP));
  const std::string reloading = manager.Next(10);
  EXPECT_TRUE(std::regex_search(reloading, std::regex("(^|\n)RELOADING=1\nMONOTONIC_USEC=[1-9][0-9]*\n")))
      << reloading;
  const std::string readyAgain = manager.NextWith("READY=1", 10);
  EXPECT_NE(readyAgain.find("STATUS=serving"), std::string::npos) << readyAgain;
  EXPECT_EQ(Register(control, data, "bob@example.com").code, KT_SVR_RET_PASSWD_ERR);
  EXPECT_EQ(Register(control, data, "ann@example.com").code, KT_SVR_RET_ACCOUNT_EXISTS);

  // A settings file with an error: the reload says so and every setting in use stays.
  WriteFile(conf, "allow-register = 1\nquota-kb = many\n");
  ASSERT_TRUE(server.Signal(SIGHUP));
  const std::string failed = manager.NextWith("READY=1", 10);
  EXPECT_NE(failed.find("the last reload failed"), std::string::npos) << failed;
  EXPECT_NE(failed.find("quota-kb"), std::string::npos) << failed;
  EXPECT_EQ(Register(control, data, "bob@example.com").code, KT_SVR_RET_PASSWD_ERR);

  ASSERT_TRUE(server.Signal(SIGTERM));
  const std::string stopping = manager.NextWith("STOPPING=1", 10);
  EXPECT_NE(stopping, "");
  EXPECT_EQ(server.Wait(), 0) << ReadFile(box.Path("err"));
  struct stat st {};
  EXPECT_NE(stat((data + "/ports").c_str(), &st), 0) << "a clean stop leaves the ports file";
}

// A router whose public address does not resolve would be handed to clients that can never reach
// it: the start is refused with one line naming the router and the name, before anything listens.
TEST(ServiceManagerTest, RefusesARouterAddressThatDoesNotResolve) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string host;
    std::string router;
  };
  const std::vector<Case> cases = {
      {"the first public host", {"--public-host", "nowhere.invalid"}, "nowhere.invalid", "0"},
      {"a router's own", {"--router", "127.0.0.1:0", "--router", "far@127.0.0.1:0=far.invalid:80"}, "far.invalid", "far"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Sandbox box;
    const std::string data = box.Path("data");
    std::vector<std::string> args = {kBinary, "--data", data, "--control", "127.0.0.1:0", "--web", "off", "--echo", "off"};
    if (c.extra[0] != "--router") args.insert(args.end(), {"--router", "127.0.0.1:0"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    DatagramSink manager(box.Path("notify"));
    Child server(args, {{"NOTIFY_SOCKET", box.Path("notify")}}, box.Path("out"), box.Path("err"));
    EXPECT_EQ(server.Wait(), 1);
    const std::string err = ReadFile(box.Path("err"));
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "not one line: " << err;
    EXPECT_NE(err.find("data router " + c.router + ": its public address " + c.host + " does not resolve"),
              std::string::npos)
        << err;
    struct stat st {};
    EXPECT_NE(stat((data + "/ports").c_str(), &st), 0);
    EXPECT_EQ(manager.Next(0).find("READY=1"), std::string::npos);
  }
}

// "/healthz" asks the storage: a SQLite database that can no longer be read answers 503 with the
// reason, as long as it stays so.
TEST(ServiceManagerTest, HealthNamesASqliteDatabaseThatCannotBeRead) {
  testing_support::Sandbox box;
  const std::string data = box.Path("data");
  Child server(LoopbackArgs(data), {}, box.Path("out"), box.Path("err"));
  uint16_t web = 0;
  for (int i = 0; i < 300 && web == 0; ++i) {
    const auto ports = ReadPorts(data);
    if (ports.count("web") != 0) web = ports.at("web");
    if (web == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(web, 0) << ReadFile(box.Path("err"));
  const std::string ok = HttpGet(web, "/healthz");
  EXPECT_EQ(ok.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << ok;

  // The database file overwritten in place with bytes that are no database.
  {
    const int fd = open((data + "/cargolane.db").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string junk(8192, 'x');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    close(fd);
  }
  const std::string down = HttpGet(web, "/healthz");
  EXPECT_EQ(down.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << down;
  EXPECT_NE(down.find("the storage does not answer: the SQLite database " + data + "/cargolane.db is no SQLite database"),
            std::string::npos)
      << down;
  // The other pages do not depend on the storage.
  EXPECT_EQ(HttpGet(web, "/versions.txt").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
}

// Fields of the journal's native datagrams: "KEY=value\n", or "KEY\n" with a 64-bit little-endian
// length and the value (a value holding line feeds).
std::map<std::string, std::string> JournalFields(const std::string& d) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at < d.size()) {
    const size_t nl = d.find('\n', at);
    if (nl == std::string::npos) break;
    const std::string line = d.substr(at, nl - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      fields[line.substr(0, eq)] = line.substr(eq + 1);
      at = nl + 1;
      continue;
    }
    if (nl + 9 > d.size()) break;
    uint64_t len = 0;
    for (int i = 7; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(d[nl + 1 + static_cast<size_t>(i)]);
    if (nl + 9 + len > d.size()) break;
    fields[line] = d.substr(nl + 9, len);
    at = nl + 9 + len + 1;
  }
  return fields;
}

// The service under a journal (standard error is the stream JOURNAL_STREAM names): each log line
// an entry of its own with its priority and no time stamp of the log's, a PostgreSQL error of
// several lines one entry; "/healthz" answers 503 with the reason while PostgreSQL is down.
// The journal's socket is the test's, mounted where libsystemd sends in a mount namespace of the
// server's (root only).
TEST(ServiceManagerTest, JournalEntriesAndHealthWithPostgresStopped) {
  if (testing_support::PostgresOptedOut()) GTEST_SKIP() << "CARGOLANE_SKIP_POSTGRES=1";
  if (getuid() != 0 || system("command -v unshare >/dev/null") != 0) {
    GTEST_SKIP() << "needs root and unshare for a mount namespace";
  }
  std::string why;
  std::unique_ptr<testing_support::PgCluster> pg = testing_support::PgCluster::Own(why);
  ASSERT_TRUE(pg) << why;
  testing_support::Sandbox box;
  const std::string data = box.Path("data");
  const std::string journalDir = box.Path("journal");
  ASSERT_EQ(mkdir(journalDir.c_str(), 0755), 0);
  DatagramSink journal(journalDir + "/socket");
  ASSERT_TRUE(journal.bound());

  // Standard error is a file whose device and inode JOURNAL_STREAM names.
  const std::string errPath = box.Path("err");
  WriteFile(errPath, "");
  struct stat st {};
  ASSERT_EQ(stat(errPath.c_str(), &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::vector<std::string> args = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   "mount -t tmpfs none /run && mkdir -p /run/systemd/journal && "
                                   "mount --bind \"$0\" /run/systemd/journal && exec \"$@\"",
                                   journalDir};
  const std::vector<std::string> server = LoopbackArgs(data);
  args.insert(args.end(), server.begin(), server.end());
  args.insert(args.end(), {"--database", pg->NewDatabase()});
  // The child's standard error is opened without O_TRUNC's new inode: the same file.
  Child child(args, {{"JOURNAL_STREAM", stream}}, box.Path("out"), errPath);

  const std::string started = journal.NextWith("server: started", 30);
  ASSERT_NE(started, "") << ReadFile(errPath);
  std::map<std::string, std::string> f = JournalFields(started);
  EXPECT_EQ(f["PRIORITY"], "5");
  EXPECT_EQ(f["SYSLOG_IDENTIFIER"], "cargolane-server");
  EXPECT_TRUE(std::regex_match(f["MESSAGE"], std::regex(R"(T[0-9a-f]+ L30 server: started, control on port \[\d+\].*)")))
      << f["MESSAGE"];
  const uint16_t web = ReadPorts(data)["web"];
  ASSERT_NE(web, 0);
  EXPECT_EQ(HttpGet(web, "/healthz").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);

  ASSERT_TRUE(pg->Stop());
  const std::string down = HttpGet(web, "/healthz");
  EXPECT_EQ(down.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << down;
  EXPECT_NE(down.find("the storage does not answer: the PostgreSQL database failed a query"), std::string::npos)
      << down;
  // libpq's message of several lines ("... failed: ...\n\tIs the server running ...?") is one
  // entry of priority 3, held whole.
  bool multiLine = false;
  for (int i = 0; i < 20 && !multiLine; ++i) {
    const std::string entry = journal.NextWith("postgresql:", 5);
    if (entry.empty()) break;
    f = JournalFields(entry);
    const std::string& m = f["MESSAGE"];
    if (m.find('\n') == std::string::npos) continue;
    multiLine = true;
    EXPECT_EQ(f["PRIORITY"], "3");
    EXPECT_TRUE(std::regex_search(m, std::regex(R"(^T[0-9a-f]+ L40 postgresql: )"))) << m;
    EXPECT_FALSE(std::regex_search(m, std::regex(R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d)"))) << m;
  }
  EXPECT_TRUE(multiLine) << "no entry of several lines";
  // Standard error, the journal's stream, got none of the lines the journal took.
  EXPECT_EQ(ReadFile(errPath).find("postgresql:"), std::string::npos) << ReadFile(errPath);
  EXPECT_TRUE(child.Signal(SIGTERM));
  EXPECT_EQ(child.Wait(), 0);
}

// Standard error that is not the journal's stream keeps the log's lines as they are, time stamps
// included: with no JOURNAL_STREAM, and with one that names another file (a variable inherited
// by a process whose standard error went elsewhere).
TEST(ServiceManagerTest, StandardErrorThatIsNoJournalKeepsTheLogLines) {
  for (const bool otherStream : {false, true}) {
    SCOPED_TRACE(otherStream ? "JOURNAL_STREAM of another file" : "no JOURNAL_STREAM");
    testing_support::Sandbox box;
    const std::string data = box.Path("data");
    const std::string errPath = box.Path("err");
    WriteFile(box.Path("other"), "");
    struct stat st {};
    ASSERT_EQ(stat(box.Path("other").c_str(), &st), 0);
    std::map<std::string, std::string> env;
    if (otherStream) env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    Child server(LoopbackArgs(data), env, box.Path("out"), errPath);
    std::string err;
    for (int i = 0; i < 300 && err.find("server: started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      err = ReadFile(errPath);
    }
    EXPECT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.Wait(), 0);
    err = ReadFile(errPath);
    ASSERT_NE(err.find("server: started"), std::string::npos) << err;
    std::istringstream lines(err);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" L30 ") == std::string::npos) continue;
      ++count;
      EXPECT_TRUE(std::regex_match(line, std::regex(R"(^T[0-9a-f]+ \d\d/\d\d/\d\d-\d\d:\d\d:\d\d L30 .*)"))) << line;
    }
    EXPECT_GE(count, 2) << err;  // "started" and "stopping" at least
  }
}

}  // namespace
