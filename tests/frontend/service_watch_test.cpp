/*
 * Checks the watch that decides when to probe the service and what the user is told during an
 * outage. A probe goes in a fixed order: ServiceProbeDue allows it, StartServiceProbe marks it as
 * running, and NoteServiceProbe records the result and sets the next try. Times are passed in as
 * plain seconds, so the tests for the waits need no clock. Only the probe test opens real sockets,
 * on loopback.
 */
#include "frontend/service_watch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/engine_ops.h"

namespace {

// A listening TCP socket on a free loopback port.
struct Listener {
  int fd = -1;
  // Stays 0 when bind or listen fails, which is how a test sees that the listener did not come up.
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return;
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  // Resetting fd lets a test close early: the destructor's second call then does nothing and
  // cannot close a descriptor number reused meanwhile.
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

TEST(ServiceWatchTest, AnOutageIsShownWithTheNextTryAndTheReturnAsksForAScan) {
  ServiceWatch w;
  const ProbeTarget target{"127.0.0.1", 4433};
  EXPECT_TRUE(ServiceProbeDue(w, target, 1000));
  EXPECT_FALSE(ServiceProbeDue(w, ProbeTarget{"", 4433}, 1000));  // no service set: no probe
  EXPECT_FALSE(ServiceProbeDue(w, ProbeTarget{"127.0.0.1", 0}, 1000));
  StartServiceProbe(&w, target);
  EXPECT_FALSE(ServiceProbeDue(w, target, 1000));  // one at a time
  // True is returned only for a success that ends an outage; a new watch counts as reachable, so
  // this first success returns false.
  EXPECT_FALSE(NoteServiceProbe(&w, true, 1000, 0));
  EXPECT_EQ(ServiceStatusText(w), "");
  EXPECT_EQ(w.nextTry, 1000 + kServiceProbeSeconds);

  // Down: the text names the address and the next try; the waits grow.
  StartServiceProbe(&w, target);
  EXPECT_FALSE(NoteServiceProbe(&w, false, 2000, 0));
  EXPECT_FALSE(w.reachable);
  const uint32_t first = w.nextTry - 2000;
  StartServiceProbe(&w, target);
  EXPECT_FALSE(NoteServiceProbe(&w, false, 3000, 0));
  const uint32_t second = w.nextTry - 3000;
  EXPECT_GT(second, first);
  for (int i = 0; i < 20; ++i) {
    StartServiceProbe(&w, target);
    NoteServiceProbe(&w, false, 4000, 12345);
  }
  EXPECT_LE(w.nextTry - 4000, 300u);  // never more than five minutes between tries
  const std::string text = ServiceStatusText(w);
  EXPECT_EQ(text.rfind("The service at 127.0.0.1:4433 cannot be reached; next try at ", 0), 0u) << text;
  // The clock time is checked by its length alone, so the test holds whatever time is shown.
  EXPECT_EQ(text.size(), std::string("The service at 127.0.0.1:4433 cannot be reached; next try at 00:00:00.").size());
  EXPECT_FALSE(ServiceProbeDue(w, target, w.nextTry - 1));
  EXPECT_TRUE(ServiceProbeDue(w, target, w.nextTry));

  // Back: reported once, the text goes.
  StartServiceProbe(&w, target);
  EXPECT_TRUE(NoteServiceProbe(&w, true, 5000, 0));
  EXPECT_EQ(ServiceStatusText(w), "");
  EXPECT_EQ(w.failures, 0);
  StartServiceProbe(&w, target);
  EXPECT_FALSE(NoteServiceProbe(&w, true, 5100, 0));
}

TEST(ServiceWatchTest, WhyATransferWaits) {
  ServiceWatch up;
  ServiceWatch down;
  // Only the flag is changed: it alone turns both the queued and the loaded case into waiting for
  // the service.
  down.reachable = false;
  struct Case {
    const char* name;
    const ServiceWatch* watch;
    bool live;
    bool queued;
    std::string cell;
  };
  const Case cases[] = {
      {"moving", &up, true, false, "???"},
      {"queued, service up", &up, false, true, "??? (queued)"},
      {"loaded, not started", &up, false, false, "??? (waiting to start)"},
      {"queued in an outage", &down, false, true, "??? (waiting for the service)"},
      {"loaded in an outage", &down, false, false, "??? (waiting for the service)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaitingCell(TransferWaitReason(*c.watch, c.live, c.queued)), c.cell);
  }
}

// The probe against real sockets on loopback: a listener answers, a closed port does not.
TEST(ServiceWatchTest, ProbeOpensATcpConnection) {
  Listener listener;
  ASSERT_GT(listener.port, 0);
  // No accept is needed: the kernel completes the handshake for a listening socket.
  EXPECT_EQ(ProbeService({"127.0.0.1", listener.port}), 1);
  const int port = listener.port;
  listener.Close();
  EXPECT_EQ(ProbeService({"127.0.0.1", port}), 0);
  EXPECT_EQ(ProbeService({"", port}), 0);
  // Through a proxy, the proxy is what must answer.
  const ProbeTarget viaProxy = ServiceProbeTarget("ctrl.example.net", 443, true, "10.0.0.8", 3128);
  EXPECT_EQ(viaProxy.host, "10.0.0.8");
  EXPECT_EQ(viaProxy.port, 3128);
  EXPECT_EQ(ServiceProbeTarget("ctrl.example.net", 443, false, "10.0.0.8", 3128).host, "ctrl.example.net");
  EXPECT_EQ(ServiceProbeTarget("ctrl.example.net", 443, true, "0.0.0.0", 80).host, "ctrl.example.net");
}

TEST(ServiceWatchTest, TheReturnRaisesTheEnginesScanFlag) {
  // The flag is shared engine state, so it is cleared before, to prove the request raised it, and
  // after, for later tests.
  ClearNeedSync();
  RequestJobScanNow();
  EXPECT_EQ(GetNeedSync(), 1);
  ClearNeedSync();
}

}  // namespace
