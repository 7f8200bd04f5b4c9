// The optional middle layer of the control connection: an HTTP proxy tunnel opened with CONNECT
// on a plain socket that is already connected to the proxy.
#pragma once

#include <string>

// True when connections must go through the proxy: gNeedTunneling is non-zero and the first 7
// characters of the proxy host (GetProxyHost) are not "0.0.0.0".
bool ProxyTunnelWanted();

// Sends "CONNECT host:port HTTP/1.0\r\n\r\n" on sock and reads the proxy's reply header with
// ParseHTTP, never past its blank line, so that what follows is the target's own byte stream.
// Returns 0 when the tunnel is open; otherwise -10 (the preamble was not sent, or the reply
// header did not arrive), -630 (the proxy refused, e.g. 407) or -640 (501 or 503: no CONNECT
// support). On a negative result sock has been closed.
int OpenProxyTunnel(int sock, const std::string& host, int port);
