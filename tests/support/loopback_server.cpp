/*
 * Runs a small TCP or TLS server on the loopback address for tests. One background thread accepts
 * clients in turn and passes each to the handler as a PeerConn, so a second client waits until the
 * first handler returns. Reads go through a wait that also watches the stop pipe, and bytes read
 * are added to a record that tests fetch under a mutex. A connection is encrypted from the start
 * when the server has a context, or changes over later through StartTls. Stopping wakes the waits
 * and joins the thread, so a handler must return once its reads come back empty.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>

namespace testing_support {

// Binding to port 0 lets the kernel pick a free port, which getsockname then reports. The socket
// is closed again, so nothing listens there and nothing reserves the number.
int UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The context holds its own references to the certificate and key, so the local ones are freed
// here, and the caller must free the context. The tweak runs last and can therefore override the
// setup; a setup failure aborts the process.
SSL_CTX* MakeTestServerCtx(const TestIdentity& id, const TlsTweak& tweak) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) std::abort();
  BIO* cb = BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::abort();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (tweak) tweak(ctx);
  return ctx;
}

// Frees only what StartTls made; a session handed in by Run belongs to Run. The descriptor is
// still open at this point, so the TLS close message can go out.
PeerConn::~PeerConn() {
  if (ownSsl_ != nullptr) {
    SSL_shutdown(ownSsl_);
    SSL_free(ownSsl_);
  }
  SSL_CTX_free(ownCtx_);
}

bool PeerConn::StartTls(const TestIdentity& identity) {
  ownCtx_ = MakeTestServerCtx(identity);
  ownSsl_ = SSL_new(ownCtx_);
  SSL_set_fd(ownSsl_, fd_);
  // The socket blocks, so this limit keeps a silent client from holding SSL_accept for good. 1500
  // ms splits into 1 s and 500000 microseconds.
  timeval tv{server_.readTimeoutMs_ / 1000, (server_.readTimeoutMs_ % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const bool ok = SSL_accept(ownSsl_) == 1;
  // OpenSSL keeps errors in a per-thread queue, and leftovers would mislead a later SSL_get_error.
  ERR_clear_error();
  if (!ok) {
    SSL_free(ownSsl_);
    ownSsl_ = nullptr;
    ++server_.handshakeFailures_;
    return false;
  }
  // Set only after a good handshake; until then Read and Write use the plain socket.
  ssl_ = ownSsl_;
  return true;
}

bool PeerConn::WaitReadable() {
  // Bytes already decrypted inside the session are invisible to poll, which could otherwise wait
  // out its timeout with data at hand.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  pollfd p[2] = {{fd_, POLLIN, 0}, {server_.stopPipe_[0], POLLIN, 0}};
  int n;
  do {
    n = poll(p, 2, server_.readTimeoutMs_);
  } while (n < 0 && errno == EINTR);
  // Bytes (or the end of the stream) already there are still delivered after a stop.
  return n > 0 && p[0].revents != 0;
}

// Loops because one call may take only part of the data. On false, some bytes may already have
// been sent.
bool PeerConn::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int n;
    if (ssl_ != nullptr) {
      n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
    } else {
      n = static_cast<int>(send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns up to max bytes; an empty result stands alike for timeout, stop, end of stream and
// error.
std::string PeerConn::Read(size_t max) {
  for (;;) {
    if (!WaitReadable()) return {};
    std::string buf(max, '\0');
    int n;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, buf.data(), static_cast<int>(max));
      if (n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) continue;  // e.g. a key update
    } else {
      n = static_cast<int>(recv(fd_, buf.data(), max, 0));
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    server_.Record(buf);
    return buf;
  }
}

// Asks only for what is still lacking, so it never reads past n. On false, out keeps the part that
// arrived.
bool PeerConn::ReadExact(size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    const std::string part = Read(n - out.size());
    if (part.empty()) return false;
    out += part;
  }
  return true;
}

// The result includes the terminator; if it does not end with it, the stream ended, the wait
// failed or max was reached.
std::string PeerConn::ReadUntil(std::string_view terminator, size_t max) {
  // One byte at a time, so that nothing after the terminator is consumed.
  std::string out;
  while (out.size() < max) {
    const std::string part = Read(1);
    if (part.empty()) break;
    out += part;
    if (out.size() >= terminator.size() && out.compare(out.size() - terminator.size(), terminator.size(),
                                                       terminator.data(), terminator.size()) == 0) {
      break;
    }
  }
  return out;
}

// A pause longer than the read timeout also counts as the end.
std::string PeerConn::ReadToEnd() {
  std::string out;
  for (;;) {
    const std::string part = Read(65536);
    if (part.empty()) return out;
    out += part;
  }
}

void PeerConn::ShutdownWrite() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  shutdown(fd_, SHUT_WR);
}

LoopbackServer::LoopbackServer(Handler handler, const TestIdentity* tls, int readTimeoutMs,
                               const TlsTweak& tweak)
    : handler_(std::move(handler)), readTimeoutMs_(readTimeoutMs) {
  // SSL_write has no counterpart to MSG_NOSIGNAL, so without this a client that hangs up could
  // kill the whole test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls != nullptr) ctx_ = MakeTestServerCtx(*tls, tweak);
  if (pipe(stopPipe_) != 0) std::abort();
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since Run uses the socket, pipe and context at once. The socket already listens,
  // so clients may connect as soon as the constructor returns.
  thread_ = std::thread([this] { Run(); });
}

LoopbackServer::~LoopbackServer() {
  // The thread has to end before the descriptors and context it uses are released.
  Stop();
  if (listenFd_ >= 0) close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  SSL_CTX_free(ctx_);
}

void LoopbackServer::Stop() {
  // Only the first call writes the byte. It is never read back, so the pipe stays readable and
  // ends later waits too.
  if (!stopped_.exchange(true)) {
    const char c = 's';
    [[maybe_unused]] const ssize_t n = write(stopPipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::received() const {
  // The server thread may be appending, so a copy is made under the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void LoopbackServer::Record(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.append(bytes);
}

void LoopbackServer::Run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Stop wins over a waiting client when both are ready.
    if (n < 0 || (p[1].revents & POLLIN) != 0) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    SSL* ssl = nullptr;
    bool ready = true;
    if (ctx_ != nullptr) {
      // A bounded handshake: a client that never speaks or refuses us is dropped.
      timeval tv{readTimeoutMs_ / 1000, (readTimeoutMs_ % 1000) * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ++handshakeFailures_;
        ready = false;
      }
      ERR_clear_error();
    }
    if (ready) {
      // conn must be gone before the descriptor is closed below, because its destructor may still
      // send on it.
      PeerConn conn(*this, fd, ssl);
      handler_(conn);
    }
    if (ssl != nullptr) {
      // A close message is sent only after a completed handshake.
      if (ready) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
  }
}

LoopbackServer::Handler LoopbackServer::SendThenRecord(std::string reply) {
  return [reply](PeerConn& c) {
    c.Write(reply);
    // Reading on after the reply records what the client sends and keeps the connection open until
    // it finishes or falls silent.
    c.ReadToEnd();
  };
}

LoopbackServer::Handler LoopbackServer::ReplyAfter(std::string terminator, std::string reply) {
  return [terminator, reply](PeerConn& c) {
    // The result is not checked, so the reply goes out even when the terminator never came.
    c.ReadUntil(terminator);
    c.Write(reply);
  };
}

LoopbackServer::Handler LoopbackServer::Silent() {
  return [](PeerConn& c) { c.ReadToEnd(); };
}

LoopbackServer::Handler LoopbackServer::Echo() {
  return [](PeerConn& c) {
    for (;;) {
      const std::string part = c.Read(65536);
      if (part.empty() || !c.Write(part)) return;
    }
  };
}

}  // namespace testing_support
