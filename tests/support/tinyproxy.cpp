/*
 * Runs a tinyproxy child process for a test. Start picks a free port and passes it to StartOnce,
 * which writes the configuration, spawns the process and polls the port until a connection
 * succeeds; after a failed attempt another port is tried, up to five in all. pid_ and port_ are
 * set only on success, so a pid_ above zero means a child that Stop still has to end and reap.
 * error_ holds the latest recorded reason for a failure.
 */
#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

// A port that was free a moment ago.
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  // Binding to port 0 makes the kernel choose a port, and getsockname reads it back; the result
  // stays 0 when either call fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Tests only that a connect succeeds; no request is sent before the socket is closed.
bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Tinyproxy::Tinyproxy(std::string dir, TinyproxyOptions options)
    : dir_(std::move(dir)), options_(std::move(options)) {}

Tinyproxy::~Tinyproxy() {
  Stop();
}

std::string Tinyproxy::Log() const {
  std::ifstream in(logPath(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Tinyproxy::Start() {
  if (pid_ > 0) return true;
  if (::access(kBinary, X_OK) != 0) {
    error_ = std::string(kBinary) + " is not installed";
    return false;
  }
  // The free port may be taken by someone else before tinyproxy binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = FreeLoopbackPort();
    if (port != 0 && StartOnce(port)) return true;
  }
  return false;
}

bool Tinyproxy::StartOnce(uint16_t port) {
  std::string conf = dir_ + "/tinyproxy.conf";
  {
    // The enclosing block closes the file before the spawn, so the child reads the complete text.
    std::ofstream out(conf, std::ios::trunc);
    out << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout " << options_.timeoutSeconds << "\n"
        << "MaxClients 100\n"
        << "Allow 127.0.0.1\n"
        << "LogLevel Info\n"
        << "LogFile \"" << logPath() << "\"\n"
        << "PidFile \"" << dir_ << "/tinyproxy.pid\"\n"
        << "DisableViaHeader Yes\n";
    // With no ConnectPort line tinyproxy lets CONNECT reach any port; a port nobody uses
    // refuses every CONNECT.
    if (!options_.allowConnect) {
      out << "ConnectPort 1\n";
    } else {
      for (int p : options_.connectPorts) out << "ConnectPort " << p << "\n";
    }
    out << options_.extraConfig;
    if (!out) {
      error_ = "can't write " + conf;
      return false;
    }
  }
  std::string outPath = dir_ + "/tinyproxy.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: stdout must already be the file when stderr is
  // duplicated from it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // With -d the process stays in the foreground, so the spawned pid is the proxy itself and can be
  // waited for and signalled.
  const char* argv[] = {kBinary, "-d", "-c", conf.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kBinary, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error_ = "posix_spawn failed";
    return false;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Checked before the connect, because a connect alone can't tell whose listener answered;
    // waitpid also reaps the ended child.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      error_ = "tinyproxy ended at start-up";
      return false;
    }
    if (Accepts(port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  error_ = "tinyproxy did not accept connections within 5 s";
  return false;
}

void Tinyproxy::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool reaped = false;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A process can't catch or ignore SIGKILL, so the blocking wait after it can rely on the child
  // ending.
  if (!reaped) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Resetting pid_ makes a second Stop return at once and lets Start launch a new process.
  pid_ = -1;
  port_ = 0;
}

}  // namespace testing_support
