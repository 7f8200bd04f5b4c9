// The engine's wake socket over a real unix socket: requests reach the engine's flags, a store
// that nobody serves (no file, or a file left by a killed engine) reads as "no engine", a mail
// root too long for a socket address still works, and the file is the owner's alone. Peers that
// trickle or say nothing neither hold up other peers nor keep their connection, and refused
// peers of other users do not fill the log.
#include "runner/wake_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_ops.h"
#include "model/globals.h"
#include "support/logged_test.h"
#include "support/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_un AddressOf(const std::string& root) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = WakeSocketPath(root);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// A non-blocking connection to root's socket, retried while the server's queue is full until
// deadline; -1 when it never gets in.
int ConnectIdle(const std::string& root, Clock::time_point deadline) {
  const sockaddr_un addr = AddressOf(root);
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    close(fd);
    if (err != EAGAIN || Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(WakeSocketTest, RequestsReachTheEngine) {
  testing_support::Sandbox box;
  const std::string root = box.path();
  std::string reply;
  EXPECT_EQ(0, SendWake(root, "hello", &reply));  // nobody serves the store yet
  ASSERT_EQ(0, StartWakeServer(root, [](const std::string& req, std::string* out) {
              if (req != "show") return false;
              *out = "shown\n";
              return true;
            }));
  struct stat st {};
  ASSERT_EQ(0, stat(WakeSocketPath(root).c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  ClearNeedSync();
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"hello", "hello", "ok\n"},
      {"sync raises the resynchronisation", "sync", "ok\n"},
      {"cancel of a job the engine does not hold", "cancel ann@example.com 12345678901234567890", "ok not-live\n"},
      {"no live jobs", "jobs", "ok\n"},
      {"the front end's own request", "show", "shown\nok\n"},
      {"unknown request", "format-disk", "error unknown request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(1, SendWake(root, c.request, &reply));
    EXPECT_EQ(c.reply, reply);
  }
  EXPECT_EQ(1, GetNeedSync());
  StopWakeServer();
  EXPECT_FALSE(testing_support::Exists(WakeSocketPath(root)));
  EXPECT_EQ(0, SendWake(root, "hello", &reply));
}

TEST(WakeSocketTest, LeftOverFileAndLongRoot) {
  testing_support::Sandbox box;
  // A socket file whose server is gone (an engine killed with -9) answers nobody.
  const std::string root = box.path();
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = WakeSocketPath(root);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    close(fd);
  }
  std::string reply;
  EXPECT_EQ(0, SendWake(root, "hello", &reply));
  // The next lock holder replaces it.
  ASSERT_EQ(0, StartWakeServer(root));
  EXPECT_EQ(1, SendWake(root, "hello", &reply));
  StopWakeServer();

  std::string deep = root;
  while (deep.size() < 200) deep += "/a-rather-long-folder-name";
  std::filesystem::create_directories(deep);
  ASSERT_EQ(0, StartWakeServer(deep));
  EXPECT_EQ(1, SendWake(deep, "hello", &reply));
  EXPECT_EQ("ok\n", reply);
  StopWakeServer();
}

// A peer of the same user that sends one byte every 1.5 s: another request is answered at once,
// and the trickling peer loses its connection once the request time limit has passed.
TEST(WakeSocketTest, TricklingPeerHoldsUpNobody) {
  testing_support::Sandbox box;
  const std::string root = box.path();
  ASSERT_EQ(0, StartWakeServer(root));
  const int slow = ConnectIdle(root, Clock::now() + std::chrono::seconds(2));
  ASSERT_GE(slow, 0);
  const auto connected = Clock::now();
  Clock::duration heldFor{};
  std::thread trickle([&] {
    const char* request = "hello\n";
    for (int i = 0; Clock::now() - connected < std::chrono::seconds(10); ++i) {
      if (i < 6) send(slow, request + i, 1, MSG_NOSIGNAL);
      pollfd p{slow, POLLIN, 0};
      if (poll(&p, 1, 1500) <= 0) continue;
      char buf[256];
      const ssize_t n = recv(slow, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
    heldFor = Clock::now() - connected;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string reply;
  const auto asked = Clock::now();
  EXPECT_EQ(1, SendWake(root, "hello", &reply));
  EXPECT_EQ("ok\n", reply);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
  trickle.join();
  close(slow);
  EXPECT_LT(heldFor, std::chrono::seconds(4)) << "the trickling peer kept its connection";
  StopWakeServer();
}

// A thousand connections that say nothing: every one gets in, and a request is answered at once.
TEST(WakeSocketTest, ThousandIdlePeersDelayNoRequest) {
  constexpr int kIdle = 1000;
  rlimit lim{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  if (lim.rlim_cur < 2 * kIdle + 100) {
    if (lim.rlim_max < 2 * kIdle + 100) GTEST_SKIP() << "the descriptor limit is below " << 2 * kIdle + 100;
    lim.rlim_cur = 2 * kIdle + 100;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
  }
  testing_support::Sandbox box;
  const std::string root = box.path();
  ASSERT_EQ(0, StartWakeServer(root));
  std::vector<int> idle;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ConnectIdle(root, deadline);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(static_cast<size_t>(kIdle), idle.size()) << "idle peers that could not connect within 10 s";
  std::string reply;
  const auto asked = Clock::now();
  EXPECT_EQ(1, SendWake(root, "hello", &reply));
  EXPECT_EQ("ok\n", reply);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
  for (int fd : idle) close(fd);
  StopWakeServer();
}

class WakeRefusalTest : public testing_support::LoggedTest {};

// Fifty connections of another user: all refused, and the log names the refusal once.
TEST_F(WakeRefusalTest, OtherUsersAreRefusedWithoutFloodingTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string root = sandbox_.path();
  ASSERT_EQ(0, StartWakeServer(root));
  // Let the other user reach the file: the server must refuse on its own.
  ASSERT_EQ(0, chmod(root.c_str(), 0711));
  ASSERT_EQ(0, chmod(WakeSocketPath(root).c_str(), 0666));
  const sockaddr_un addr = AddressOf(root);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    int served = 0;
    for (int i = 0; i < 50; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
      const char request[] = "jobs\n";
      send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
      char buf[64];
      if (recv(fd, buf, sizeof buf, 0) > 0) ++served;
      close(fd);
    }
    _exit(served == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "3/4: could not connect as the other user, 5: the other user got a reply";
  std::string reply;
  EXPECT_EQ(1, SendWake(root, "hello", &reply));  // the server still serves its own user
  StopWakeServer();
  const std::string log = LogText();
  size_t lines = 0;
  for (size_t at = log.find("refused a peer of another user"); at != std::string::npos;
       at = log.find("refused a peer of another user", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(1u, lines) << log;
}

}  // namespace
