// The web host: a small HTTP/1.0 server for the client's version check and the pages it opens.
//
// Paths (origin form "/x" or absolute form "http://host/x"; GET and HEAD):
//   "/versions.txt"                     the configured version text, text/plain
//   "/out-of-quota.htm?account=<addr>"  a page telling <addr> (percent-decoded, HTML-escaped) that
//                                       its quota is used up
//   "/", "/index.htm", "/index.html"    the home page
//   "/healthz"                          "ok": the service is up and serving (for monitors and
//                                       load balancers), text/plain
// Anything else is 404; another method 405; a request head that is not HTTP, or longer than
// kWebMaxHead bytes, 400. Every reply closes the connection. A peer silent for
// cfg.idleTimeoutSeconds is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio.hpp>

#include "server/base/config.h"

constexpr size_t kWebMaxHead = 8192;

// The whole HTTP reply (status line, headers, body) for one request head. Pure.
std::string WebResponse(const std::string& requestHead, const ServerConfig& cfg);

class WebHost {
 public:
  WebHost(asio::io_context& io, const ServerConfig& cfg);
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
