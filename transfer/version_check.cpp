/*
 * Fetches the version text over a plain socket with a hand-built HTTP request and turns it into
 * message boxes and, if need be, a browser launch. CheckNewVersion connects, sends, reads the
 * reply and hands the bytes to ParseVersionFile, which finds lines with FindValue and converts
 * numbers with VersionNumber. The minimum version is tested before silent is looked at, so a
 * forced upgrade is shown even in a silent check.
 */
#include "transfer/version_check.h"

#include <charconv>

#include "engine/message_box.h"
#include "log/log.h"
#include "model/globals.h"
#include "net/http_reply.h"
#include "net/proxy_tunnel.h"
#include "net/socket.h"
#include "store/protected_storage.h"
#include "transfer/probes.h"
#include "transfer/web_address.h"

namespace {

constexpr const char* kNetworkProblem = "Network problem, please check later.";

// The value of key, or false when the key does not count (see the file format).
bool FindValue(std::string_view text, std::string_view key, std::string& value) {
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(key, from);
    if (at == std::string_view::npos) return false;
    from = at + 1;
    // A hit inside a line is skipped and the search resumes one character later: in
    // "XNewestVersionNum=2\nNewestVersionNum=1.9\n" the hit at 1 is passed over and the value is
    // "1.9".
    if (at != 0 && text[at - 1] != '\n') continue;
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return false;
    value.assign(text.substr(at + key.size(), std::min(end - at - key.size(), kVersionValueMax)));
    return true;
  }
}

}  // namespace

float VersionNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v')) {
    ++i;
  }
  // from_chars accepts a minus but not a plus, so the sign is consumed here and applied to the
  // result at the end.
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  float value = 0;
  const char* begin = text.data() + i;
  const auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // A number outside the range of float also gives 0, not just text without digits.
  if (ec != std::errc() || ptr == begin) return 0;
  return negative ? -value : value;
}

VersionInfo ParseVersionFile(std::string_view text) {
  VersionInfo info;
  std::string value;
  if (FindValue(text, "NewestVersionNum=", value)) {
    info.newestNum = VersionNumber(value);
    if (FindValue(text, "NewestVersionUrl=", value)) info.newestUrl = value;
  }
  if (FindValue(text, "MinimumVersionNum=", value)) {
    info.minimumNum = VersionNumber(value);
    if (FindValue(text, "MinimumVersionUrl=", value)) info.minimumUrl = value;
  }
  return info;
}

int CheckNewVersion(int silent) {
  bool viaProxy = false;
  const int sock = ConnectPlainSock(gWebHost, gWebPort.load(), &viaProxy);
  if (sock < 0) {
    Log(20, "CheckNewVersion: ConnectCtrlSock failed\n");
    if (!silent) EngineMessageBox(kNetworkProblem, "Information", KT_MB_OK);
    return -530;
  }
  const std::string host = WebHostWithPort();
  // The request line carries the full address, the form an HTTP proxy needs to find the host, and
  // the direct connection sends the same line.
  std::string request = "GET http://" + host + "/versions.txt HTTP/1.0\nHost: " + host + "\n";
  if (viaProxy) request += ProxyAuthorizationLine();  // credentials for the proxy only
  request += "\n";
  const int length = static_cast<int>(request.size());
  const int sent = SockWriteAll(sock, request.data(), length);
  // The text may hold the proxy credentials, so it is wiped before the result of the write is
  // examined, which covers the failure exit too.
  WipeText(request);
  if (sent != length) {
    Log(40, "CheckNewVersion: writing socket error!\n");
    if (!silent) EngineMessageBox(kNetworkProblem, "Information", KT_MB_OK);
    SockClose(sock);
    return -150;
  }
  int n = ParseHTTP(sock);  // closes sock when it fails
  char buf[8192];
  // Only a successful ParseHTTP leaves the socket open, so closing it here alone avoids a second
  // close of the same descriptor.
  if (n >= 0) {
    n = SockRecv(sock, buf, sizeof(buf));
    SockClose(sock);
  }
  if (n < 0) {
    Log(40, "CheckNewVersion: reading socket error!\n");
    if (!silent) EngineMessageBox(kNetworkProblem, "Information", KT_MB_OK);
    return -160;
  }

  const VersionInfo info = ParseVersionFile(std::string_view(buf, static_cast<size_t>(n)));
  const float own = VersionNumber(kClientVersion);
  // A file without a minimum leaves minimumNum at 0, which 1.80 is not below, so nothing is
  // forced. Both sides come from VersionNumber, so "1.8" and "1.80" compare equal.
  if (own < info.minimumNum) {
    EngineMessageBox("Your program needs upgrade, please click OK to continue.\n", "Version upgrade",
                     KT_MB_OK);
    return EngineOpenAddress(info.minimumUrl) == 0 ? kVersionOpened : kVersionNothing;
  }
  if (silent) return kVersionNothing;
  if (own < info.newestNum) {
    const int answer = EngineAskBox(
        "Good news, there's a new and improved version of Cargolane available. Would you like to install it?",
        "Version upgrade", KT_MB_YESNO);
    if (answer != KT_IDYES) return kVersionDeclined;
    Log(20, "The user wants to install the new version\n");
    return EngineOpenAddress(info.newestUrl) == 0 ? kVersionOpened : kVersionNothing;
  }
  EngineMessageBox("You already have the latest version of Cargolane.", "Information", KT_MB_OK);
  return kVersionNothing;
}
