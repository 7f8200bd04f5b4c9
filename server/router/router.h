// What the data router offers the process: a router bound to its listen address, started, and
// the directory of its package files. The pieces below these entry points are in data_router.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio.hpp>

#include "server/base/config.h"
#include "server/storage/storage.h"

// One started data router (implemented in server/router/data_router.cpp).
class DataRouterService {
 public:
  virtual ~DataRouterService() = default;
  // The port the router is bound to.
  virtual uint16_t BoundPort() const = 0;
  // Names the router in the storage with the address SendFile hands to clients, makes its
  // package directory and starts accepting and its sweeps. Returns 0 or -1 (logged); -2 when
  // another process's router of this name has a live heartbeat (heldBy: that process, as
  // "host:data-directory").
  virtual int Begin(const std::string& publicHost, int publicPort, std::string& heldBy) = 0;
  // Closes the listener and every connection; pending handlers finish on the io threads.
  // Called before the io_context is stopped.
  virtual void Stop() = 0;
};

// Binds router number routerIndex of cfg.routers (cfg.routers[routerIndex].listen) on io without
// touching the storage or the disk; Begin starts it. Returns null after logging when the listener
// cannot be set up. storage outlives the router.
std::unique_ptr<DataRouterService> BindDataRouter(asio::io_context& io, const ServerConfig& cfg, int routerIndex,
                                                  Storage& storage);
// BindDataRouter, then Begin with the router's public address (its own, else the first public
// host or 127.0.0.1, and its public port, else the bound port). Packages live below
// RouterPackageDir(cfg, routerIndex).
std::unique_ptr<DataRouterService> StartDataRouter(asio::io_context& io, const ServerConfig& cfg,
                                                   int routerIndex, Storage& storage);

// The directory of router routerIndex's package files: <dataDir>/packages/<RouterName>.
std::string RouterPackageDir(const ServerConfig& cfg, int routerIndex);
