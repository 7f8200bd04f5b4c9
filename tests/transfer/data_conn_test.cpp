// The data connection: target choice, request framing (direct and wrapped in POST), reply
// headers behind HTTP, and whole transfers through a real proxy (tinyproxy) to the real router.
#include "transfer/data_conn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/packet.h"
#include "net/proxy_tunnel.h"
#include "router_fixture.h"
#include "store/job_info.h"
#include "support/tinyproxy.h"
#include "transfer/cipher.h"

namespace {

using router_fixture::Bytes;
using router_fixture::Checksum;
using router_fixture::DriveToEnd;
using router_fixture::FillJob;
using router_fixture::RouterHarness;
using testing_support::LoopbackServer;
using testing_support::PeerConn;
using testing_support::ReadFile;
using testing_support::WriteFile;

// A port on which nothing listens.
int UnusedPort() {
  // The server is given a port and stopped again before the return, so a later connect to that
  // number finds no listener.
  LoopbackServer gone(LoopbackServer::Silent());
  const int port = gone.port();
  gone.Stop();
  return port;
}

// Makes the login part a request for this job should carry, so that RequestFraming can compare
// whole requests byte for byte. The job must be filled in the same way as when the request was
// written.
std::string LoginOf(const Job& job) {
  std::string text;
  EXPECT_EQ(FormatJobInfo(&job, &text, 1), 0);
  std::string login;
  EXPECT_EQ(BuildLoginPart(text, login), 0);
  return login;
}

class DataConnTest : public router_fixture::TransferTest {
 protected:
  // Polls for at most 100 * 20 ms = 2 s and returns either way; a shortfall shows up in the
  // caller's own comparison of the received bytes.
  void WaitForBytes(const LoopbackServer& server, size_t n) {
    for (int i = 0; i < 100 && server.received().size() < n; ++i) KTSleepMs(20);
  }
};

// The proxy is expected only when tunnelling is on and the proxy host is a real one. The first
// case sets a usable proxy host with tunnelling off, to show that the host alone doesn't redirect
// the connection; the last expects the direct route even when more text follows 0.0.0.0.
TEST_F(DataConnTest, ConnectChoosesRouterOrProxy) {
  LoopbackServer router(LoopbackServer::Silent());
  LoopbackServer proxy(LoopbackServer::Silent());
  struct Case {
    const char* name;
    int tunnelling;
    std::string proxyHost;
    bool toProxy;
  };
  const Case cases[] = {
      {"direct", 0, "127.0.0.1", false},
      {"through the proxy", 10, "127.0.0.1", true},
      {"tunnelling without a proxy host", 10, "0.0.0.0", false},
      {"tunnelling with a proxy host 0.0.0.0 and more", 10, "0.0.0.0:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers serve all the cases and their counters keep growing, so each case compares
    // differences from these starting values.
    const int routerBefore = router.accepted();
    const int proxyBefore = proxy.accepted();
    gNeedTunneling = c.tunnelling;
    SetProxyHost(c.proxyHost);
    gProxyPort = proxy.port();
    Job job;
    FillJob(job, "1", -1, sandbox_.path(), router.port(), "0", 0);
    ASSERT_EQ(ConnectDataSock(&job), 0);
    EXPECT_GE(job.dataSocket, 0);
    const int kept = job.dataSocket;
    EXPECT_EQ(ConnectDataSock(&job), 0);  // already connected: the same connection
    EXPECT_EQ(job.dataSocket, kept);
    CloseDataSock(&job);
    EXPECT_EQ(job.dataSocket, -1);
    // The servers may count a connection a little after the connect returns. Waiting on the sum of
    // both counters, for up to 1 s, also ends the wait when the wrong server was reached, and the
    // checks below then report it.
    for (int i = 0; i < 100 && router.accepted() + proxy.accepted() == routerBefore + proxyBefore; ++i) {
      KTSleepMs(10);
    }
    EXPECT_EQ(proxy.accepted() - proxyBefore, c.toProxy ? 1 : 0);
    EXPECT_EQ(router.accepted() - routerBefore, c.toProxy ? 0 : 1);
  }
}

// A refused connection must leave dataSocket at -1, the value that stands for no connection, and
// name the address and port in the log.
TEST_F(DataConnTest, ConnectFailureIsLogged) {
  const int port = UnusedPort();
  Job job;
  FillJob(job, "1", -1, sandbox_.path(), port, "0", 0);
  EXPECT_EQ(ConnectDataSock(&job), -1);
  EXPECT_EQ(job.dataSocket, -1);
  EXPECT_NE(LogText().find("connect to [127.0.0.1:" + std::to_string(port) + "] failed\n"),
            std::string::npos);
}

// The host is copied into the request line, so an empty one, or one with a space or line break
// that would change the line's structure, gives -1 and leaves the output empty. Port 80 is left
// out of the URL as the HTTP default, while 8080 is written out.
TEST_F(DataConnTest, PostHeader) {
  struct Case {
    const char* name;
    std::string host;
    int port;
    int rc;
    std::string line;
  };
  const Case cases[] = {
      {"port 80", "dr1.example", 80, 0, "POST http://dr1.example/dr.cgi HTTP/1.0\r\n"},
      {"port 8080", "dr1.example", 8080, 0, "POST http://dr1.example:8080/dr.cgi HTTP/1.0\r\n"},
      {"empty host", "", 80, -1, ""},
      {"host with CR LF", "dr1.example\r\nX-Evil: 1", 80, -1, ""},
      {"host with a space", "dr1.example /x", 80, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    InitJob(&job);
    job.dataRouterIp = c.host;
    job.dataRouterPort = c.port;
    std::string out;
    EXPECT_EQ(FormatDrPostHeader(&job, 77, out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, c.line + "Content-Type: application/octet-stream\r\nContent-Length: 77\r\n\r\n");
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// The exact bytes of one request in each framing.
TEST_F(DataConnTest, RequestFraming) {
  const std::string chunk = MakePacket(8192, Bytes(8192, 1).data(), 8192);
  const std::string question = MakeBarePacket(-1, 0);
  struct Case {
    const char* name;
    int tunnelling;
    int withLogin;
    const std::string* packet;
    bool post;
  };
  const Case cases[] = {
      {"direct, first request", 0, 1, &question, false},
      {"direct, later request", 0, 0, &chunk, false},
      {"wrapped with login", 10, 1, &question, true},
      {"wrapped without login", 10, 0, &chunk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server stands at the router's address, so it records exactly what the job sends, whether
    // plain or wrapped.
    LoopbackServer server(LoopbackServer::SendThenRecord(""));
    gNeedTunneling = c.tunnelling;
    Job job;
    FillJob(job, "42", -1, sandbox_.path(), server.port(), "0", 0);
    ASSERT_EQ(ConnectDataSock(&job), 0);
    const int len = static_cast<int>(c.packet->size());
    // The result counts only the packet's own bytes, even when a login part or an HTTP header was
    // sent in front of it.
    EXPECT_EQ(DRWritePacket(&job, c.packet->data(), len, c.withLogin), len);
    const std::string login = c.withLogin ? LoginOf(job) : "";
    std::string expected = login + *c.packet;
    if (c.post) {
      // Content-Length covers login and packet but not the header. The right side is evaluated
      // before the assignment, so size() here is still that of the body alone.
      expected = "POST http://127.0.0.1:" + std::to_string(server.port()) +
                 "/dr.cgi HTTP/1.0\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 std::to_string(expected.size()) + "\r\n\r\n" + expected;
    }
    WaitForBytes(server, expected.size());
    CloseDataSock(&job);
    EXPECT_EQ(server.received(), expected);
  }
}

// Three ways a write can fail, each returning -1. One server is shared by all of them, so the
// check at the end shows that no part of a failed request, not even a header, was sent ahead.
TEST_F(DataConnTest, WriteFailures) {
  LoopbackServer server(LoopbackServer::SendThenRecord(""));
  const std::string question = MakeBarePacket(-1, 0);
  {
    SCOPED_TRACE("router text that does not compress into the login part");
    Job job;
    FillJob(job, "42", -1, sandbox_.path(), server.port(), "0", 0);
    job.nReceivers = kMaxReceivers;
    for (int i = 0; i < kMaxReceivers; ++i) {
      job.receiverAcct[i] = Bytes(200, 10 + i);
      // Mapping to letters keeps line breaks and colons out of the text while it stays hard to
      // compress. The unsigned cast keeps the remainder from going negative: byte 200 gives 200 %
      // 26 = 18, the letter s, whereas as a signed char it would be -56 and fall outside the
      // alphabet.
      for (auto& ch : job.receiverAcct[i]) ch = static_cast<char>('a' + static_cast<unsigned char>(ch) % 26);
      job.receiverEmail[i] = job.receiverAcct[i];
    }
    ASSERT_EQ(ConnectDataSock(&job), 0);
    EXPECT_EQ(DRWritePacket(&job, question.data(), 12, 1), -1);
    EXPECT_NE(LogText().find("compress failed\n"), std::string::npos);
    CloseDataSock(&job);
  }
  {
    SCOPED_TRACE("a router host that cannot stand in the POST line");
    gNeedTunneling = 10;
    Job job;
    FillJob(job, "42", -1, sandbox_.path(), server.port(), "0", 0);
    ASSERT_EQ(ConnectDataSock(&job), 0);
    // Changed only after the connect, which needs a usable address, so that the failure comes from
    // building the POST line.
    job.dataRouterIp = "127.0.0.1\r\nHost: elsewhere";
    EXPECT_EQ(DRWritePacket(&job, question.data(), 12, 1), -1);
    CloseDataSock(&job);
    // Switched off again so that the next block takes the direct path.
    gNeedTunneling = 0;
  }
  {
    SCOPED_TRACE("no connection");
    Job job;
    // ConnectDataSock is left out on purpose: the log line must show the failed write's -1 beside
    // the 12 bytes asked for.
    FillJob(job, "42", -1, sandbox_.path(), server.port(), "0", 0);
    EXPECT_EQ(DRWritePacket(&job, question.data(), 12, 0), -1);
    EXPECT_NE(LogText().find("n3(-1) != bufSize(12)\n"), std::string::npos);
  }
  // Absence of data can't be polled for, so a fixed pause gives stray bytes time to arrive before
  // the check.
  KTSleepMs(100);
  EXPECT_EQ(server.received(), "");  // nothing of a failed request was sent
}

// Wrapped replies: the HTTP reply header first, its flags kept for the worker.
TEST_F(DataConnTest, ReplyHeaderBehindHttp) {
  const std::string packet = MakeBarePacket(8192, 8192);
  struct Case {
    const char* name;
    std::string reply;
    int rc;
    uint32_t flags;
    bool open;
  };
  // In these cases flag 1 goes with an accepted HTTP header, 4 with HTTP/1.0 and 8 with a
  // connection that will close, which HTTP/1.0 implies without a Connection line. A bad HTTP
  // header closes the socket and drops the cipher state; a packet cut after 7 of its 12 bytes
  // returns the same -160 but leaves both to the caller.
  const Case cases[] = {
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n" + packet, 0, 1 | 4 | 8, true},
      {"HTTP/1.1 kept alive", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n" + packet, 0, 1, true},
      {"HTTP/1.1 closing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + packet, 0, 1 | 8, true},
      {"refused", "HTTP/1.1 502 Bad Gateway\r\n\r\n", -160, 0, false},
      {"header never ends", "HTTP/1.1 200 OK\r\n", -160, 0, false},
      {"packet cut short", "HTTP/1.0 200 OK\r\n\r\n" + packet.substr(0, 7), -160, 1 | 4 | 8, true},
  };
  gNeedTunneling = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(router_fixture::ReplyAndEnd(c.reply));
    Job job;
    FillJob(job, "42", -1, sandbox_.path(), server.port(), "0", 0);
    // The cipher state is built for the package position in fileOffset, so it has to be a valid
    // one before PayloadEncrypt is called.
    job.fileOffset = 0;
    ASSERT_EQ(ConnectDataSock(&job), 0);
    char bytes[16] = {};
    ASSERT_EQ(PayloadEncrypt(&job, bytes, sizeof bytes), 0);  // a cipher state to be dropped
    uint32_t checksum = 0;
    int32_t offset = 0;
    int32_t size = 0;
    DRReadCounts counts;
    EXPECT_EQ(DRReadReplyHeader(&job, checksum, offset, size, &counts), c.rc);
    EXPECT_EQ(job.httpFlags, c.flags);
    EXPECT_EQ(job.dataSocket != -1, c.open);
    EXPECT_EQ(job.cipherState != nullptr, c.open);
    if (c.rc == 0) {
      EXPECT_EQ(checksum, GetBE32(packet.data()));
      EXPECT_EQ(offset, 8192);
      EXPECT_EQ(size, 8192);
    }
    CloseDataSock(&job);
    EXPECT_EQ(job.cipherState, nullptr);
  }
}

// The cipher state belongs to a stretch of the package, not to the socket alone. It must go even
// when dataSocket is already -1, or a later connection at another fileOffset would continue the
// old keystream.
TEST_F(DataConnTest, CloseDropsTheCipherStateWithoutAConnection) {
  Job job;
  FillJob(job, "42", -1, sandbox_.path(), 1, "0", 0);
  job.fileOffset = 0;
  char bytes[16] = {};
  ASSERT_EQ(PayloadEncrypt(&job, bytes, sizeof bytes), 0);
  ASSERT_NE(job.cipherState, nullptr);
  CloseDataSock(&job);
  EXPECT_EQ(job.cipherState, nullptr);
  EXPECT_EQ(job.dataSocket, -1);
}

// A whole upload and download wrapped in POST requests: through tinyproxy, and with the proxy
// host "0.0.0.0" straight to the router. Every request carries its login part and gets its own
// connection (the router answers HTTP/1.0 requests with Connection: close).
TEST_F(DataConnTest, WrappedTransfersThroughTinyproxyAndDirect) {
  testing_support::Tinyproxy proxy(sandbox_.path());
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  RouterHarness router(sandbox_.path());
  const std::string data = Bytes(200000, 3);
  struct Case {
    const char* name;
    std::string proxyHost;
  };
  const Case cases[] = {{"tinyproxy", "127.0.0.1"}, {"no proxy host", "0.0.0.0"}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tunnelling stays on in both cases, so the second still wraps its requests in POST and only
    // the route changes.
    gNeedTunneling = 10;
    SetProxyHost(c.proxyHost);
    gProxyPort = proxy.port();
    const std::string out = Dir("out" + std::to_string(run));
    // The increment comes after both names are built from the same number, giving out0 with in0
    // and then out1 with in1, so no case finds the files of another.
    const std::string in = Dir("in" + std::to_string(run++));
    WriteFile(out + "/data", data);
    Job sender;
    FillJob(sender, "", -1, out, router.port(), Checksum(out + "/data"), static_cast<int32_t>(data.size()));
    // The job id comes from the router, which is told size and checksum first; the receiver below
    // must use the same id.
    sender.jobId = router.AddJob(static_cast<int64_t>(data.size()), sender.checksum);
    EXPECT_EQ(DriveToEnd(sender), JOB_TRANSFERRED);
    router_fixture::CloseJob(sender);
    // The upload is marked as finished before the receiver starts, since the download is meant to
    // run on a complete package.
    router.MarkUploaded(sender.jobId);
    Job receiver;
    FillJob(receiver, sender.jobId, 1, in, router.port(), sender.checksum, sender.fileSize);
    EXPECT_EQ(DriveToEnd(receiver), JOB_TRANSFERRED);
    router_fixture::CloseJob(receiver);
    EXPECT_EQ(ReadFile(in + "/data"), data);
    EXPECT_EQ(VerifyDownload(&receiver), JOB_VERIFIED);
  }
  // Without this check the first case would also pass if its requests had gone straight to the
  // router.
  EXPECT_NE(proxy.Log().find("dr.cgi"), std::string::npos);
}

// The POST form through a proxy that asks for credentials (tinyproxy with BasicAuth): the right
// ones carry the upload; wrong or missing ones end the transfer, and the refusal names the proxy
// and the router for the user's message.
TEST_F(DataConnTest, WrappedTransferThroughAProxyThatWantsCredentials) {
  testing_support::TinyproxyOptions options;
  options.extraConfig = "BasicAuth ann s3cret\n";
  testing_support::Tinyproxy proxy(sandbox_.path(), options);
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  RouterHarness router(sandbox_.path());
  const std::string data = Bytes(100000, 5);
  struct Case {
    const char* name;
    ProxyCredentials credentials;
    int status;  // the refusal's; 0: the upload goes through
  };
  const Case cases[] = {
      {"right password", {"ann", "s3cret"}, 0},
      {"wrong password", {"ann", "guess"}, 401},
      {"no credentials", {"", ""}, 407},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gNeedTunneling = 10;
    SetProxyHost("127.0.0.1");
    gProxyPort = proxy.port();
    SetProxyCredentials(c.credentials);
    const std::string out = Dir("auth" + std::to_string(run++));
    WriteFile(out + "/data", data);
    Job sender;
    FillJob(sender, "", -1, out, router.port(), Checksum(out + "/data"), static_cast<int32_t>(data.size()));
    sender.jobId = router.AddJob(static_cast<int64_t>(data.size()), sender.checksum);
    const int end = DriveToEnd(sender);
    router_fixture::CloseJob(sender);
    if (c.status == 0) {
      EXPECT_EQ(end, JOB_TRANSFERRED);
      continue;
    }
    EXPECT_NE(end, JOB_TRANSFERRED);
    ProxyRefusal refusal;
    ASSERT_TRUE(LastProxyRefusal(&refusal));
    EXPECT_EQ(refusal.status, c.status);
    EXPECT_EQ(refusal.proxy, "127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(refusal.target, "127.0.0.1:" + std::to_string(router.port()));
    const std::string text = ProxyRefusalText(refusal, !c.credentials.user.empty());
    EXPECT_NE(text.find("the HTTP proxy 127.0.0.1:" + std::to_string(proxy.port()) + " refused the connection to"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("guess"), std::string::npos) << text;
  }
  SetProxyCredentials({});
  EXPECT_NE(proxy.Log().find("POST http://127.0.0.1:" + std::to_string(router.port()) + "/dr.cgi"), std::string::npos);
}

}  // namespace
