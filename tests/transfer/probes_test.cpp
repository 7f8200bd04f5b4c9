#include "transfer/probes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/globals.h"
#include "log/log.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "transfer/socket.h"

using testing_support::LoopbackServer;
using testing_support::PeerConn;
using testing_support::ReadFile;
using testing_support::Sandbox;

namespace {

int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class ProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.Enter();
    LogResetForTest(0, 0);
    LogInit();
    SockStartup();
    gSocketTimeout = 1;
  }
  void TearDown() override {
    gSocketTimeout = 30;
    gNeedTunneling = 0;
    gProxyHost = "0.0.0.0";
    gProxyPort = 80;
    LogResetForTest(0, 0);
  }
  std::string LogText() { return ReadFile("log1.dat"); }
  Sandbox sandbox_;
};

// Reads the probe's request line, answers reply, closes.
LoopbackServer::Handler Portal(std::string reply) {
  return [reply](PeerConn& c) {
    c.ReadUntil("\n\n");
    c.Write(reply);
  };
}

TEST_F(ProbesTest, PortalNeedsTenBytesBack) {
  struct Case {
    const char* name;
    LoopbackServer::Handler handler;  // null: nothing listens
    int result;
    const char* logLine;
  } cases[] = {
      {"ten bytes", Portal("HTTP/1.0 4"), 0, nullptr},
      {"a whole page", Portal("HTTP/1.0 200 OK\r\n\r\n<html></html>"), 0, nullptr},
      {"nine bytes", Portal("HTTP/1.0 "), -160, "TestPortal: reading socket error: 127.0.0.1!\n"},
      {"silent", LoopbackServer::Silent(), -160, "TestPortal: reading socket error: 127.0.0.1!\n"},
      {"nothing listens", nullptr, -530, "TestPortal: creating socket error: 127.0.0.1!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LoopbackServer> server;
    const int port = c.handler ? (server = std::make_unique<LoopbackServer>(c.handler))->port() : UnusedPort();
    EXPECT_EQ(TestPortal("127.0.0.1", port), c.result);
    if (c.logLine != nullptr) {
      EXPECT_NE(LogText().find(c.logLine), std::string::npos) << LogText();
    }
    if (server) {
      server->Stop();
      EXPECT_EQ(server->received(), c.result == -530 ? "" : "GET / HTTP/1.0\n\n");
    }
  }
}

TEST_F(ProbesTest, EchoMustComeBackInTheFirstRead) {
  struct Case {
    const char* name;
    LoopbackServer::Handler handler;
    int result;
    const char* logLine;
  } cases[] = {
      {"echo", LoopbackServer::Echo(), 0, nullptr},
      {"split over two packets",
       [](PeerConn& c) {
         std::string in;
         c.ReadExact(4, in);
         c.Write("1q");
         std::this_thread::sleep_for(std::chrono::milliseconds(150));
         c.Write("2w");
       },
       -160, "TestEcho: reading socket error!\n"},
      {"wrong bytes",
       [](PeerConn& c) {
         std::string in;
         c.ReadExact(4, in);
         c.Write("1q2x");
       },
       -160, "TestEcho: wrong string read: 1q2x!\n"},
      {"too many bytes",
       [](PeerConn& c) {
         std::string in;
         c.ReadExact(4, in);
         c.Write("1q2w!");
       },
       -160, "TestEcho: reading socket error!\n"},
      {"closes", [](PeerConn& c) { c.Read(4); }, -160, "TestEcho: reading socket error!\n"},
      {"nothing listens", nullptr, -530, "TestEcho: creating socket error!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LoopbackServer> server;
    const int port = c.handler ? (server = std::make_unique<LoopbackServer>(c.handler))->port() : UnusedPort();
    EXPECT_EQ(TestEcho("127.0.0.1", port), c.result);
    if (c.logLine != nullptr) {
      EXPECT_NE(LogText().find(c.logLine), std::string::npos) << LogText();
    }
  }
}

TEST_F(ProbesTest, EmptyEndpointIsSkipped) {
  EXPECT_EQ(TestPortal("", 80), -530);
  EXPECT_EQ(TestEcho("", 80), -530);
  EXPECT_EQ(LogText().find("creating socket error"), std::string::npos);
}

TEST_F(ProbesTest, PlainConnectionGoesToTheProxyWhenOneIsSet) {
  LoopbackServer proxy(LoopbackServer::SendThenRecord("p"));
  LoopbackServer direct(LoopbackServer::SendThenRecord("d"));
  struct Case {
    const char* name;
    int tunneling;
    std::string proxyHost;
    char from;
  } cases[] = {
      {"no tunnelling", 0, "127.0.0.1", 'd'},
      {"tunnelling through the proxy", 10, "127.0.0.1", 'p'},
      {"tunnelling without a proxy host", 10, "0.0.0.0", 'd'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gNeedTunneling = c.tunneling;
    gProxyHost = c.proxyHost;
    gProxyPort = proxy.port();
    const int s = ConnectPlainSock("127.0.0.1", direct.port());
    ASSERT_GE(s, 0);
    char b = 0;
    EXPECT_EQ(SockRecv(s, &b, 1), 1);
    EXPECT_EQ(b, c.from);
    SockClose(s);
  }
  gNeedTunneling = 10;
  gProxyHost = "127.0.0.1";
  gProxyPort = UnusedPort();
  EXPECT_EQ(ConnectPlainSock("127.0.0.1", direct.port()), -1);
  EXPECT_NE(LogText().find("connect to [127.0.0.1:" + std::to_string(gProxyPort.load()) + "] failed\n"),
            std::string::npos);
}

}  // namespace
