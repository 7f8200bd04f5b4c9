// The engine's wake socket over a real unix socket: requests reach the engine's flags, a store
// that nobody serves (no file, or a file left by a killed engine) reads as "no engine", a mail
// root too long for a socket address still works, and the file is the owner's alone.
#include "runner/wake_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "engine/engine_ops.h"
#include "model/globals.h"
#include "support/sandbox.h"

namespace {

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

}  // namespace
