/*
 * Opens, uses and closes a job's connection to its data router, directly or through an HTTP proxy.
 * ConnectDataSock picks the peer and records the choice in dataViaProxy, which the write and reply
 * steps consult about credentials. Each request goes out with DRWritePacket, and DRReadReplyHeader
 * then takes the reply's header words, leaving the payload on the socket for the caller.
 */
#include "transfer/data_conn.h"

#include <cstdio>
#include <string>

#include "codec/packet.h"
#include "log/log.h"
#include "model/globals.h"
#include "net/http_reply.h"
#include "net/proxy_tunnel.h"
#include "net/socket.h"
#include "store/job_info.h"
#include "store/protected_storage.h"
#include "transfer/cipher.h"

namespace {

// Only this value can lead to the proxy, while any nonzero gNeedTunneling gets the POST wrapping.
constexpr int kTunnelling = 10;

// True when the proxy host stands for "no proxy": its first 7 characters are "0.0.0.0".
bool ProxyIsNone() {
  return GetProxyHost().compare(0, 7, "0.0.0.0") == 0;
}

// Builds the login part of the job into out. Returns 0 or -1 (logged).
int MakeLoginPart(const Job* job, std::string& out) {
  std::string text;
  if (FormatJobInfo(job, &text, 1) != 0) {
    Log(40, "compress failed\n");
    return -1;
  }
  if (BuildLoginPart(text, out) != 0) {
    Log(40, "compress failed\n");
    return -1;
  }
  Log(10, "after compression1, size is %d\n", static_cast<int>(out.size() - kLoginHeaderSize));
  return 0;
}

}  // namespace

int ConnectDataSock(Job* job) {
  if (job->dataSocket != -1) return 0;
  std::string host = job->dataRouterIp;
  int port = job->dataRouterPort;
  // Settled once per connection, since later steps must know who is really at the other end.
  job->dataViaProxy = gNeedTunneling.load() == kTunnelling && !ProxyIsNone() && ProxyWantedFor(job->dataRouterIp);
  if (job->dataViaProxy) {
    host = GetProxyHost();
    port = gProxyPort.load();
    Log(20, "connect to proxy [%s:%d] ...\n", host.c_str(), port);
  } else {
    Log(20, "connect to host [%s:%d] ...\n", host.c_str(), port);
  }
  job->dataSocket = ConnectByName(host, port);
  if (job->dataSocket == -1) {
    Log(40, "connect to [%s:%d] failed\n", host.c_str(), port);
    return -1;
  }
  return 0;
}

int FormatDrPostHeader(const Job* job, int contentLength, std::string& out) {
  out.clear();
  const std::string& host = job->dataRouterIp;
  if (host.empty()) return -1;
  // Unsigned, because a signed char of 0x80 or more would be negative and be refused as a control
  // character.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return -1;
  }
  std::string portPart;
  if (job->dataRouterPort != 80) portPart = ":" + std::to_string(job->dataRouterPort);
  out = "POST http://" + host + portPart +
        "/dr.cgi HTTP/1.0\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(contentLength) + "\r\n\r\n";
  return 0;
}

int DRWritePacket(Job* job, const void* packet, int len, int withLogin) {
  std::string login;
  if (withLogin && MakeLoginPart(job, login) != 0) return -1;

  const bool wrapped = gNeedTunneling.load() != 0;
  std::string http;
  if (wrapped) {
    // The body is the login part plus the packet: 300 and 12 bytes give a Content-Length of 312.
    if (FormatDrPostHeader(job, static_cast<int>(login.size()) + len, http) != 0) {
      Log(40, "the router host cannot stand in a request line\n");
      return -1;
    }
    Log(10, "httpBuf = [%s]\n", http.c_str());
    // The proxy's credentials go to the proxy only, after the line above was logged.
    if (job->dataViaProxy) {
      std::string auth = ProxyAuthorizationLine();
      // The header ends in two CRLFs; inserting before the last one puts the line ahead of the
      // blank line, so it must bring its own CRLF.
      if (!auth.empty()) http.insert(http.size() - 2, auth);
      WipeText(auth);
    }
  }
  if (withLogin) Log(10, "write login info\n");

  const int sock = job->dataSocket;
  if (http.empty() && login.empty()) {
    const int n = SockWriteAll(sock, packet, len);
    if (n != len) Log(40, "n3(%d) != bufSize(%d)\n", n, len);
    return n;
  }
  // One write for the whole request: the POST header, the login part and the packet.
  std::string request;
  // Reserving the full size keeps append from reallocating, which would leave copies of the
  // credentials in freed memory that WipeText doesn't reach.
  request.reserve(http.size() + login.size() + static_cast<size_t>(len));
  request.append(http).append(login).append(static_cast<const char*>(packet), static_cast<size_t>(len));
  const int total = static_cast<int>(request.size());
  const int n = SockWriteAll(sock, request.data(), total);
  WipeText(http);
  if (job->dataViaProxy) WipeText(request);  // it held the proxy's credentials
  // Reports the packet's length, not the total, because callers such as DownloadStep compare the
  // result with the packet they passed.
  if (n == total) return len;
  // The write failed before every byte went out: name the first part that did not.
  if (!http.empty()) {
    Log(40, "n1(%d) != httpSize(%d)\n", n, static_cast<int>(http.size()));
  } else {
    Log(40, "n2(%d) != passSize(%d)\n", n, static_cast<int>(login.size()));
  }
  return -1;
}

int DRReadReplyHeader(Job* job, uint32_t& checksum, int32_t& offset, int32_t& size, DRReadCounts* counts) {
  DRReadCounts got;
  // Zeroed first, so a return on a bad HTTP header doesn't leave the caller with old counts.
  if (counts) *counts = got;
  if (gNeedTunneling.load() != 0) {
    int status = 0;
    const int flags = ParseHTTPStatus(job->dataSocket, &status);
    if (flags < 0 && job->dataViaProxy && ProxyWantsCredentials(status)) {
      NoteProxyRefusal(status, job->dataRouterIp, job->dataRouterPort);
    }
    // The socket number has to be forgotten, or CloseDataSock would later close a number that may
    // already belong to another connection.
    if (flags < 0) {
      // ParseHTTP has closed the socket.
      job->dataSocket = -1;
      FreeCipherState(job);
      return KT_ERROR_NETWORK_RECEIVING;
    }
    job->httpFlags = static_cast<uint32_t>(flags);
  }
  // The three words in one read; the counts say how far each word got.
  unsigned char words[kPacketHeaderSize];
  const int n = SockReadAll(job->dataSocket, words, static_cast<int>(kPacketHeaderSize));
  if (n < 0) {
    got.checksum = -1;
  } else {
    // Splits the total over the words in order: 6 bytes read give 4, 2 and 0.
    got.checksum = n >= 4 ? 4 : n;
    got.offset = n >= 8 ? 4 : (n > 4 ? n - 4 : 0);
    got.size = n >= 12 ? 4 : (n > 8 ? n - 8 : 0);
  }
  if (counts) *counts = got;
  // A short read leaves the socket open and the three results untouched; closing is up to the
  // caller.
  if (n != static_cast<int>(kPacketHeaderSize)) return KT_ERROR_NETWORK_RECEIVING;
  PacketHeader h;
  DecodePacketHeader(words, h);
  checksum = h.checksum;
  offset = h.offset;
  size = h.size;
  return 0;
}

void CloseDataSock(Job* job) {
  if (job->dataSocket != -1) {
    SockClose(job->dataSocket);
    job->dataSocket = -1;
  }
  // Outside the check, so a state is dropped even when the socket is already gone.
  FreeCipherState(job);
}
