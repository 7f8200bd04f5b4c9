#include "net/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "log/log.h"
#include "support/loopback_server.h"
#include "support/net_test.h"
#include "support/sandbox.h"

using testing_support::LoopbackServer;
using testing_support::NetTest;
using testing_support::PeerConn;
using testing_support::UnusedLoopbackPort;

namespace {

class SocketTest : public NetTest {};

TEST_F(SocketTest, ReadAllReturnsWhatArrivedBeforeThePeerClosed) {
  LoopbackServer server([](PeerConn& c) { c.Write("12345"); });
  const int s = ConnectByName("127.0.0.1", server.port());
  ASSERT_GE(s, 0);
  char buf[12];
  // Asks for 12 bytes and gets 5. The peer's close ends the read without being an error, so the
  // caller has to compare the count with what it wanted.
  EXPECT_EQ(SockReadAll(s, buf, 12), 5);
  EXPECT_EQ(std::string(buf, 5), "12345");
  SockClose(s);
}

TEST_F(SocketTest, SilentPeerTimesOutAfterTheSocketTimeout) {
  LoopbackServer server(LoopbackServer::Silent());
  const int s = ConnectByName("127.0.0.1", server.port());
  ASSERT_GE(s, 0);
  char buf[4];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SockRecv(s, buf, 4), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  // The longer reads time out in the same way and return -1, not 0, which would mean that the peer
  // had closed.
  EXPECT_EQ(SockReadAll(s, buf, 4), -1);
  uint32_t value = 7;
  EXPECT_EQ(DRSockReadLong(s, value), -1);
  EXPECT_EQ(value, 7u);
  SockClose(s);
}

// The first byte is the highest: 00 00 01 00 gives 256. With fewer than four bytes the count is
// returned, 3 or 0 here, and value keeps its 99.
TEST_F(SocketTest, ReadLongTakesBigEndianWords) {
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    uint32_t value;
  } cases[] = {
      {"256", std::string("\x00\x00\x01\x00", 4), 4, 256},
      {"high bit", std::string("\xFF\xFF\xFF\xFE", 4), 4, 0xFFFFFFFEu},
      {"three then close", std::string("\x01\x02\x03", 3), 3, 99},
      {"nothing then close", std::string(), 0, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([bytes = c.bytes](PeerConn& p) { p.Write(bytes); });
    const int s = ConnectByName("127.0.0.1", server.port());
    ASSERT_GE(s, 0);
    uint32_t value = 99;
    EXPECT_EQ(DRSockReadLong(s, value), c.result);
    EXPECT_EQ(value, c.value);
    SockClose(s);
  }
}

TEST_F(SocketTest, WriteAllDeliversEveryByteInOrder) {
  LoopbackServer server(LoopbackServer::Silent());
  const int s = ConnectByName("127.0.0.1", server.port());
  ASSERT_GE(s, 0);
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  gSocketTimeout = 5;
  EXPECT_EQ(SockWriteAll(s, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  SockClose(s);
  // Stop ends the server before it takes a connection it has not accepted yet: wait until the
  // bytes are in (or ten seconds have passed) so that a loaded machine tests the write, not that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.received().size() < big.size() && std::chrono::steady_clock::now() < until) {
    usleep(10 * 1000);
  }
  server.Stop();
  const std::string got = server.received();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST_F(SocketTest, ConnectByNameSetsNoDelay) {
  LoopbackServer server(LoopbackServer::Silent());
  const int s = ConnectByName("localhost", server.port());
  ASSERT_GE(s, 0);
  int flag = 0;
  socklen_t len = sizeof(flag);
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &flag, &len), 0);
  EXPECT_NE(flag, 0);
  SockClose(s);
}

TEST_F(SocketTest, ConnectByNameFailuresAreLogged) {
  struct Case {
    const char* name;
    std::string host;
    int port;
    const char* line;
  } cases[] = {
      {"nobody listens", "127.0.0.1", UnusedLoopbackPort(), "Connect socket failed\n"},
      {"name does not resolve", "", 80, "get Host by Name [] failed, error code = 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectByName(c.host, c.port), -1);
    // The log isn't cleared between the cases, but their lines differ, so the first can't satisfy
    // the second.
    EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
  }
}

TEST_F(SocketTest, WaitsFailOnAClosedSocket) {
  char buf[1] = {'x'};
  // -1 is never a valid descriptor; each helper must report failure instead of waiting on it.
  EXPECT_EQ(SockSend(-1, buf, 1), -1);
  EXPECT_EQ(SockRecv(-1, buf, 1), -1);
  EXPECT_EQ(SockWriteAll(-1, buf, 1), -1);
}

}  // namespace
