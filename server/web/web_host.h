// The web host: a small HTTP/1.0 server for the client's version check and the pages it opens.
//
// Paths (origin form "/x" or absolute form "http://host/x"; GET and HEAD):
//   "/versions.txt"                     the configured version text, text/plain
//   "/out-of-quota.htm?account=<addr>"  a page telling <addr> (percent-decoded, HTML-escaped) that
//                                       its quota is used up
//   "/", "/index.htm", "/index.html"    the home page
//   "/healthz"                          "ok": the service is up and serving (for monitors and
//                                       load balancers), text/plain; 503 with the reason when
//                                       the process's health check names a problem (its
//                                       storage does not answer) or does not answer within
//                                       kWebHealthSeconds
// Anything else is 404; another method 405; a request head that is not HTTP, or longer than
// kWebMaxHead bytes, 400. Every reply closes the connection. A peer whose head has not arrived
// whole within cfg.headTimeoutSeconds of its connect (however steadily it trickles) is dropped,
// and so is one whose reply has not gone within cfg.idleTimeoutSeconds after that. Connections
// are admitted fairly (server/base/connection_limits.h): a peer that has sent a whole request
// counts as known and may use the slots kept for known peers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "server/base/config.h"

constexpr size_t kWebMaxHead = 8192;
constexpr int kWebHealthSeconds = 5;

// The process's health check: calls done once, on any thread, with "" when the service can serve
// or a one-line reason when it cannot. It must not block the caller (an io thread).
using WebHealthCheck = std::function<void(std::function<void(const std::string& problem)> done)>;

// The whole HTTP reply (status line, headers, body) for one request head. Pure. "/healthz" is
// answered "ok" (no health check).
std::string WebResponse(const std::string& requestHead, const ServerConfig& cfg);
// Whether a request head asks for "/healthz" (GET or HEAD).
bool WebAsksHealth(const std::string& requestHead);
// The reply to "/healthz": 200 "ok" when problem is empty, else 503 with problem as the body.
std::string WebHealthReply(const std::string& requestHead, const std::string& problem);

class WebHost {
 public:
  // health: asked for every "/healthz"; empty: "/healthz" answers "ok" while the host serves.
  WebHost(asio::io_context& io, const ServerConfig& cfg, WebHealthCheck health = {});
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;
  int Listen(const ListenAddress& addr, std::string& err);
  uint16_t BoundPort() const;
  void Stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};
