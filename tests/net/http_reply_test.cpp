#include "net/http_reply.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "net/proxy_tunnel.h"
#include "net/socket.h"
#include "support/loopback_server.h"
#include "support/net_test.h"
#include "support/sandbox.h"

using testing_support::LoopbackServer;
using testing_support::NetTest;
using testing_support::PeerConn;
using testing_support::ReadFile;

namespace {

class HttpReplyTest : public NetTest {};

// A header of exactly total bytes, status 200, ended by its blank line.
std::string PaddedHeader(size_t total) {
  const std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  // total must be at least 28, the 24 bytes of head plus the 4 of tail; a smaller one would wrap
  // around in the unsigned subtraction. A total of 100 gives 72 padding bytes.
  return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

enum class After { kHold, kClose };

struct Case {
  const char* name;
  std::string reply;  // what the peer sends
  After after;        // then keeps the connection open (sending nothing more) or closes it
  int result;
};

TEST_F(HttpReplyTest, HeaderTable) {
  const Case cases[] = {
      {"tunnel established", "HTTP/1.1 200 Connection established\r\n\r\nX", After::kHold, 1},
      {"1.0 ok", "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nX", After::kHold, 13},
      {"1.1 connection close any case", "HTTP/1.1 200 OK\r\nconnection: Close\r\n\r\nX", After::kHold, 9},
      {"1.0 and connection close keep flag 8", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nX", After::kHold,
       13},
      {"lower-case status line", "http/1.1 200 ok\r\n\r\nX", After::kHold, 1},
      {"no status line is acceptable", "Server: odd\r\n\r\nX", After::kHold, 1},
      {"CR before the line end", "HTTP/1.1 200 OK\r\r\n\r\nX", After::kHold, 1},
      {"blank line after a lone CR", "HTTP/1.1 200 OK\r\nA: b\r\n\r\r\n\r\nX", After::kHold, 1},
      {"proxy wants authentication", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", After::kHold,
       -630},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", After::kHold, -630},
      {"status cut short", "HTTP/1.1 20\r\n\r\n", After::kHold, -630},
      {"no CONNECT support", "HTTP/1.0 501 Not Implemented\r\n\r\n", After::kHold, -640},
      // 20 bytes: the status line ends on a read boundary, so nothing more is waited for.
      {"503 as soon as its line ends", "HTTP/1.0 503 Busy!\r\n", After::kHold, -640},
      // 19 and 18 bytes: the line ends inside a read step, and a proxy that then keeps the
      // connection open must still be answered at once.
      {"503 line ending between steps", "HTTP/1.1 503 Nope\r\n", After::kHold, -640},
      {"501 line ending between steps", "HTTP/1.1 501 No\r\n", After::kHold, -640},
      {"503 with a whole header", "HTTP/1.0 503 Service Unavailable\r\nServer: t\r\n\r\n", After::kHold,
       -640},
      {"closed inside the header", "HTTP/1.1 200 OK\r\n", After::kClose, -10},
      {"closed before anything", "", After::kClose, -10},
      {"line feeds only never end", "HTTP/1.1 200 OK\n\n", After::kClose, -10},
      {"silent peer", "", After::kHold, -10},
      {"largest header that fits", PaddedHeader(kHttpHeaderMax - 1) + "X", After::kHold, 1},
      {"header one byte too long", PaddedHeader(kHttpHeaderMax), After::kHold, -10},
      {"endless header", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'h'), After::kHold, -10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&c](PeerConn& p) {
      p.Write(c.reply);
      if (c.after == After::kHold) p.ReadToEnd();
    });
    const int s = ConnectByName("127.0.0.1", server.port());
    ASSERT_GE(s, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ParseHTTP(s), c.result);
    if (c.result > 0) {
      // Exactly the header was consumed: the next byte is the caller's.
      char next = 0;
      EXPECT_EQ(SockRecv(s, &next, 1), 1);
      EXPECT_EQ(next, 'X');
      SockClose(s);
    } else {
      EXPECT_EQ(fcntl(s, F_GETFD), -1) << "the socket is closed on failure";
    }
    if (c.result == -640) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    }
  }
}

// A proxy that answers CONNECT with a bare refusal line and leaves the connection open: the
// tunnel fails with the refusal code and its status well inside the usual 30 s wait.
TEST_F(HttpReplyTest, ProxyRefusalLineEndsTheTunnelAtOnce) {
  gSocketTimeout = 30;
  LoopbackServer proxy(
      [](PeerConn& p) {
        p.ReadUntil("\r\n\r\n");
        p.Write("HTTP/1.1 503 Nope\r\n");
        p.ReadToEnd();
      },
      nullptr, 20000);
  const int s = ConnectByName("127.0.0.1", proxy.port());
  ASSERT_GE(s, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenProxyTunnel(s, "control.example", 443), -640);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ProxyRefusal refusal;
  ASSERT_TRUE(LastProxyRefusal(&refusal));
  EXPECT_EQ(refusal.status, 503);
  EXPECT_EQ(refusal.target, "control.example:443");
}

// The header may arrive in any pieces: each piece is taken as it comes, the end is found across
// pieces, and nothing after the blank line is consumed.
TEST_F(HttpReplyTest, HeaderInPieces) {
  const std::vector<std::string> pieces = {"HTTP/1.1 2", "00 OK\r", "\nServer: t\r\n\r", "\nX"};
  LoopbackServer server(
      [&pieces](PeerConn& p) {
        for (const std::string& piece : pieces) {
          p.Write(piece);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        p.ReadToEnd();
      });
  const int s = ConnectByName("127.0.0.1", server.port());
  ASSERT_GE(s, 0);
  EXPECT_EQ(ParseHTTP(s), kHttpOk);
  char next = 0;
  EXPECT_EQ(SockRecv(s, &next, 1), 1);
  EXPECT_EQ(next, 'X');
  SockClose(s);
}

TEST_F(HttpReplyTest, TooLongHeaderIsLogged) {
  // With 9000 bytes the header passes the 8191 that fit, so reading stops before the blank line is
  // seen.
  LoopbackServer server(LoopbackServer::SendThenRecord(PaddedHeader(9000)));
  const int s = ConnectByName("127.0.0.1", server.port());
  ASSERT_GE(s, 0);
  EXPECT_EQ(ParseHTTP(s), -10);
  EXPECT_NE(ReadFile("log1.dat").find("ParseHTTP: reply header longer than 8191 bytes\n"), std::string::npos);
}

TEST_F(HttpReplyTest, TimeOutIsLoggedAsReadError) {
  LoopbackServer server(LoopbackServer::Silent());
  const int s = ConnectByName("127.0.0.1", server.port());
  ASSERT_GE(s, 0);
  EXPECT_EQ(ParseHTTP(s), -10);
  const std::string log = ReadFile("log1.dat");
  EXPECT_NE(log.find("error !=EAGAIN, = "), std::string::npos) << log;
  EXPECT_NE(log.find("[read]["), std::string::npos) << log;
}

}  // namespace
