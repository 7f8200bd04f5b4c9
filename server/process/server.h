// The cargolane-server process: one event loop (an asio::io_context run by cfg.ioThreads
// threads), a bounded pool for commands, and the services it starts: the control server, the
// data routers, the web host and the echo service.
//
// Threads: Start and Stop are called from one owning thread. Services run their handlers on the
// io threads; a connection costs no thread while it is idle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "server/base/config.h"
#include "server/storage/storage.h"

// Whether every data router's public address (its own, or the first public host name, or
// 127.0.0.1) resolves: clients are handed it. Returns 0, or -1 with error naming the router and
// the name. Nothing to check without the router role.
int CheckRouterAddresses(const ServerConfig& cfg, std::string& error);

class Server {
 public:
  explicit Server(ServerConfig cfg);
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the services of cfg.roles. Binds every listener first; only then opens (creating) the
  // database and sets up TLS (generating the private CA and the server certificate on first use,
  // control role only), so a start that fails on a busy port creates neither. Then names the
  // routers in the database and starts the threads. On success writes "<dataDir>/ports" (lines
  // "control <port>", "router <index> <port>", "web <port>", "echo <port>", for the services
  // run) and returns 0; otherwise logs, fills error and returns -1, or -2 when a router's name
  // is held by another running router (error names it).
  int Start(std::string& error);
  // Reads the certificate and key again (with generated ones, first makes them again when their
  // names changed or their end is near), for every handshake from now on. Returns 0, or -1 with
  // error (logged); the identity in use stays. A process without the control role has no
  // certificate and does nothing. Called from the owning thread (SIGHUP).
  int ReloadTls(std::string& error);
  // Applies the settings of fresh that may change while the service runs (the account and job
  // rules: quota-kb, max-package-bytes, send-limit, expire-seconds, active-window-seconds,
  // allow-register, upload-start-seconds, job-retention-seconds; commands under way keep the
  // rules they started with), then reads the certificate and key again, from the files fresh
  // names (ReloadTls). The other settings wait for a restart. Returns 0, or -1 with error when the
  // certificate could not be read (the rules are applied all the same). Owning thread (SIGHUP).
  int Reload(const ServerConfig& fresh, std::string& error);
  // Stops accepting, closes connections, joins the threads, and removes "<dataDir>/ports" when
  // this start wrote it. Safe to call twice.
  void Stop();

  uint16_t ControlPort() const;
  uint16_t RouterPort(int routerIndex) const;
  uint16_t WebPort() const;
  uint16_t EchoPort() const;
  // The PEM file clients use as their trust anchor.
  std::string TrustAnchorPath() const;
  const ServerConfig& config() const;
  Storage& storage();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
