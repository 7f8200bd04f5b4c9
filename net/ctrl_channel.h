// The secured control connection: a fresh TCP connection to the control server for each
// exchange, optionally through an HTTP proxy tunnel, with TLS on top.
//
// Layers: plain socket (ConnectCtrlSock), optional CONNECT preamble (net/proxy_tunnel.h),
// TLS (the process-wide context of InitCtrlSSL). The peer is verified during the handshake against
// the trust anchor (gTrustAnchorFile, or the system's certificate store when it is empty), its
// name is checked against the host asked for (SNI sent), and only TLS 1.2 or newer at OpenSSL's
// security level 2 with its default cipher list is spoken.
//
// Every wait uses gSocketTimeout. One HQSock is used by the one thread that opened it; any number
// of connections may be open at once on the shared context.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

// One open, secured control connection. Owns its socket and its SSL object.
struct HQSock {
  int sock = -1;             // -1 once closed
  SSL* ssl = nullptr;        // null until attached
  bool established = false;  // the handshake completed

  HQSock() = default;
  HQSock(const HQSock&) = delete;
  HQSock& operator=(const HQSock&) = delete;
  ~HQSock();
};
using HQSockPtr = std::unique_ptr<HQSock>;

// Creates the process-wide secure-socket context and loads the trust anchor. Returns 0, or -10
// when the context exists already or cannot be created. An anchor that cannot be loaded is
// logged (the library's error queue) and leaves the store empty: every handshake then fails.
int InitCtrlSSL();
// For tests only: drops the context so that InitCtrlSSL may run again (with another anchor).
// No connection may be open.
void CtrlSSLResetForTest();

// Opens a secured connection to host:port, through the proxy tunnel when ProxyWantedFor(host).
// Returns the connection, ready for HQSockWriteAll, or null after logging why. A failed
// certificate check logs "Server Certificate Verification Failed.\n"; a proxy without CONNECT
// support (501, 503) also shows the user "Your HTTP proxy doesn't support CONNECT, sorry."; a
// proxy that wants credentials or refuses the ones given (407) is named to the user once (until
// SetProxy changes the proxy).
HQSockPtr ConnectCtrlSock(const std::string& host, int port);

// Waits at most gSocketTimeout seconds for readability (forWrite false) or writability.
// Returns 0 when ready, -1 on time-out or error.
int HQSockWait(const HQSock* hs, bool forWrite);

// Bytes the TLS layer accepted (at least 1), or -1.
int HQSockWrite(HQSock* hs, const void* buf, int len);
// Bytes delivered (1 .. len), or -1 (time-out, failure, or the peer closed).
int HQSockRead(HQSock* hs, void* buf, int len);
// Repeat until len bytes are through. Return len, or -1 as soon as one call fails.
int HQSockWriteAll(HQSock* hs, const void* buf, int len);
int HQSockReadAll(HQSock* hs, void* buf, int len);
// Reads a big-endian 32-bit number. Returns 4; otherwise logs the run-time error with the label
// "HQSockReadLong: " and returns what HQSockReadAll returned.
int HQSockReadLong(HQSock* hs, uint32_t& value);
// Closes the socket, frees the SSL object and the record, and empties hs. Safe on an empty
// pointer and on a record whose socket is already closed.
void HQSockClose(HQSockPtr& hs);
