/*
 * Decides whether the proxy is used and opens a CONNECT tunnel through it, closing the socket on
 * each failure.
 */
#include "net/proxy_tunnel.h"

#include <cstdio>
#include <cstring>

#include "model/globals.h"
#include "net/http_reply.h"
#include "net/socket.h"

bool ProxyTunnelWanted() {
  return gNeedTunneling.load() != 0 && std::strncmp(GetProxyHost().c_str(), "0.0.0.0", 7) != 0;
}

int OpenProxyTunnel(int sock, const std::string& host, int port) {
  char preamble[2048];
  const int len =
      std::snprintf(preamble, sizeof(preamble), "CONNECT %s:%d HTTP/1.0\r\n\r\n", host.c_str(), port);
  // snprintf returns the untruncated length, so 2048 or more means the request was cut and must
  // not be sent.
  if (len <= 0 || len >= static_cast<int>(sizeof(preamble))) {
    SockClose(sock);
    return -10;
  }
  if (SockWriteAll(sock, preamble, len) != len) {
    SockClose(sock);
    return -10;
  }
  const int rc = ParseHTTP(sock);
  // ParseHTTP has already closed the socket on a negative result; its success flags are reduced to
  // 0.
  return rc < 0 ? rc : 0;
}
