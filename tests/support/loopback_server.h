// Small scripted TCP and TLS servers on 127.0.0.1 for tests of the client's networking.
//
// A LoopbackServer listens on a port the OS chooses, accepts connections one after another on
// its own thread and runs the test's handler on each. With a TestIdentity it first runs the TLS
// handshake as a server (a failed handshake is counted and the connection dropped). Everything
// the handler reads is recorded and can be fetched with received(). Every read of a handler waits
// at most the server's read time-out and returns early when the server stops, so a test never
// hangs on a silent client. The destructor stops the server and joins its thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_certs.h"

namespace testing_support {

class LoopbackServer;

// One accepted connection as its handler sees it.
class PeerConn {
 public:
  PeerConn(LoopbackServer& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // Writes all of bytes; false when the peer has gone.
  bool Write(std::string_view bytes);
  // Up to max bytes as they come; empty on end of stream, time-out or stop.
  std::string Read(size_t max);
  // Exactly n bytes; false (with what arrived in out) when fewer came.
  bool ReadExact(size_t n, std::string& out);
  // Bytes up to and including terminator (at most max bytes); what arrived when it never came.
  std::string ReadUntil(std::string_view terminator, size_t max = 65536);
  // Everything until the peer closes (or time-out, or stop).
  std::string ReadToEnd();
  // Shuts down the writing half: the peer reads end of stream.
  void ShutdownWrite();
  // Runs the TLS server handshake on this (so far plain) connection, e.g. after a fake proxy
  // answered CONNECT. Later reads and writes are secured. False when the handshake failed.
  bool StartTls(const TestIdentity& identity);
  int fd() const { return fd_; }

 private:
  bool WaitReadable();
  LoopbackServer& server_;
  int fd_;
  SSL* ssl_;
  SSL_CTX* ownCtx_ = nullptr;  // made by StartTls
  SSL* ownSsl_ = nullptr;
};

// Adjusts a TLS server context before it is used (protocol versions, security level ...).
using TlsTweak = std::function<void(SSL_CTX*)>;
// The server context for identity, with tweak applied when given.
SSL_CTX* MakeTestServerCtx(const TestIdentity& identity, const TlsTweak& tweak = {});

// A loopback port on which nothing listens: bound, never listened on, then released.
int UnusedLoopbackPort();

class LoopbackServer {
 public:
  using Handler = std::function<void(PeerConn&)>;

  // Starts listening; tls makes every connection a TLS server connection with that identity.
  explicit LoopbackServer(Handler handler, const TestIdentity* tls = nullptr, int readTimeoutMs = 5000,
                          const TlsTweak& tweak = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // All bytes the handlers have read so far, in order.
  std::string received() const;
  int accepted() const { return accepted_.load(); }
  int handshakeFailures() const { return handshakeFailures_.load(); }
  // Stops accepting and makes every pending read return; joins the thread.
  void Stop();

  // Ready-made handlers.
  // Sends reply at once, then records until the peer closes.
  static Handler SendThenRecord(std::string reply);
  // Reads up to and including terminator, then sends reply and closes.
  static Handler ReplyAfter(std::string terminator, std::string reply);
  // Accepts and never answers; holds the connection until the peer closes or the server stops.
  static Handler Silent();
  // Sends back what each read delivered, until the peer closes.
  static Handler Echo();

 private:
  friend class PeerConn;
  void Run();
  void Record(std::string_view bytes);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int readTimeoutMs_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakeFailures_{0};
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace testing_support
