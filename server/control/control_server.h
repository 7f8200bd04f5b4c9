// The control server: TLS connections that each carry one request frame and one reply frame.
//
// Per connection: TLS handshake (1.2 or newer), the 8-byte frame header, the body, the command
// (run by the caller's runner off the io threads), the reply frame, TLS close. The whole exchange
// must finish within cfg.exchangeTimeoutSeconds, the handshake within kHandshakeSeconds; a peer
// that completed a handshake may use the slots kept for known peers (server/base/connection_limits.h:
// each peer address holds at most a quarter of cfg.maxConnections). A frame that fails its checks (zipLen outside
// 1 .. 8192, checksum, zlib) and a peer that is too slow end the connection with a log line and
// no reply; nothing is stored for them.
//
// Memory: a connection that waits (for its request, or for its reply) holds its SSL state and
// its socket and no buffer (server/control/lean_tls_stream.h, SSL_MODE_RELEASE_BUFFERS): about 16 KiB on
// the node, so the default ceiling of kControlConnections (100000) fits in about 1.6 GiB.
//
// Threads: handlers run on the io_context's threads, each connection on its own strand. Listen
// and Stop are called from the owning thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "server/base/config.h"
#include "server/base/listener.h"

class ControlServer {
 public:
  // Runs one request text and calls done with the reply text, from any thread.
  using Runner = std::function<void(std::string request, std::function<void(std::string)> done)>;

  ControlServer(asio::io_context& io, asio::ssl::context& ssl, const ServerConfig& cfg, Runner run);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds addr and starts accepting. Returns 0, or -1 with err.
  int Listen(const ListenAddress& addr, std::string& err);
  uint16_t BoundPort() const;
  // Closes the listener; connections under way end on their own or with the io_context.
  void Stop();

  // State shared by the listener and its connections (defined in control_server.cpp).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};
