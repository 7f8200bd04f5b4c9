/*
 * Finds out by trial connections whether traffic gets out directly, only as web requests, or not
 * at all. CheckFireWallSettings tries the configured service, then web hosts, then echo hosts, and
 * stops at the first answer that settles the matter. The verdict updates the shared tunnelling
 * state, which ConnectPlainSock consults through ProxyWantedFor.
 */
#include "transfer/probes.h"

#include <cstring>

#include "log/log.h"
#include "model/globals.h"
#include "net/proxy_tunnel.h"
#include "net/socket.h"
#include "store/proxy_settings.h"

ProbeSettings gProbeSettings;

namespace {

constexpr int32_t kCheckTimeout = 15;
constexpr int32_t kNormalTimeout = 30;

// Each return of CheckFireWallSettings passes through here; a return that bypassed it would leave
// the short probe timeout in force for later connections.
int FinishCheck(int result) {
  gSocketTimeout = kNormalTimeout;
  return result;
}

// The configured service's own hosts: its web host gives a page and its control port takes a
// connection, both without a proxy.
bool ServiceAnswersDirectly() {
  if (TestPortal(gWebHost, gWebPort.load()) != 0) return false;
  const int sock = ConnectByName(gCtrlHost, gCtrlPort.load());
  if (sock < 0) {
    Log(30, "control host [%s:%d] does not answer directly\n", gCtrlHost.c_str(), gCtrlPort.load());
    return false;
  }
  SockClose(sock);
  return true;
}

}  // namespace

int CheckFireWallSettings() {
  Log(30, "Check FireWallSettings\n");
  gSocketTimeout = kCheckTimeout;
  const ProbeSettings& ps = gProbeSettings;
  if (ps.serviceFirst && ServiceAnswersDirectly()) {
    Log(30, "the service answers directly\n");
    gNeedTunneling = 0;
    return FinishCheck(kNetDirect);
  }
  // Tried in order until one answers, so an unreachable name can still be made good by a literal
  // address. An empty host fails at once and the loop moves on.
  const ProbeEndpoint web[] = {
      {gWebHost, gWebPort.load()}, ps.webHostAddress, ps.site1, ps.site1Address, ps.site2, ps.site2Address};
  bool webPassed = false;
  for (const ProbeEndpoint& e : web) {
    if (TestPortal(e.host, e.port) == 0) {
      webPassed = true;
      break;
    }
  }
  if (!webPassed) {
    Log(30, "Will have to use a proxy\n");
    // Leaves gNeedTunneling and the proxy settings as they were.
    return FinishCheck(kNetNothing);
  }
  Log(30, "HTTP packets went out OK.\n");
  // The second echo host is contacted only when the first fails; one success is enough.
  if (TestEcho(gCtrlHost, ps.ctrlEchoPort) == 0 || TestEcho(ps.echoHost2.host, ps.echoHost2.port) == 0) {
    Log(30, "no need proxy\n");
    gNeedTunneling = 0;
    return FinishCheck(kNetDirect);
  }
  Log(30, "socket packets DID NOT go out.\n");
  SetProxy("0.0.0.0", 80, 1);
  WriteProxySettings(KTRootDir, "0.0.0.0", 80, 1);
  return FinishCheck(kNetWebOnly);
}

int ConnectPlainSock(const std::string& host, int port, bool* viaProxy) {
  std::string target = host;
  int targetPort = port;
  const bool proxied = ProxyWantedFor(host);
  // Set before connecting, so the caller can rely on it even when the result is negative.
  if (viaProxy != nullptr) *viaProxy = proxied;
  if (proxied) {
    target = GetProxyHost();
    targetPort = gProxyPort.load();
    Log(20, "connect to proxy [%s:%d] ...\n", target.c_str(), targetPort);
  } else {
    Log(20, "connect to host [%s:%d] ...\n", target.c_str(), targetPort);
  }
  const int sock = ConnectByName(target, targetPort);
  if (sock < 0) Log(40, "connect to [%s:%d] failed\n", target.c_str(), targetPort);
  return sock;
}

int TestPortal(const std::string& host, int port) {
  if (host.empty()) return -530;
  const int sock = ConnectByName(host, port);
  if (sock < 0) {
    Log(40, "TestPortal: creating socket error: %s!\n", host.c_str());
    return -530;
  }
  static const char kRequest[] = "GET / HTTP/1.0\n\n";
  const int len = static_cast<int>(std::strlen(kRequest));
  if (SockWriteAll(sock, kRequest, len) != len) {
    Log(40, "TestPortal: writing socket error: %s!\n", host.c_str());
    SockClose(sock);
    return -150;
  }
  // Only the arrival of 10 bytes counts, not their content: "HTTP/1.0 4", the start of an error
  // page, passes as well.
  char reply[10];
  if (SockReadAll(sock, reply, sizeof(reply)) != static_cast<int>(sizeof(reply))) {
    Log(40, "TestPortal: reading socket error: %s!\n", host.c_str());
    SockClose(sock);
    return -160;
  }
  SockClose(sock);
  return 0;
}

int TestEcho(const std::string& host, int port) {
  if (host.empty()) return -530;
  const int sock = ConnectByName(host, port);
  if (sock < 0) {
    Log(40, "TestEcho: creating socket error!\n");
    return -530;
  }
  if (SockWriteAll(sock, "1q2w", 4) != 4) {
    Log(40, "TestEcho: writing socket error!\n");
    SockClose(sock);
    return -150;
  }
  char reply[257];
  // One read decides: an echo split over two reads, or one with extra bytes, counts as a failure.
  // Asking for 256 of the 257 bytes leaves room for a terminator.
  const int n = SockRecv(sock, reply, 256);
  if (n != 4) {
    Log(40, "TestEcho: reading socket error!\n");
    SockClose(sock);
    return -160;
  }
  // The log line below prints the reply as a string, so it must be terminated first.
  reply[4] = '\0';
  if (std::memcmp(reply, "1q2w", 4) != 0) {
    Log(40, "TestEcho: wrong string read: %s!\n", reply);
    SockClose(sock);
    return -160;
  }
  SockClose(sock);
  return 0;
}
