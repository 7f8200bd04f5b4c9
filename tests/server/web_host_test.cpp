// The web host's pages and the echo service, over loopback; a crowd of slow peers neither keeps
// a known monitor out nor holds its slots past the head time-out.
#include "server/web/web_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "control_peer.h"
#include "loopback_config.h"
#include "server/process/server.h"
#include "support/sandbox.h"
#include "support/slow_crowd.h"

namespace {

// The reply to request sent from the loopback address from.
std::string GetFrom(const std::string& from, uint16_t port, const std::string& request) {
  const int fd = testing_support::ConnectFrom(from, port);
  if (fd < 0) return "";
  send(fd, request.data(), request.size(), 0);
  std::string out = control_peer::DrainPlain(fd, 3000);
  close(fd);
  return out;
}

std::string Get(uint16_t port, const std::string& request) {
  return GetFrom("127.0.0.1", port, request);
}

// Skips the four bytes of the blank line: "HTTP/1.0 200 OK\r\n\r\nok\n" gives "ok\n". A reply
// without a blank line gives the same empty string as one with no body.
std::string Body(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

TEST(WebHostTest, PagesOverLoopback) {
  testing_support::Sandbox box;
  ServerConfig cfg = LoopbackConfig(box.Path("data"));
  // Keeps the wait for the idle disconnect at the end of this test short.
  cfg.idleTimeoutSeconds = 1;
  cfg.versionsText =
      "NewestVersionNum=1.9\nNewestVersionUrl=http://x/y\nMinimumVersionNum=1.80\nMinimumVersionUrl=\n";
  Server server(cfg);
  std::string err;
  ASSERT_EQ(0, server.Start(err)) << err;
  uint16_t web = server.WebPort();

  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string bodyPart;
  } cases[] = {
      {"version file, client's absolute form",
       "GET http://cargolane.test/versions.txt HTTP/1.0\nHost: cargolane.test\n\n", "HTTP/1.0 200 OK",
       cfg.versionsText},
      {"version file, origin form", "GET /versions.txt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK",
       cfg.versionsText},
      {"out-of-quota page", "GET /out-of-quota.htm?account=ann%40example.com HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK", "<b>ann@example.com</b>"},
      {"out-of-quota page escapes markup", "GET /out-of-quota.htm?account=%3Cscript%3E HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK", "&lt;script&gt;"},
      {"home page", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<h1>Cargolane</h1>"},
      {"health check", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK", "ok\n"},
      {"unknown path", "GET /etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 404", "not found"},
      {"other method", "DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.0 405", ""},
      {"not HTTP", "hello\n\n", "HTTP/1.0 400", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Get(web, c.request);
    // Position 0 means the reply starts with the status; "HTTP/1.0 404" leaves the reason phrase
    // open.
    EXPECT_EQ(0u, reply.find(c.status)) << reply;
    // An empty bodyPart is found in any body, so the 405 and 400 cases check the status alone.
    EXPECT_NE(std::string::npos, Body(reply).find(c.bodyPart)) << reply;
  }
  // The table proves only that the escaped form is present; this searches the whole reply for the
  // raw tag.
  EXPECT_EQ(std::string::npos,
            Get(web, "GET /out-of-quota.htm?account=%3Cscript%3E HTTP/1.0\r\n\r\n").find("<script>"));
  std::string head = Get(web, "HEAD /versions.txt HTTP/1.0\r\n\r\n");
  // HEAD must announce the length of the full text while sending none of it.
  EXPECT_EQ("", Body(head));
  EXPECT_NE(std::string::npos, head.find("Content-Length: " + std::to_string(cfg.versionsText.size())));

  // The echo service answers the network check's four bytes in one piece.
  int fd = control_peer::ConnectLoopback(server.EchoPort());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(4, send(fd, "1q2w", 4, 0));
  char buf[16];
  EXPECT_EQ(4, recv(fd, buf, sizeof buf, 0));
  EXPECT_EQ("1q2w", std::string(buf, 4));
  // Three bytes must come back too, so the service may not wait for a full group of four.
  ASSERT_EQ(3, send(fd, "abc", 3, 0));
  EXPECT_EQ(3, recv(fd, buf, sizeof buf, 0));
  EXPECT_EQ("abc", std::string(buf, 3));
  // A return of 0 is an orderly close by the server; an error would give -1. The call blocks until
  // the idle limit has passed.
  EXPECT_EQ(0, recv(fd, buf, sizeof buf, 0));  // dropped once idle
  close(fd);
}

constexpr char kHealth[] = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// 1,100 connections from 20 addresses, each sending a byte of its request every 5 s: a monitor
// that has been answered before is answered at once all the same (default limits: 1024
// connections, a share of 256 per address, 256 kept for known peers).
TEST(WebHostTest, SlowCrowdDoesNotKeepAKnownMonitorOut) {
  ASSERT_TRUE(testing_support::RaiseDescriptorLimit(4096));
  testing_support::Sandbox box;
  ServerConfig cfg = LoopbackConfig(box.Path("data"));
  Server server(cfg);
  std::string err;
  ASSERT_EQ(0, server.Start(err)) << err;
  const uint16_t web = server.WebPort();
  ASSERT_EQ(0u, GetFrom("127.0.0.100", web, kHealth).find("HTTP/1.0 200 OK"));

  testing_support::SlowCrowd crowd(web, 20, 55, kHealth, std::chrono::seconds(5));
  // The web host takes connections in the order they came: once it has answered one opened after
  // the crowd, it has admitted or closed every connection of the crowd.
  ASSERT_EQ(0u, GetFrom("127.0.0.100", web, kHealth).find("HTTP/1.0 200 OK"));
  const int held = crowd.Open();
  EXPECT_GE(held, 700) << "the crowd holds the slots up to those kept for known peers";
  EXPECT_LE(held, 1024 - 256);
  const auto asked = std::chrono::steady_clock::now();
  const std::string reply = GetFrom("127.0.0.100", web, kHealth);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, std::chrono::seconds(1));
  std::printf("beside %d slow connections of %d: /healthz answered after %lld ms\n", held, crowd.attempted(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK")) << reply;
  EXPECT_EQ("ok\n", Body(reply));
}

// A head that trickles in, a byte every 300 ms, loses its connection at the head time-out, well
// before the idle time-out; a whole request in time is answered.
TEST(WebHostTest, HeadMustArriveWithinItsTimeOut) {
  testing_support::Sandbox box;
  ServerConfig cfg = LoopbackConfig(box.Path("data"));
  cfg.headTimeoutSeconds = 2;
  cfg.idleTimeoutSeconds = 60;
  Server server(cfg);
  std::string err;
  ASSERT_EQ(0, server.Start(err)) << err;
  const uint16_t web = server.WebPort();
  testing_support::SlowCrowd crowd(web, 2, 5, kHealth, std::chrono::milliseconds(300));
  ASSERT_EQ(10, crowd.Open());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(10, crowd.ClosedByServerWithin(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(0u, GetFrom("127.0.0.2", web, kHealth).find("HTTP/1.0 200 OK"));
}

}  // namespace
