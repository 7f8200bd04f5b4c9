/*
 * Decides whether a connection goes through the HTTP proxy, opens the CONNECT tunnel on a socket
 * already connected to it, and keeps the last refusal for a message to the user. The decision
 * combines the tunnelling setting with the bypass list. OpenProxyTunnel sends the request with any
 * credentials, reads the reply and hands a refusal to NoteProxyRefusal. The state kept here is
 * gRefusal, which is read and written under gRefusalMutex, so one thread may ask for it while
 * another records.
 */
#include "net/proxy_tunnel.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "model/globals.h"
#include "net/http_reply.h"
#include "net/socket.h"
#include "store/base64.h"
#include "store/protected_storage.h"

namespace {

std::mutex gRefusalMutex;
ProxyRefusal gRefusal;  // status 0: none yet

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The entry without a ":port" after it (an IPv6 address in brackets keeps its colons).
std::string EntryHost(std::string entry) {
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    return close == std::string::npos ? entry : entry.substr(1, close - 1);
  }
  // A single colon starts a port, so "example.net:8080" becomes "example.net". A second colon
  // means a bare IPv6 address: "fe80::1" is returned whole.
  const size_t colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) entry.resize(colon);
  return entry;
}

}  // namespace

bool ProxyTunnelWanted() {
  return gNeedTunneling.load() != 0 && std::strncmp(GetProxyHost().c_str(), "0.0.0.0", 7) != 0;
}

bool ProxyWantedFor(const std::string& host) {
  if (!ProxyTunnelWanted()) return false;
  const std::vector<std::string> bypass = GetProxyBypass();
  if (bypass.empty()) return true;
  if (ProxyBypassMatches(host, bypass)) {
    Log(20, "no_proxy: [%s] is reached directly\n", host.c_str());
    return false;
  }
  return true;
}

bool ProxyBypassMatches(const std::string& host, const std::vector<std::string>& entries) {
  std::string name = Lower(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  // An empty host, or one of dots alone, matches nothing, not even "*".
  if (name.empty()) return false;
  for (const std::string& raw : entries) {
    std::string entry = Lower(EntryHost(raw));
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The dot before the matched tail keeps the match on a label boundary: for the entry
    // "example.net", "api.example.net" has '.' at index 3 and matches, while "badexample.net" has
    // 'd' at index 2 and does not.
    if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string ProxyAuthorizationLine() {
  ProxyCredentials credentials = GetProxyCredentials();
  // The user name decides: a password without one sends no header line.
  if (credentials.user.empty()) return "";
  std::string pair = credentials.user + ":" + credentials.password;
  std::string line = "Proxy-Authorization: Basic " + Base64EncodeText(pair, kBase64NoLineBreaks) + "\r\n";
  WipeText(pair);
  WipeText(credentials.password);
  return line;
}

int OpenProxyTunnel(int sock, const std::string& host, int port) {
  char request[2048];
  const int len = std::snprintf(request, sizeof(request), "CONNECT %s:%d HTTP/1.0\r\n", host.c_str(), port);
  // snprintf returns the length the whole text needs, so a value of 2048 or more means the host
  // was cut off; such a request is not sent.
  if (len <= 0 || len >= static_cast<int>(sizeof(request))) {
    SockClose(sock);
    return -10;
  }
  std::string preamble(request, static_cast<size_t>(len));
  std::string auth = ProxyAuthorizationLine();
  preamble += auth;
  preamble += "\r\n";
  WipeText(auth);
  const int total = static_cast<int>(preamble.size());
  const int sent = SockWriteAll(sock, preamble.data(), total);
  WipeText(preamble);
  if (sent != total) {
    SockClose(sock);
    return -10;
  }
  int status = 0;
  const int rc = ParseHTTPStatus(sock, &status);
  // A -10 is a lost connection, not an answer, so it is not recorded. ParseHTTPStatus has closed
  // sock on each negative result; closing it again here could hit a descriptor reused by another
  // thread.
  if (rc == -630 || rc == -640) NoteProxyRefusal(status, host, port);
  return rc < 0 ? rc : 0;
}

void NoteProxyRefusal(int status, const std::string& targetHost, int targetPort) {
  ProxyRefusal refusal;
  refusal.proxy = GetProxyHost() + ":" + std::to_string(gProxyPort.load());
  refusal.target = targetHost + ":" + std::to_string(targetPort);
  refusal.status = status;
  Log(40, "the HTTP proxy [%s] refused [%s] with status %d\n", refusal.proxy.c_str(), refusal.target.c_str(),
      status);
  std::lock_guard<std::mutex> lock(gRefusalMutex);
  gRefusal = refusal;
}

bool ProxyWantsCredentials(int status) {
  return status == 407 || status == 401;
}

bool LastProxyRefusal(ProxyRefusal* out) {
  std::lock_guard<std::mutex> lock(gRefusalMutex);
  // NoteProxyRefusal puts at least a colon and the port into proxy, so an empty one means that
  // nothing was recorded, whatever the status is.
  if (gRefusal.proxy.empty()) return false;
  *out = gRefusal;
  return true;
}

std::string ProxyRefusalText(const ProxyRefusal& refusal, bool hadCredentials) {
  std::string text = "the HTTP proxy " + refusal.proxy + " refused the connection to " + refusal.target;
  if (ProxyWantsCredentials(refusal.status)) {
    text += hadCredentials ? ": it does not accept the user name and password given for it"
                           : ": it asks for a user name and password";
    text += refusal.status == 407 ? " (407 Proxy Authentication Required)" : " (401 Unauthorized)";
  } else if (refusal.status != 0) {
    text += " (status " + std::to_string(refusal.status) + ")";
  }
  return text;
}
