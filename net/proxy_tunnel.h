// The optional middle layer of the control connection: an HTTP proxy tunnel opened with CONNECT
// on a plain socket that is already connected to the proxy; and what every connection asks of the
// proxy settings: whether a host is reached through the proxy, and the proxy's credentials.
#pragma once

#include <string>
#include <vector>

// True when connections must go through the proxy: gNeedTunneling is non-zero and the first 7
// characters of the proxy host (GetProxyHost) are not "0.0.0.0".
bool ProxyTunnelWanted();

// ProxyTunnelWanted() for a connection to host, which the environment's no_proxy may exempt.
bool ProxyWantedFor(const std::string& host);

// Whether host matches an entry of a no_proxy list: "*" matches every host; "example.net" and
// ".example.net" match that name and every name below it; an address matches itself. Letter case
// is ignored, a ":port" after an entry is ignored.
bool ProxyBypassMatches(const std::string& host, const std::vector<std::string>& entries);

// "Proxy-Authorization: Basic ...\r\n" for the proxy's credentials (GetProxyCredentials), or ""
// when there are none. Goes to the proxy only; never into a log.
std::string ProxyAuthorizationLine();

// Sends "CONNECT host:port HTTP/1.0\r\n" (with the proxy's credentials when there are any) and a
// blank line on sock and reads the proxy's reply header with ParseHTTP, never past its blank line,
// so that what follows is the target's own byte stream. Returns 0 when the tunnel is open;
// otherwise -10 (the preamble was not sent, or the reply header did not arrive), -630 (the proxy
// refused, e.g. 407) or -640 (501 or 503: no CONNECT support). On a negative result sock has been
// closed; a refusal is recorded (LastProxyRefusal).
int OpenProxyTunnel(int sock, const std::string& host, int port);

// The last refusal by the proxy in this process: the proxy, the status it answered (407: it
// wants credentials, or refused the ones given) and the target asked for.
struct ProxyRefusal {
  std::string proxy;   // HOST:PORT of the proxy
  std::string target;  // HOST:PORT asked for
  int status = 0;
};
// Records a refusal (the tunnel and the data connection's wrapped requests call it).
void NoteProxyRefusal(int status, const std::string& targetHost, int targetPort);
// 407, and the 401 some proxies answer to wrong credentials.
bool ProxyWantsCredentials(int status);
// True with the last refusal in *out; false when the proxy has refused nothing yet.
bool LastProxyRefusal(ProxyRefusal* out);
// One line for the user: "the HTTP proxy P refused the connection to T: it asks for a user name
// and password (407 Proxy Authentication Required) and was given none" or "... refused the ones
// given", or "... answered STATUS".
std::string ProxyRefusalText(const ProxyRefusal& refusal, bool hadCredentials);
