#include "net/ctrl_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/message_box.h"
#include "log/log.h"
#include "model/engine_lock.h"
#include "model/globals.h"
#include "net/proxy_tunnel.h"
#include "net/socket.h"
#include "platform/byte_order.h"
#include "platform/file_layer.h"

namespace {

std::mutex gCtxMutex;
SSL_CTX* gCtrlCtx = nullptr;  // created once by InitCtrlSSL, read by every connection

// Logs every entry of the library's error queue, one line each, and empties it.
void DumpSSLErrors() {
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char text[1024];
    ERR_error_string_n(code, text, sizeof(text));
    Log(40, "%s\n", text);
  }
}

// Adds every certificate of the PEM file to the store. Returns how many were added.
int LoadAnchors(X509_STORE* store, const std::string& file) {
  std::string pem;
  {
    KTFile f(KTFopen(file.c_str(), "rb"));
    if (!f) {
      Log(40, "can't open %s for reading\n", file.c_str());
      return 0;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f.get())) > 0) pem.append(chunk, n);
  }
  // The BIO reads the text in place, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so this one is freed whether or not the certificate was
    // added.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  if (added > 0) ERR_clear_error();  // the end of the PEM text leaves a "no start line" entry
  return added;
}

bool IsIPv4Literal(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Attaches TLS to the connected socket and runs the handshake. Returns 0 or the channel codes:
// -90 no SSL object, -500 cipher list rejected, -20 not bound to the socket, -440 handshake or
// verification failed.
int AttachTLS(HQSock* hs, const std::string& host) {
  // In non-blocking mode the SSL calls return WANT_READ or WANT_WRITE instead of blocking, which
  // leaves the waiting to HQSockWait.
  const int fl = fcntl(hs->sock, F_GETFL, 0);
  if (fl < 0 || fcntl(hs->sock, F_SETFL, fl | O_NONBLOCK) != 0) return -20;

  ERR_clear_error();
  hs->ssl = SSL_new(gCtrlCtx);
  if (hs->ssl == nullptr) return -90;
  if (SSL_set_cipher_list(hs->ssl, "DEFAULT") != 1) {
    DumpSSLErrors();
    return -500;
  }
  // The peer's name must be the host we asked for; SNI only for a name, never an address.
  const bool named =
      IsIPv4Literal(host)
          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(hs->ssl), host.c_str()) == 1
          : SSL_set1_host(hs->ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(hs->ssl, host.c_str()) == 1;
  if (!named || SSL_set_fd(hs->ssl, hs->sock) != 1) {
    DumpSSLErrors();
    return -20;
  }

  // Repeats SSL_connect until the handshake ends; a failed wait gives -440. A return of 0 is no
  // request to wait and falls through to the failure branches.
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(hs->ssl);
    if (rc > 0) break;
    const int kind = rc < 0 ? SSL_get_error(hs->ssl, rc) : SSL_ERROR_NONE;
    if (rc < 0 && kind == SSL_ERROR_WANT_READ) {
      if (HQSockWait(hs, false) != 0) return -440;
      continue;
    }
    if (rc < 0 && kind == SSL_ERROR_WANT_WRITE) {
      if (HQSockWait(hs, true) != 0) return -440;
      continue;
    }
    if (SSL_get_verify_result(hs->ssl) != X509_V_OK) {
      DumpSSLErrors();
      Log(40, "Server Certificate Verification Failed.\n");
      return -440;
    }
    if (rc < 0) Log(40, "SSL_connect returned errcode %d\n", kind);
    DumpSSLErrors();
    return -440;
  }
  // Set before the last check, so that the destructor sends close_notify even when that check
  // refuses the peer.
  hs->established = true;
  // The verify result is also X509_V_OK when no certificate was presented, hence the second test.
  if (SSL_get_verify_result(hs->ssl) != X509_V_OK || SSL_get0_peer_certificate(hs->ssl) == nullptr) {
    DumpSSLErrors();
    Log(40, "Server Certificate Verification Failed.\n");
    return -440;
  }
  return 0;
}

// Connects the record's socket to addr, opens the tunnel when tunnelHost is not empty, and
// secures the connection for host. Returns 0, -1 (connect failed) or a tunnel or channel code.
int HQSockConnect(HQSock* hs, const sockaddr_in& addr, const std::string& tunnelHost, int tunnelPort,
                  const std::string& host) {
  if (connect(hs->sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  const int one = 1;
  setsockopt(hs->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!tunnelHost.empty()) {
    const int rc = OpenProxyTunnel(hs->sock, tunnelHost, tunnelPort);
    if (rc < 0) {
      // Without this the destructor would close the same number again, which another thread may
      // have reused by then.
      hs->sock = -1;  // closed by the tunnel reader
      return rc;
    }
  }
  return AttachTLS(hs, host);
}

}  // namespace

// The order matters: close_notify needs the live SSL object and the open socket, and SSL_free does
// not close a descriptor given through SSL_set_fd. After an unfinished handshake the shutdown is
// skipped. The final clearing keeps stale errors away from later SSL calls on this thread.
HQSock::~HQSock() {
  if (ssl != nullptr) {
    if (established && sock >= 0) {
      ERR_clear_error();
      SSL_shutdown(ssl);  // one close_notify, never waited for
    }
    SSL_free(ssl);
    ssl = nullptr;
  }
  if (sock >= 0) {
    close(sock);
    sock = -1;
  }
  ERR_clear_error();
}

int InitCtrlSSL() {
  std::lock_guard<std::mutex> lock(gCtxMutex);
  // A second call keeps the existing context and returns -10, the same code as a failed creation.
  if (gCtrlCtx != nullptr) return -10;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    DumpSSLErrors();
    return -10;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Failing to load anchors is logged but does not fail the call: the context stays, and
  // handshakes fail verification when no trusted root is found.
  if (gTrustAnchorFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) DumpSSLErrors();
  } else if (LoadAnchors(SSL_CTX_get_cert_store(ctx), gTrustAnchorFile) == 0) {
    Log(40, "can't load the trust anchor [%s]\n", gTrustAnchorFile.c_str());
    DumpSSLErrors();
  }
  gCtrlCtx = ctx;
  return 0;
}

// Open connections hold their own reference to the context and outlive this call; new ones are
// refused until InitCtrlSSL runs again.
void CtrlSSLResetForTest() {
  std::lock_guard<std::mutex> lock(gCtxMutex);
  SSL_CTX_free(gCtrlCtx);
  gCtrlCtx = nullptr;
}

HQSockPtr ConnectCtrlSock(const std::string& host, int port) {
  CheckNoEngineLock("a control connection");
  std::string target = host;
  int targetPort = port;
  std::string tunnelHost;
  if (ProxyWantedFor(host)) {
    target = GetProxyHost();
    targetPort = gProxyPort.load();
    tunnelHost = host;
    Log(20, "connect to proxy [%s:%d] ...\n", target.c_str(), targetPort);
  } else {
    Log(20, "connect to host [%s:%d] ...\n", target.c_str(), targetPort);
  }
  if (gCtrlCtx == nullptr) {
    Log(40, "Connect socket failed\n");
    return nullptr;
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(target.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    Log(40, "get Host by Name [%s] failed\n", target.c_str());
    if (found != nullptr) freeaddrinfo(found);
    return nullptr;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof(addr));
  freeaddrinfo(found);
  addr.sin_port = htons(static_cast<uint16_t>(targetPort));

  auto hs = std::make_unique<HQSock>();
  hs->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (hs->sock < 0) {
    Log(40, "Create socket failed\n");
    return nullptr;
  }
  const int rc = HQSockConnect(hs.get(), addr, tunnelHost, port, host);
  if (rc != 0) {
    Log(40, "Connect socket failed\n");
    hs.reset();
    if (rc == -640) EngineMessageBox("Your HTTP proxy doesn't support CONNECT, sorry.", "Error", KT_MB_OK);
    ProxyRefusal refusal;
    if (rc == -630 && LastProxyRefusal(&refusal) && ProxyWantsCredentials(refusal.status) && gProxyRefusalTold.exchange(1) == 0) {
      // Told once until the proxy settings change: every later exchange would be refused alike.
      std::string text = ProxyRefusalText(refusal, !GetProxyCredentials().user.empty());
      text[0] = static_cast<char>(text[0] - 'a' + 'A');
      EngineMessageBox(text + ". Give them in the proxy settings, or in https_proxy as "
                       "http://USER:PASSWORD@HOST:PORT.", "Error", KT_MB_OK);
    }
    return nullptr;
  }
  return hs;
}

int HQSockWait(const HQSock* hs, bool forWrite) {
  if (hs == nullptr) return -1;
  return SockWait(hs->sock, forWrite);
}

int HQSockWrite(HQSock* hs, const void* buf, int len) {
  if (hs == nullptr || hs->ssl == nullptr || hs->sock < 0 || len <= 0) return -1;
  for (;;) {
    if (HQSockWait(hs, true) != 0) return -1;
    ERR_clear_error();
    // After a WANT result SSL_write must be repeated with the same buffer and length, so the loop
    // changes neither.
    const int n = SSL_write(hs->ssl, buf, len);
    if (n > 0) return n;
    if (n == 0) return -1;
    const int kind = SSL_get_error(hs->ssl, n);
    if (kind == SSL_ERROR_WANT_WRITE) continue;
    if (kind == SSL_ERROR_WANT_READ) {
      if (HQSockWait(hs, false) != 0) return -1;
      continue;
    }
    Log(40, "SSL_write returned errcode %d\n", kind);
    return -1;
  }
}

int HQSockRead(HQSock* hs, void* buf, int len) {
  if (hs == nullptr || hs->ssl == nullptr || hs->sock < 0 || len <= 0) return -1;
  // Bytes already decrypted inside the SSL object do not make the socket readable, so waiting
  // first could stall although data is ready.
  if (SSL_pending(hs->ssl) == 0 && HQSockWait(hs, false) != 0) return -1;
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(hs->ssl, buf, len);
    if (n > 0) return n;
    // An end of the stream counts as a failure, so callers never get 0.
    if (n == 0) return -1;
    const int kind = SSL_get_error(hs->ssl, n);
    if (kind == SSL_ERROR_WANT_READ) {
      if (HQSockWait(hs, false) != 0) return -1;
      continue;
    }
    if (kind == SSL_ERROR_WANT_WRITE) {
      if (HQSockWait(hs, true) != 0) return -1;
      continue;
    }
    Log(40, "SSL_read returned errcode %d\n", kind);
    return -1;
  }
}

int HQSockWriteAll(HQSock* hs, const void* buf, int len) {
  const char* p = static_cast<const char*>(buf);
  int done = 0;
  // HQSockWrite returns a positive count or -1, so each pass advances or ends the loop. A len of 0
  // returns 0 without touching the connection.
  while (done < len) {
    const int n = HQSockWrite(hs, p + done, len - done);
    if (n < 0) return -1;
    done += n;
  }
  return len;
}

int HQSockReadAll(HQSock* hs, void* buf, int len) {
  char* p = static_cast<char*>(buf);
  int done = 0;
  while (done < len) {
    const int n = HQSockRead(hs, p + done, len - done);
    // A failure midway returns -1 even if some bytes have arrived, and their number is not
    // reported.
    if (n < 0) return -1;
    done += n;
  }
  return len;
}

int HQSockReadLong(HQSock* hs, uint32_t& value) {
  unsigned char b[4];
  const int n = HQSockReadAll(hs, b, 4);
  if (n != 4) {
    LogSysError("HQSockReadLong: ");
    // Leaves value unchanged, as it is set only once all four bytes are in.
    return n;
  }
  value = GetBE32(b);
  return 4;
}

void HQSockClose(HQSockPtr& hs) {
  hs.reset();
}
