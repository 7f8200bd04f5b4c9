// The echo service: sends back every byte it receives, for the client's network check. A peer
// silent for cfg.idleTimeoutSeconds, or one that has sent kEchoMaxBytes, is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio.hpp>

#include "server/base/config.h"

constexpr size_t kEchoMaxBytes = 1 << 20;

class EchoService {
 public:
  EchoService(asio::io_context& io, const ServerConfig& cfg);
  ~EchoService();
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;
  int Listen(const ListenAddress& addr, std::string& err);
  uint16_t BoundPort() const;
  void Stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};
