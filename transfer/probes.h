// Network probes: how this machine reaches the service (directly, through a transparent HTTP
// proxy, or only through a configured proxy), and the plain connection the web requests use.
#pragma once

#include <array>
#include <string>

// Network check results.
constexpr int kNetDirect = 800;   // no proxy needed
constexpr int kNetWebOnly = 801;  // web traffic passes, other traffic does not
constexpr int kNetNothing = 802;  // nothing passes: the user must configure a proxy

// One probe target. An endpoint whose host is empty is skipped (counts as failed, no traffic).
struct ProbeEndpoint {
  std::string host;
  int port = 80;
};

// The probe targets: settings with compiled-in defaults, handed over by the front end before the
// engine starts. The product's web host itself is gWebHost:gWebPort, the first echo host is
// gCtrlHost.
struct ProbeSettings {
  ProbeEndpoint webHostAddress;  // literal IPv4 address of the product's web host
  ProbeEndpoint site1{"one.one.one.one", 80};
  ProbeEndpoint site1Address{"1.1.1.1", 80};
  ProbeEndpoint site2{"dns.google", 80};
  ProbeEndpoint site2Address{"8.8.8.8", 80};
  int ctrlEchoPort = 80;  // the echo service on gCtrlHost
  ProbeEndpoint echoHost2{"echo.cargolane.net", 80};
  // Asks the configured service first (its web host gWebHost:gWebPort, then a connection to the
  // control port gCtrlHost:gCtrlPort): when both answer directly, the verdict is kNetDirect at
  // once. Needed for a self-hosted or offline service, which public sites and the echo hosts do
  // not stand for. false: the public probes alone.
  bool serviceFirst = true;
};
extern ProbeSettings gProbeSettings;

// Decides how the service is reached (kNetDirect, kNetWebOnly, kNetNothing). Sets gSocketTimeout
// to 15 for its duration and back to 30. With serviceFirst, a service that answers directly ends
// the check with kNetDirect before any public probe (logged "the service answers directly\n"). kNetDirect clears gNeedTunneling; kNetWebOnly sets the
// proxy to "0.0.0.0":80 with tunnelling on and writes the proxy settings file in KTRootDir.
int CheckFireWallSettings();

// A web request "GET / HTTP/1.0\n\n" to host:port. Returns 0 when at least 10 bytes came back,
// -530 (no connection), -150 (request not sent) or -160 (fewer than 10 bytes).
int TestPortal(const std::string& host, int port = 80);

// Sends "1q2w" to host:port. Returns 0 when the first read brought exactly those 4 bytes back,
// -530, -150 or -160 otherwise.
int TestEcho(const std::string& host, int port);

// A plain connection to host:port, or to the proxy (GetProxyHost():gProxyPort) when it is in use
// (gNeedTunneling non-zero and a proxy host other than "0.0.0.0", and host not exempt by
// no_proxy). Returns the socket or -1; *viaProxy (when given) says whether it reaches the proxy.
int ConnectPlainSock(const std::string& host, int port, bool* viaProxy = nullptr);
