/*
 * Runs the endpoint probes one at a time, then the whole network check built on them, against
 * loopback servers that answer well, badly or not at all. Each table row picks the behaviour of a
 * server, calls the probe on the test's thread and compares its result code and log text. The
 * network check takes its endpoints and proxy choice from globals, so its fixture saves and
 * restores many of them and moves KTRootDir into the sandbox. Each row of the check's tests sets
 * these globals before the call, and reads the verdict from the return code, the globals, the log
 * and proxyInfo.txt.
 */
#include "transfer/probes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "log/log.h"
#include "model/globals.h"
#include "net/socket.h"
#include "support/loopback_server.h"
#include "support/net_test.h"
#include "support/sandbox.h"

using testing_support::LoopbackServer;
using testing_support::NetTest;
using testing_support::PeerConn;
using testing_support::ReadFile;
using testing_support::UnusedLoopbackPort;

namespace {

class ProbesTest : public NetTest {};

// Reads the probe's request line, answers reply, closes.
LoopbackServer::Handler Portal(std::string reply) {
  // The reply is captured by value because the handler runs after Portal has returned and its
  // parameter is gone.
  return [reply](PeerConn& c) {
    c.ReadUntil("\n\n");
    c.Write(reply);
  };
}

// The limit is a byte count, not valid HTTP: "HTTP/1.0 4" is exactly ten bytes and passes, while
// "HTTP/1.0 " is nine and gives -160. A port where nothing listens gives -530 instead, so the code
// tells a failed connection from a poor answer.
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
    // The server is created and asked for its port in one expression. A null handler leaves server
    // empty and yields a port without a listener, which is why the checks further down test server
    // first.
    const int port =
        c.handler ? (server = std::make_unique<LoopbackServer>(c.handler))->port() : UnusedLoopbackPort();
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

// The answer has to be the four bytes "1q2w", complete in a single read. Length is judged before
// content: "1q2w!" is logged as a reading error although it begins correctly, whereas "1q2x" has
// the right length and is logged as a wrong string.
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
         // The pause keeps the two halves apart. Without it TCP could deliver them together, and
         // the probe would see a complete echo.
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
    const int port =
        c.handler ? (server = std::make_unique<LoopbackServer>(c.handler))->port() : UnusedLoopbackPort();
    EXPECT_EQ(TestEcho("127.0.0.1", port), c.result);
    if (c.logLine != nullptr) {
      EXPECT_NE(LogText().find(c.logLine), std::string::npos) << LogText();
    }
  }
}

// An empty host returns the same -530 as a refused connection, so the code alone can't show that
// no attempt was made. The missing log line does.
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
    SetProxyHost(c.proxyHost);
    gProxyPort = proxy.port();
    const int s = ConnectPlainSock("127.0.0.1", direct.port());
    ASSERT_GE(s, 0);
    char b = 0;
    EXPECT_EQ(SockRecv(s, &b, 1), 1);
    EXPECT_EQ(b, c.from);
    SockClose(s);
  }
  // With a dead proxy there is no fallback: the call fails although the direct server is still
  // listening, and the logged port is the proxy's.
  gNeedTunneling = 10;
  SetProxyHost("127.0.0.1");
  gProxyPort = UnusedLoopbackPort();
  EXPECT_EQ(ConnectPlainSock("127.0.0.1", direct.port()), -1);
  EXPECT_NE(LogText().find("connect to [127.0.0.1:" + std::to_string(gProxyPort.load()) + "] failed\n"),
            std::string::npos);
}

// The network check against local stand-ins for the web hosts and echo hosts.
class NetworkCheckTest : public ProbesTest {
 protected:
  void SetUp() override {
    ProbesTest::SetUp();
    savedProbes_ = gProbeSettings;
    savedCtrlHost_ = gCtrlHost;
    savedWebHost_ = gWebHost;
    savedWebPort_ = gWebPort;
    savedCtrlPort_ = gCtrlPort;
    savedRoot_ = KTRootDir;
    // The check's proxyInfo.txt is looked for in the sandbox, so the root has to point there
    // before a test runs.
    KTRootDir = sandbox_.path();
  }
  void TearDown() override {
    gProbeSettings = savedProbes_;
    gCtrlHost = savedCtrlHost_;
    gWebHost = savedWebHost_;
    gWebPort = savedWebPort_;
    gCtrlPort = savedCtrlPort_;
    KTRootDir = savedRoot_;
    ProbesTest::TearDown();
  }
  ProbeSettings savedProbes_;
  std::string savedCtrlHost_, savedWebHost_, savedRoot_;
  int savedWebPort_ = 80;
  int savedCtrlPort_ = 443;
};

// One stand-in: 'p' a web page, 's' a web host that answers only 3 bytes, 'e' an echo service,
// 'w' an echo service that answers the wrong bytes, 'f' nothing listening.
struct StandIn {
  std::unique_ptr<LoopbackServer> server;
  int port = 0;
  int accepted() const { return server ? server->accepted() : 0; }
};

// timeoutSeen may be null and is used by kind 'p' alone, which stores the socket timeout in force
// while the probe is being served. It must outlive the returned server, whose handler keeps the
// pointer.
StandIn MakeStandIn(char kind, std::atomic<int>* timeoutSeen) {
  StandIn s;
  LoopbackServer::Handler h;
  switch (kind) {
    case 'p':
      h = [timeoutSeen](PeerConn& c) {
        if (timeoutSeen != nullptr) *timeoutSeen = gSocketTimeout.load();
        c.ReadUntil("\n\n");
        c.Write("HTTP/1.0 200 OK\r\n\r\nhello");
      };
      break;
    case 's':
      h = Portal("HTT");
      break;
    case 'e':
      h = LoopbackServer::Echo();
      break;
    case 'w':
      h = [](PeerConn& c) {
        c.Read(4);
        // Four bytes, as in a true echo, so the probe fails on content and not on length.
        c.Write("2w1q");
      };
      break;
    default:
      s.port = UnusedLoopbackPort();
      return s;
  }
  s.server = std::make_unique<LoopbackServer>(h);
  s.port = s.server->port();
  return s;
}

// Web endpoints are tried in order until one passes, then the echo hosts likewise. With "sssspp"
// the first four send three bytes, the fifth passes and the sixth is left alone: "111110". If no
// web endpoint passes the result is 802 and no echo host is contacted. A web pass gives 800 with
// an echo and 801 without one.
TEST_F(NetworkCheckTest, Verdicts) {
  struct Case {
    const char* name;
    std::string web;   // the six web endpoints in probe order
    std::string echo;  // gCtrlHost's echo, then the second echo host
    int result;
    std::string webContacted;  // '1' where a web stand-in saw a connection
    std::string echoContacted;
    const char* logLine;
    int tunnelingAfter;     // gNeedTunneling starts at 10
    std::string proxyFile;  // "" = not written
  } cases[] = {
      {"product web host answers", "pppppp", "ee", 800, "100000", "10", "no need proxy\n", 0, ""},
      {"fifth endpoint answers", "sssspp", "fe", 800, "111110", "01", "HTTP packets went out OK.\n", 0, ""},
      {"wrong echo, then the second host", "pfffff", "we", 800, "100000", "11", "no need proxy\n", 0, ""},
      {"all six fail", "ssssss", "ee", 802, "111111", "00", "Will have to use a proxy\n", 10, ""},
      {"web passes, both echoes fail", "fsp", "wf", 801, "011000", "10", "socket packets DID NOT go out.\n",
       10, "0.0.0.0\n80\n1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log starts anew for each row, since rows share expected lines: "no need proxy" from the
    // first would otherwise satisfy the third.
    LogResetForTest(0, 0);
    LogInit();
    std::remove(sandbox_.Path("proxyInfo.txt").c_str());
    std::atomic<int> timeoutSeen{0};
    std::string web = c.web;
    // Short strings are filled up with endpoints where nothing listens: "fsp" becomes "fspfff".
    web.resize(6, 'f');
    StandIn w[6];
    for (int i = 0; i < 6; ++i) w[i] = MakeStandIn(web[i], &timeoutSeen);
    StandIn e[2] = {MakeStandIn(c.echo[0], nullptr), MakeStandIn(c.echo[1], nullptr)};
    // The index in w must follow the probe order, because webSeen is built by index and compared
    // with webContacted.
    gWebHost = "127.0.0.1";
    gWebPort = w[0].port;
    gProbeSettings.webHostAddress = {"127.0.0.1", w[1].port};
    gProbeSettings.site1 = {"localhost", w[2].port};
    gProbeSettings.site1Address = {"127.0.0.1", w[3].port};
    gProbeSettings.site2 = {"localhost", w[4].port};
    gProbeSettings.site2Address = {"127.0.0.1", w[5].port};
    gCtrlHost = "127.0.0.1";
    gCtrlPort = UnusedLoopbackPort();  // the service's control port is silent: the public probes decide
    gProbeSettings.ctrlEchoPort = e[0].port;
    gProbeSettings.echoHost2 = {"localhost", e[1].port};
    gNeedTunneling = 10;
    SetProxyHost("proxy.invalid");
    gProxyPort = 3128;

    EXPECT_EQ(CheckFireWallSettings(), c.result);
    EXPECT_EQ(gSocketTimeout.load(), 30);
    // A row without a 'p' has no handler to record the timeout, so timeoutSeen would still be 0.
    // The check lowers the timeout to 15 while probing and leaves it at 30.
    if (c.web.find('p') != std::string::npos) {
      EXPECT_EQ(timeoutSeen.load(), 15);
    }
    std::string webSeen, echoSeen;
    for (auto& s : w) webSeen += s.accepted() > 0 ? '1' : '0';
    for (auto& s : e) echoSeen += s.accepted() > 0 ? '1' : '0';
    EXPECT_EQ(webSeen, c.webContacted);
    EXPECT_EQ(echoSeen, c.echoContacted);
    EXPECT_EQ(gNeedTunneling.load(), c.tunnelingAfter);
    EXPECT_EQ(ReadFile(sandbox_.Path("proxyInfo.txt")), c.proxyFile);
    if (c.result == 801) {
      EXPECT_EQ(GetProxyHost(), "0.0.0.0");
      EXPECT_EQ(gProxyPort.load(), 80);
    } else {
      EXPECT_EQ(GetProxyHost(), "proxy.invalid");
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("Check FireWallSettings\n"), std::string::npos);
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  }
}

// A self-hosted service on loopback: its web host and control port answer, the public sites and
// the echo hosts are out of reach.
TEST_F(NetworkCheckTest, TheConfiguredServiceIsAskedFirst) {
  struct Case {
    const char* name;
    bool serviceFirst;
    bool controlListens;
    int result;
    const char* logLine;
    std::string proxyFile;
  } cases[] = {
      {"service answers: direct, nothing written", true, true, 800, "the service answers directly\n", ""},
      {"public probes alone: a transparent proxy is assumed", false, true, 801, "socket packets DID NOT go out.\n",
       "0.0.0.0\n80\n1\n"},
      {"control port silent: the public probes decide", true, false, 801, "does not answer directly\n",
       "0.0.0.0\n80\n1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogResetForTest(0, 0);
    LogInit();
    // The last two rows expect the same file text, so a file left by the second would hide a
    // failure to write it in the third.
    std::remove(sandbox_.Path("proxyInfo.txt").c_str());
    StandIn web = MakeStandIn('p', nullptr);
    StandIn control = MakeStandIn(c.controlListens ? 'e' : 'f', nullptr);
    StandIn noEcho = MakeStandIn('f', nullptr);
    gWebHost = "127.0.0.1";
    gWebPort = web.port;
    gCtrlHost = "127.0.0.1";
    gCtrlPort = control.port;
    gProbeSettings.serviceFirst = c.serviceFirst;
    // Empty hosts are skipped by the probe, which leaves gWebHost as the one web endpoint that can
    // answer.
    gProbeSettings.webHostAddress = {"", 80};
    gProbeSettings.site1 = {"", 80};
    gProbeSettings.site1Address = {"", 80};
    gProbeSettings.site2 = {"", 80};
    gProbeSettings.site2Address = {"", 80};
    gProbeSettings.ctrlEchoPort = noEcho.port;
    gProbeSettings.echoHost2 = {"127.0.0.1", noEcho.port};
    gNeedTunneling = 10;
    SetProxyHost("proxy.invalid");
    gProxyPort = 3128;

    EXPECT_EQ(CheckFireWallSettings(), c.result);
    EXPECT_EQ(gSocketTimeout.load(), 30);
    EXPECT_EQ(gNeedTunneling.load(), c.result == 800 ? 0 : 10);
    // The web host is contacted in each row, whether as part of the service or as the first public
    // probe.
    EXPECT_GT(web.accepted(), 0);
    EXPECT_EQ(ReadFile(sandbox_.Path("proxyInfo.txt")), c.proxyFile);
    EXPECT_NE(LogText().find(c.logLine), std::string::npos) << LogText();
  }
}

}  // namespace
