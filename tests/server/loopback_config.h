// The server configuration the server tests start from: everything on 127.0.0.1 at ports the
// system picks, and a cheap password hash.
#pragma once

#include <string>

#include "server/base/config.h"

// Data in dataDir; the control port, one data router, the web host and the echo service each on
// 127.0.0.1 port 0; scrypt cost 1024 (test-only).
inline ServerConfig LoopbackConfig(const std::string& dataDir) {
  ServerConfig cfg;
  cfg.dataDir = dataDir;
  cfg.control = {"127.0.0.1", 0};
  RouterConfig r;
  r.listen = {"127.0.0.1", 0};
  cfg.routers.push_back(r);
  cfg.web = {"127.0.0.1", 0};
  cfg.echo = {"127.0.0.1", 0};
  cfg.scryptN = 1024;
  return cfg;
}
