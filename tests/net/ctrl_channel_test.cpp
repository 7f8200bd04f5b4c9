#include "net/ctrl_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "net/proxy_tunnel.h"
#include "net/socket.h"
#include "store/proxy_settings.h"
#include "support/loopback_server.h"
#include "support/net_test.h"
#include "support/sandbox.h"
#include "support/test_certs.h"
#include "support/tinyproxy.h"

using testing_support::GetTestCerts;
using testing_support::LoopbackServer;
using testing_support::NetTest;
using testing_support::PeerConn;
using testing_support::Sandbox;
using testing_support::TestIdentity;
using testing_support::Tinyproxy;
using testing_support::WriteFile;

namespace {

constexpr const char* kVerifyFailed = "Server Certificate Verification Failed.\n";
constexpr const char* kNoConnect = "Your HTTP proxy doesn't support CONNECT, sorry.";

// One message box as the handler received it.
struct Box {
  std::string text, caption;
};

// Shares one TLS context among its tests, while the message box handler and its records belong to
// the single test.
class CtrlChannelTest : public NetTest {
 protected:
  static void SetUpTestSuite() {
    anchorDir_ = new Sandbox();
    WriteFile(anchorDir_->Path("anchor.pem"), GetTestCerts().caPem);
    // The path must be set before InitCtrlSSL, which loads the anchor while it creates the
    // context.
    gTrustAnchorFile = anchorDir_->Path("anchor.pem");
    SockStartup();
    ASSERT_EQ(InitCtrlSSL(), 0);
  }
  static void TearDownTestSuite() {
    // Drops the context first, then the path, and last the directory object that path came from.
    CtrlSSLResetForTest();
    gTrustAnchorFile.clear();
    delete anchorDir_;
    anchorDir_ = nullptr;
  }
  CtrlChannelTest() : NetTest(2) {}
  void SetUp() override {
    NetTest::SetUp();
    // Stores the box and answers OK at once. The lambda holds this fixture's address, so TearDown
    // has to remove it before the object goes away.
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int) {
      boxes_.push_back({text, caption});
      return KT_IDOK;
    });
  }
  void TearDown() override {
    SetMessageBoxHandler({});
    NetTest::TearDown();
  }

  // One request and its echo over a fresh connection.
  static void ExpectEcho(HQSockPtr& hs) {
    // An ASSERT in a helper ends the helper only; the calling test carries on after it.
    ASSERT_NE(hs, nullptr);
    // The explicit length 4 keeps the zero bytes, which would otherwise end the string at its
    // start. The four bytes read as a big-endian number are 256, and with "ping" the request is 8
    // bytes long.
    const std::string ping = std::string("\x00\x00\x01\x00", 4) + "ping";
    ASSERT_EQ(HQSockWriteAll(hs.get(), ping.data(), static_cast<int>(ping.size())), 8);
    uint32_t value = 0;
    ASSERT_EQ(HQSockReadLong(hs.get(), value), 4);
    EXPECT_EQ(value, 256u);
    char rest[4];
    ASSERT_EQ(HQSockReadAll(hs.get(), rest, 4), 4);
    EXPECT_EQ(std::string(rest, 4), "ping");
  }

  static Sandbox* anchorDir_;
  std::vector<Box> boxes_;
};
Sandbox* CtrlChannelTest::anchorDir_ = nullptr;

TEST_F(CtrlChannelTest, TrustedServerCarriesBytesBothWays) {
  // The good certificate has to hold for the name and for the numeric address, as both are checked
  // against it.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    LoopbackServer server(LoopbackServer::Echo(), &GetTestCerts().good);
    HQSockPtr hs = ConnectCtrlSock(host, server.port());
    ExpectEcho(hs);
    EXPECT_GE(SSL_version(hs->ssl), TLS1_2_VERSION);
    int noDelay = 0;
    socklen_t len = sizeof(noDelay);
    ASSERT_EQ(getsockopt(hs->sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
    EXPECT_NE(noDelay, 0);
    // Takes the pointer by reference and sets it to null, which is why the second call below finds
    // nothing to close.
    HQSockClose(hs);
    EXPECT_EQ(hs, nullptr);
    HQSockClose(hs);  // a second close is harmless
  }
}

TEST_F(CtrlChannelTest, ThreadsShareTheContext) {
  LoopbackServer server(LoopbackServer::Echo(), &GetTestCerts().good);
  // Four threads with three connections each make 12. The threads only count successes; the check
  // itself waits until they are joined, which also has to happen before the locals they refer to
  // disappear.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        HQSockPtr hs = ConnectCtrlSock("localhost", server.port());
        char back[5] = {};
        if (hs != nullptr && HQSockWriteAll(hs.get(), "abcde", 5) == 5 &&
            HQSockReadAll(hs.get(), back, 5) == 5 && std::string(back, 5) == "abcde") {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
}

TEST_F(CtrlChannelTest, ContextIsCreatedOnce) {
  // The suite's setup has already created the context, so another call returns -10 instead of 0.
  EXPECT_EQ(InitCtrlSSL(), -10);
}

TEST_F(CtrlChannelTest, RefusedCertificatesGiveTheVerificationLine) {
  const auto& certs = GetTestCerts();
  struct Case {
    const char* name;
    const TestIdentity* identity;
    const char* host;
  } cases[] = {
      {"expired", &certs.expired, "localhost"},
      {"for another host", &certs.otherHost, "localhost"},
      {"address not in the certificate", &certs.otherHost, "127.0.0.1"},
      {"self-signed", &certs.selfSigned, "localhost"},
      {"unknown authority", &certs.unknownCa, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts an empty log for each case, so the verification line of an earlier certificate can't
    // satisfy this one.
    LogResetForTest(0, 0);
    LogInit();
    LoopbackServer server(LoopbackServer::Echo(), c.identity);
    EXPECT_EQ(ConnectCtrlSock(c.host, server.port()), nullptr);
    const std::string log = LogText();
    EXPECT_NE(log.find(kVerifyFailed), std::string::npos) << log;
    EXPECT_NE(log.find("Connect socket failed\n"), std::string::npos) << log;
    server.Stop();
    // The server did take part in a handshake, yet its record stays empty: the certificate is
    // refused before any request is written.
    EXPECT_EQ(server.received(), "") << "nothing was sent to a refused server";
  }
  // A refused certificate is only logged; it brings up no message box.
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(CtrlChannelTest, OldProtocolVersionsAreRefused) {
  LoopbackServer server(LoopbackServer::Echo(), &GetTestCerts().good, 2000, [](SSL_CTX* ctx) {
    // Recent OpenSSL versions don't offer TLS 1.0 and 1.1 above security level 0. Without this
    // line the server itself could fail the handshake, and the test wouldn't show that the client
    // refuses. The certificate is the good one, so only the version is at issue.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  });
  EXPECT_EQ(ConnectCtrlSock("localhost", server.port()), nullptr);
  EXPECT_NE(LogText().find("Connect socket failed\n"), std::string::npos);
}

// Neither the system's store nor an anchor file that holds no certificate trusts the test
// authority: the handshake is refused with the verification line.
TEST_F(CtrlChannelTest, OtherAnchorsDoNotTrustTheTestAuthority) {
  struct Case {
    const char* name;
    const char* anchorFile;  // null: the system's certificate store
    const char* loadLine;    // logged while the anchor is loaded, or null
  };
  const Case cases[] = {
      {"system store", nullptr, nullptr},
      {"unreadable anchor", "not-a-certificate.pem", "can't load the trust anchor ["},
  };
  const std::string saved = gTrustAnchorFile;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = LogText().size();  // this case's lines only
    // The old context has to go first, since InitCtrlSSL returns -10 and keeps what it has when
    // one exists.
    CtrlSSLResetForTest();
    gTrustAnchorFile.clear();
    if (c.anchorFile != nullptr) {
      gTrustAnchorFile = sandbox_.Path(c.anchorFile);
      WriteFile(gTrustAnchorFile, "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n");
    }
    // An anchor that can't be loaded doesn't make the setup fail: the call still returns 0 and
    // logs a line. The effect comes at connect time, when the server's authority isn't known.
    ASSERT_EQ(InitCtrlSSL(), 0);
    if (c.loadLine != nullptr) {
      EXPECT_NE(LogText().find(c.loadLine, from), std::string::npos);
    }
    LoopbackServer server(LoopbackServer::Echo(), &GetTestCerts().good);
    EXPECT_EQ(ConnectCtrlSock("localhost", server.port()), nullptr);
    EXPECT_NE(LogText().find(kVerifyFailed, from), std::string::npos);
  }
  // Rebuilds the suite's context with the saved anchor, because the tests that run after this one
  // share it.
  CtrlSSLResetForTest();
  gTrustAnchorFile = saved;
  ASSERT_EQ(InitCtrlSSL(), 0);
}

TEST_F(CtrlChannelTest, SilentServerIsGivenUpAfterTheSocketTimeout) {
  gSocketTimeout = 1;
  // Has no TLS identity and never answers, so the TCP connection opens but the handshake gets no
  // reply. The 1 second set above must bound that wait too; the limits below leave room for
  // scheduling.
  LoopbackServer server(LoopbackServer::Silent());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectCtrlSock("localhost", server.port()), nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_NE(LogText().find("Connect socket failed\n"), std::string::npos);
}

TEST_F(CtrlChannelTest, ServerThatStopsAnsweringTimesOutReads) {
  gSocketTimeout = 1;
  // Completes the handshake, then reads without ever writing, so the timeout strikes in an
  // established connection.
  LoopbackServer server([](PeerConn& c) { c.ReadToEnd(); }, &GetTestCerts().good);
  HQSockPtr hs = ConnectCtrlSock("localhost", server.port());
  ASSERT_NE(hs, nullptr);
  ASSERT_EQ(HQSockWriteAll(hs.get(), "hello", 5), 5);
  uint32_t value = 5;
  EXPECT_EQ(HQSockReadLong(hs.get(), value), -1);
  // A failed read leaves the caller's variable as it was.
  EXPECT_EQ(value, 5u);
  EXPECT_NE(LogText().find("HQSockReadLong: "), std::string::npos);
}

TEST_F(CtrlChannelTest, ServerThatClosesEndsReads) {
  LoopbackServer server([](PeerConn& c) { c.Write("ab"); }, &GetTestCerts().good);
  HQSockPtr hs = ConnectCtrlSock("localhost", server.port());
  ASSERT_NE(hs, nullptr);
  char buf[4];
  // Two of the four bytes arrive before the close. The result is -1 and not the short count that
  // SockReadAll gives on a plain socket.
  EXPECT_EQ(HQSockReadAll(hs.get(), buf, 4), -1);
}

TEST_F(CtrlChannelTest, UnresolvableHostIsLogged) {
  EXPECT_EQ(ConnectCtrlSock("", 443), nullptr);
  EXPECT_NE(LogText().find("get Host by Name [] failed\n"), std::string::npos);
}

TEST_F(CtrlChannelTest, TunnelingWithoutProxyHostGoesDirect) {
  gNeedTunneling = 10;
  // This address stands for "no proxy set", so tunneling stays switched on but the connection goes
  // straight to the server.
  SetProxyHost("0.0.0.0");
  gProxyPort = 1;  // would fail if it were used
  LoopbackServer server(LoopbackServer::Echo(), &GetTestCerts().good);
  HQSockPtr hs = ConnectCtrlSock("localhost", server.port());
  ExpectEcho(hs);
  // Searching backwards from position 0 tests the start only: npos means that the received data
  // doesn't begin with CONNECT.
  EXPECT_EQ(server.received().rfind("CONNECT", 0), std::string::npos);
}

// A fake proxy on loopback: reads the CONNECT preamble, answers with reply, and when told so
// becomes the secured server itself.
LoopbackServer::Handler FakeProxy(std::string reply, bool thenServe) {
  // Captures by value, since the handler runs after this function has returned and its parameters
  // are gone.
  return [reply, thenServe](PeerConn& c) {
    c.ReadUntil("\r\n\r\n");
    c.Write(reply);
    // TLS starts on the same connection right after the plain reply, just as it would with a
    // server behind the tunnel. From there the loop echoes until a read comes back empty.
    if (!thenServe || !c.StartTls(GetTestCerts().good)) return;
    for (std::string part; !(part = c.Read(4096)).empty();) c.Write(part);
  };
}

TEST_F(CtrlChannelTest, ProxyRepliesToConnect) {
  constexpr const char* kWantsCredentials =
      "refused the connection to localhost:4433: it asks for a user name and password (407 Proxy Authentication "
      "Required). Give them in the proxy settings, or in https_proxy as http://USER:PASSWORD@HOST:PORT.";
  struct Case {
    const char* name;
    std::string reply;
    bool opens;
    const char* box;  // the text of the one box shown, or null
  } cases[] = {
      {"established", "HTTP/1.1 200 Connection established\r\n\r\n", true, nullptr},
      {"1.0 ok with headers", "HTTP/1.0 200 OK\r\nProxy-Agent: t\r\n\r\n", true, nullptr},
      {"no status line", "Via: t\r\n\r\n", true, nullptr},
      {"501 refusal", "HTTP/1.0 501 Not Implemented\r\n\r\n", false, kNoConnect},
      {"unavailable", "HTTP/1.0 503 Service Unavailable\r\nA: b\r\n\r\n", false, kNoConnect},
      {"authentication required", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false, kWantsCredentials},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", false, nullptr},
      {"closed mid header", "HTTP/1.1 200 OK\r\n", false, nullptr},
      {"header too long", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    LoopbackServer proxy(FakeProxy(c.reply, c.opens));
    gNeedTunneling = 10;
    SetProxyHost("127.0.0.1");
    gProxyPort = proxy.port();
    gProxyRefusalTold = 0;
    HQSockPtr hs = ConnectCtrlSock("localhost", 4433);
    if (c.opens) {
      ExpectEcho(hs);
      HQSockClose(hs);
    } else {
      EXPECT_EQ(hs, nullptr);
    }
    proxy.Stop();
    // The preamble exactly, then (through an open tunnel) the request itself.
    const std::string preamble = "CONNECT localhost:4433 HTTP/1.0\r\n\r\n";
    EXPECT_EQ(proxy.received(), c.opens ? preamble + std::string("\x00\x00\x01\x00ping", 8) : preamble);
    ASSERT_EQ(boxes_.size(), c.box ? 1u : 0u);
    if (c.box == kNoConnect) {
      EXPECT_EQ(boxes_[0].text, kNoConnect);
    } else if (c.box != nullptr) {
      EXPECT_EQ(boxes_[0].text, "The HTTP proxy 127.0.0.1:" + std::to_string(proxy.port()) + " " + c.box);
    }
    if (c.box != nullptr) {
      EXPECT_EQ(boxes_[0].caption, "Error");
    }
  }
}

TEST_F(CtrlChannelTest, ProxyCredentialsGoInTheConnectRequestOnly) {
  LoopbackServer proxy(FakeProxy("HTTP/1.1 200 Connection established\r\n\r\n", true));
  gNeedTunneling = 10;
  SetProxyHost("127.0.0.1");
  gProxyPort = proxy.port();
  SetProxyCredentials({"ann", "pa:ss w"});
  HQSockPtr hs = ConnectCtrlSock("localhost", 4433);
  ExpectEcho(hs);
  HQSockClose(hs);
  proxy.Stop();
  SetProxyCredentials({});
  // base64("ann:pa:ss w") by hand: the first colon separates the user, the password keeps its own.
  EXPECT_EQ(proxy.received(), "CONNECT localhost:4433 HTTP/1.0\r\nProxy-Authorization: Basic YW5uOnBhOnNzIHc=\r\n\r\n" +
                                  std::string("\x00\x00\x01\x00ping", 8));
  EXPECT_EQ(LogText().find("YW5uOnBhOnNzIHc="), std::string::npos);
  EXPECT_EQ(LogText().find("pa:ss w"), std::string::npos);
}

TEST_F(CtrlChannelTest, RefusedCredentialsAreToldOnceUntilTheProxyChanges) {
  LoopbackServer proxy(FakeProxy("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false));
  SetProxy("127.0.0.1", proxy.port(), 1);
  SetProxyCredentials({"ann", "wrong"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ConnectCtrlSock("localhost", 4433), nullptr);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].text.find("does not accept the user name and password given for it (407"), std::string::npos)
      << boxes_[0].text;
  ProxyRefusal refusal;
  ASSERT_TRUE(LastProxyRefusal(&refusal));
  EXPECT_EQ(refusal.status, 407);
  EXPECT_EQ(refusal.proxy, "127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(refusal.target, "localhost:4433");
  SetProxy("127.0.0.1", proxy.port(), 1);  // the user saves the proxy again
  EXPECT_EQ(ConnectCtrlSock("localhost", 4433), nullptr);
  EXPECT_EQ(boxes_.size(), 2u);
  SetProxyCredentials({});
}

TEST_F(CtrlChannelTest, NoProxyHostsAreReachedDirectly) {
  LoopbackServer server(LoopbackServer::Echo(), &GetTestCerts().good);
  gNeedTunneling = 10;
  SetProxyHost("127.0.0.1");
  gProxyPort = 1;  // would fail if it were used
  SetProxyBypass({"example.org", ".LOCALHOST"});
  HQSockPtr hs = ConnectCtrlSock("localhost", server.port());
  ExpectEcho(hs);
  HQSockClose(hs);
  SetProxyBypass({});
  EXPECT_EQ(server.received().rfind("CONNECT", 0), std::string::npos);
}

TEST(ProxyBypass, EntriesOfNoProxy) {
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::string> entries;
    bool matches;
  } cases[] = {
      {"star matches all", "files.example.net", {"*"}, true},
      {"the name itself", "files.example.net", {"files.example.net"}, true},
      {"a name below a domain", "files.example.net", {"example.net"}, true},
      {"a dotted domain", "files.example.net", {".example.net"}, true},
      {"the dotted domain's own name", "example.net", {".example.net"}, true},
      {"letter case ignored", "Files.Example.NET", {"example.net"}, true},
      {"a port after the entry", "files.example.net", {"example.net:443"}, true},
      {"a trailing dot of the host", "files.example.net.", {"example.net"}, true},
      {"not a suffix at a dot", "badexample.net", {"example.net"}, false},
      {"another domain", "files.example.org", {"example.net", "localhost"}, false},
      {"an address", "10.1.2.3", {"10.1.2.3"}, true},
      {"another address", "10.1.2.4", {"10.1.2.3"}, false},
      {"no entries", "localhost", {}, false},
      {"empty entries skipped", "localhost", {"", "."}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProxyBypassMatches(c.host, c.entries), c.matches);
  }
}

TEST_F(CtrlChannelTest, RealProxyWithBasicAuthentication) {
  testing_support::TinyproxyOptions options;
  options.extraConfig = "BasicAuth ann s3cret\n";
  Tinyproxy proxy(sandbox_.path(), options);
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  LoopbackServer server(LoopbackServer::Echo(), &GetTestCerts().good);
  SetProxy("127.0.0.1", proxy.port(), 1);
  struct Case {
    const char* name;
    ProxyCredentials credentials;
    bool opens;
  } cases[] = {
      {"right password", {"ann", "s3cret"}, true},
      {"wrong password", {"ann", "guess"}, false},
      {"no credentials", {"", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetProxyCredentials(c.credentials);
    HQSockPtr hs = ConnectCtrlSock("localhost", server.port());
    if (c.opens) {
      ExpectEcho(hs);
      HQSockClose(hs);
      continue;
    }
    EXPECT_EQ(hs, nullptr);
    // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
    ProxyRefusal refusal;
    ASSERT_TRUE(LastProxyRefusal(&refusal));
    EXPECT_EQ(refusal.status, c.credentials.user.empty() ? 407 : 401);
  }
  SetProxyCredentials({});
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(CtrlChannelTest, TunnelThroughRealProxy) {
  Tinyproxy proxy(sandbox_.path());
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  LoopbackServer server(LoopbackServer::Echo(), &GetTestCerts().good);
  gNeedTunneling = 10;
  SetProxyHost("127.0.0.1");
  gProxyPort = proxy.port();
  HQSockPtr hs = ConnectCtrlSock("localhost", server.port());
  ExpectEcho(hs);
  HQSockClose(hs);
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(LogText().find("Connect socket failed"), std::string::npos);
}

TEST_F(CtrlChannelTest, RealProxyThatRefusesConnect) {
  testing_support::TinyproxyOptions options;
  options.allowConnect = false;
  Tinyproxy proxy(sandbox_.path(), options);
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  LoopbackServer server(LoopbackServer::Echo(), &GetTestCerts().good);
  gNeedTunneling = 10;
  SetProxyHost("127.0.0.1");
  gProxyPort = proxy.port();
  EXPECT_EQ(ConnectCtrlSock("localhost", server.port()), nullptr);
  // Nothing reached the server, neither through the proxy nor by falling back to a direct
  // connection.
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_NE(LogText().find("Connect socket failed\n"), std::string::npos);
  EXPECT_TRUE(boxes_.empty()) << "a refusal is not a missing CONNECT";
}

}  // namespace
