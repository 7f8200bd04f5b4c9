/*
 * Serves a small version file from a loopback web host and checks what CheckNewVersion makes of
 * it: its return code, the message boxes it shows, the address it opens and the request it sends.
 * The fixture points the global web host and port at the test's server and puts recording handlers
 * in place of the message box and the address opener, so the server must exist before the check
 * runs. Number reading, file parsing, address building and the filter on opened addresses are also
 * tested directly, without a server. Host, port and handlers are process-wide, so the tests that
 * change them put them back.
 */
#include "transfer/version_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "net/socket.h"
#include "support/loopback_server.h"
#include "support/net_test.h"
#include "support/sandbox.h"
#include "support/tinyproxy.h"
#include "transfer/web_address.h"

using testing_support::LoopbackServer;
using testing_support::NetTest;
using testing_support::PeerConn;
using testing_support::ReadFile;
using testing_support::Sandbox;
using testing_support::Tinyproxy;
using testing_support::UnusedLoopbackPort;

namespace {

constexpr const char* kNeedsUpgrade = "Your program needs upgrade, please click OK to continue.\n";
constexpr const char* kOffer =
    "Good news, there's a new and improved version of Cargolane available. Would you like to install it?";
constexpr const char* kLatest = "You already have the latest version of Cargolane.";
constexpr const char* kNetworkProblem = "Network problem, please check later.";

// Reads a request header ended by an empty line, with bare line feeds or CR LF (as a proxy
// forwards it).
void ReadRequest(PeerConn& c) {
  // Reading one byte at a time lets the loop stop exactly at the empty line; a larger read could
  // wait for bytes that never come. An empty read or 8192 bytes without an empty line also ends
  // it.
  std::string got;
  while (got.size() < 8192) {
    const std::string b = c.Read(1);
    if (b.empty()) return;
    got += b;
    if (got.ends_with("\n\n") || got.ends_with("\n\r\n")) return;
  }
}

// A web host that answers one GET with an HTTP/1.0 reply carrying body.
LoopbackServer::Handler WebHost(std::string body, std::string status = "HTTP/1.0 200 OK") {
  // The handler runs after WebHost has returned, so it holds its own copies of body and status.
  // The reply carries no Content-Length: under HTTP/1.0 the body lasts until the connection
  // closes.
  return [body, status](PeerConn& c) {
    ReadRequest(c);
    c.Write(status + "\r\nContent-Type: text/plain\r\n\r\n" + body);
  };
}

class VersionCheckTest : public NetTest {
 protected:
  VersionCheckTest() : NetTest(2) {}
  void SetUp() override {
    NetTest::SetUp();
    savedHost_ = gWebHost;
    savedPort_ = gWebPort;
    // Each box is recorded as "caption|text". Only a yes/no question gets answer_; a plain notice
    // is always answered with OK.
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, int flags) {
      boxes_.push_back(caption + "|" + text);
      return flags == KT_MB_YESNO ? answer_ : KT_IDOK;
    });
    SetOpenAddressHandler([this](const std::string& address) {
      opened_.push_back(address);
      return 0;
    });
  }
  void TearDown() override {
    // Both handlers capture this fixture, so they are removed before it is destroyed.
    SetMessageBoxHandler({});
    SetOpenAddressHandler({});
    gWebHost = savedHost_;
    gWebPort = savedPort_;
    NetTest::TearDown();
  }
  void UseWebHost(const LoopbackServer& server) {
    gWebHost = "127.0.0.1";
    gWebPort = server.port();
  }

  Sandbox sandbox_;
  std::string savedHost_;
  int savedPort_ = 80;
  int answer_ = KT_IDYES;
  std::vector<std::string> boxes_;
  std::vector<std::string> opened_;
};

// Leading blanks and a sign are accepted, reading stops at the first character that does not fit,
// and text without a number gives 0. The value is a decimal fraction, not a pair of numbers:
// "1.10" reads as 1.1.
TEST(VersionNumberTest, ReadsLikeTheCLibrary) {
  struct Case {
    const char* text;
    float value;
  } cases[] = {{"1.9", 1.9f},  {"1.10", 1.1f}, {"1.80", 1.8f}, {" +2", 2.0f}, {"1.9\r", 1.9f},
               {"3abc", 3.0f}, {"abc", 0.0f},  {"", 0.0f},     {"-1", -1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VersionNumber(c.text), c.value);
  }
  // The verdict cases below rest on this: the client's version lies between 1.1 and 1.9, so 1.9
  // counts as newer and 1.10 as older.
  EXPECT_LT(VersionNumber(kClientVersion), VersionNumber("1.9"));
  EXPECT_GT(VersionNumber(kClientVersion), VersionNumber("1.10"));
}

TEST(ParseVersionFileTest, KeysCountOnlyOnWholeLines) {
  struct Case {
    const char* name;
    std::string text;
    float newest;
    std::string newestUrl;
    float minimum;
    std::string minimumUrl;
  } cases[] = {
      {"all four",
       "NewestVersionNum=1.9\nNewestVersionUrl=http://h/n\nMinimumVersionNum=1.5\nMinimumVersionUrl=http://h/"
       "m\n",
       1.9f, "http://h/n", 1.5f, "http://h/m"},
      {"carriage returns stay in the address", "MinimumVersionNum=1.9\r\nMinimumVersionUrl=http://h/m\r\n", 0,
       "", 1.9f, "http://h/m\r"},
      {"last line without line feed is lost", "NewestVersionNum=1.9\nNewestVersionUrl=http://h/n", 1.9f, "",
       0, ""},
      {"key inside a line does not count", "xNewestVersionNum=1.9\n# MinimumVersionNum=9\n", 0, "", 0, ""},
      {"later whole line counts", "xNewestVersionNum=3\nNewestVersionNum=1.9\n", 1.9f, "", 0, ""},
      {"address without its version is not read", "NewestVersionUrl=http://h/n\n", 0, "", 0, ""},
      {"long value is cut", "NewestVersionNum=2\nNewestVersionUrl=http://" + std::string(400, 'a') + "\n",
       2.0f, "http://" + std::string(248, 'a'), 0, ""},
      {"empty", "", 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VersionInfo info = ParseVersionFile(c.text);
    EXPECT_EQ(info.newestNum, c.newest);
    EXPECT_EQ(info.newestUrl, c.newestUrl);
    EXPECT_EQ(info.minimumNum, c.minimum);
    EXPECT_EQ(info.minimumUrl, c.minimumUrl);
  }
}

TEST_F(VersionCheckTest, Verdicts) {
  struct Case {
    const char* name;
    std::string file;
    // Non-zero holds back the offer of a newer version and the "latest version" notice, but not
    // the forced upgrade.
    int silent;
    int answer;
    // 11 when an upgrade address was opened, 1 when the user declined the offer, 0 when there was
    // nothing to install or the address was refused.
    int result;
    std::vector<std::string> boxes;
    std::vector<std::string> opened;
  } cases[] = {
      {"minimum 1.9 forces the upgrade even when silent",
       "MinimumVersionNum=1.9\nMinimumVersionUrl=http://h/min\n",
       1,
       KT_IDYES,
       11,
       {std::string("Version upgrade|") + kNeedsUpgrade},
       {"http://h/min"}},
      {"minimum 1.10 is older",
       "MinimumVersionNum=1.10\nMinimumVersionUrl=http://h/min\nNewestVersionNum=1.9\n",
       1,
       KT_IDYES,
       0,
       {},
       {}},
      {"newer version accepted",
       "NewestVersionNum=1.9\nNewestVersionUrl=https://h/new\n",
       0,
       KT_IDYES,
       11,
       {std::string("Version upgrade|") + kOffer},
       {"https://h/new"}},
      {"newer version declined",
       "NewestVersionNum=1.9\nNewestVersionUrl=https://h/new\n",
       0,
       KT_IDNO,
       1,
       {std::string("Version upgrade|") + kOffer},
       {}},
      {"newest 1.10 is older",
       "NewestVersionNum=1.10\nNewestVersionUrl=https://h/new\n",
       0,
       KT_IDYES,
       0,
       {std::string("Information|") + kLatest},
       {}},
      {"same version",
       "NewestVersionNum=1.80\n",
       0,
       KT_IDYES,
       0,
       {std::string("Information|") + kLatest},
       {}},
      {"CR LF lines",
       "MinimumVersionNum=1.9\r\nMinimumVersionUrl=http://h/min\r\n",
       1,
       KT_IDYES,
       11,
       {std::string("Version upgrade|") + kNeedsUpgrade},
       {"http://h/min\r"}},
      {"only web addresses are opened",
       "MinimumVersionNum=2\nMinimumVersionUrl=file:///etc/passwd\n",
       1,
       KT_IDYES,
       0,
       {std::string("Version upgrade|") + kNeedsUpgrade},
       {}},
      {"empty file when silent", "", 1, KT_IDYES, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through all cases, so the records are emptied to hold just this case's
    // boxes and addresses.
    boxes_.clear();
    opened_.clear();
    answer_ = c.answer;
    LoopbackServer server(WebHost(c.file));
    UseWebHost(server);
    EXPECT_EQ(CheckNewVersion(c.silent), c.result);
    EXPECT_EQ(boxes_, c.boxes);
    EXPECT_EQ(opened_, c.opened);
    server.Stop();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Even without a proxy the request line carries the full address, and its lines end in bare
    // line feeds.
    EXPECT_EQ(server.received(), "GET http://" + host + "/versions.txt HTTP/1.0\nHost: " + host + "\n\n");
  }
}

// A failed connection gives -530; a missing reply and a 404 both give -160. Each case runs twice,
// since the network notice may appear only when the check is not silent.
TEST_F(VersionCheckTest, Failures) {
  struct Case {
    const char* name;
    LoopbackServer::Handler handler;  // null: nothing listens
    int result;
    const char* logLine;
  } cases[] = {
      {"no web host", nullptr, -530, nullptr},
      {"not found", WebHost("", "HTTP/1.0 404 Not Found"), -160, "CheckNewVersion: reading socket error!\n"},
      {"closed without reply", [](PeerConn& c) { ReadRequest(c); }, -160,
       "CheckNewVersion: reading socket error!\n"},
      {"silent", LoopbackServer::Silent(), -160, "CheckNewVersion: reading socket error!\n"},
  };
  for (const Case& c : cases) {
    for (int silent : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (silent ? " silent" : " asked"));
      boxes_.clear();
      // Keeps the wait short for the host that never answers.
      gSocketTimeout = 1;
      // Declared outside the branch so that the server stays up during the check.
      std::unique_ptr<LoopbackServer> server;
      if (c.handler) {
        server = std::make_unique<LoopbackServer>(c.handler);
        UseWebHost(*server);
      } else {
        gWebHost = "127.0.0.1";
        gWebPort = UnusedLoopbackPort();
      }
      EXPECT_EQ(CheckNewVersion(silent), c.result);
      EXPECT_EQ(boxes_, silent ? std::vector<std::string>{}
                               : std::vector<std::string>{std::string("Information|") + kNetworkProblem});
      EXPECT_TRUE(opened_.empty());
      if (c.logLine != nullptr) {
        EXPECT_NE(ReadFile("log1.dat").find(c.logLine), std::string::npos);
      }
    }
  }
}

TEST_F(VersionCheckTest, GoesThroughTheProxy) {
  Tinyproxy proxy(sandbox_.path());
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  LoopbackServer server(WebHost("MinimumVersionNum=9\nMinimumVersionUrl=http://h/min\n"));
  UseWebHost(server);
  // The proxy host and port alone are not enough; the value 10 switches the client to the proxy.
  gNeedTunneling = 10;
  SetProxyHost("127.0.0.1");
  gProxyPort = proxy.port();
  EXPECT_EQ(CheckNewVersion(1), 11);
  EXPECT_EQ(opened_, std::vector<std::string>{"http://h/min"});
  EXPECT_EQ(server.accepted(), 1);
  server.Stop();
  EXPECT_EQ(server.received().rfind("GET /versions.txt HTTP/1.0\r\n", 0), 0u) << server.received();
}

// Characters with a meaning in a query, such as +, &, = and #, are percent-encoded, while dots
// stay. Port 80 is left out of the address and 8080 is written.
TEST(WebAddressTest, OutOfQuotaAddressCarriesTheAccountEncoded) {
  const std::string savedHost = gWebHost;
  const int savedPort = gWebPort;
  gWebHost = "www.example.test";
  gWebPort = 80;
  EXPECT_EQ(OutOfQuotaAddress("ann+x@mail.test"),
            "http://www.example.test/out-of-quota.htm?account=ann%2Bx%40mail.test");
  EXPECT_EQ(OutOfQuotaAddress("a&b=c d#e/../f"),
            "http://www.example.test/out-of-quota.htm?account=a%26b%3Dc%20d%23e%2F..%2Ff");
  gWebPort = 8080;
  EXPECT_EQ(OutOfQuotaAddress("a@b.c"), "http://www.example.test:8080/out-of-quota.htm?account=a%40b.c");
  // Reached even after a mismatch, because EXPECT_ checks do not leave the test.
  gWebHost = savedHost;
  gWebPort = savedPort;
}

TEST(OpenAddressTest, OnlyWebAddressesReachTheHandler) {
  std::vector<std::string> opened;
  SetOpenAddressHandler([&](const std::string& a) {
    opened.push_back(a);
    return 0;
  });
  struct Case {
    const char* address;
    int result;
  } cases[] = {{"http://h/x", 0}, {"HTTPS://h/x", 0}, {"file:///etc/passwd", -1}, {"javascript:alert(1)", -1},
               {"", -1},          {"httpx://h", -1},  {"/usr/bin/xterm", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(EngineOpenAddress(c.address), c.result);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"http://h/x", "HTTPS://h/x"}));
  // The handler refers to the local list, so it must be gone before the test returns.
  SetOpenAddressHandler({});
}

}  // namespace
