// A real HTTP proxy for tests: Debian's tinyproxy (/usr/bin/tinyproxy), run in the foreground
// on a free 127.0.0.1 port with a configuration generated in a directory the test owns (its
// sandbox). The proxy's log ("tinyproxy.log" in that directory) can be read after a test.
//
// Threads: one owning thread starts and stops it. The destructor stops the proxy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct TinyproxyOptions {
  bool allowConnect = true;       // false: every CONNECT is refused
  std::vector<int> connectPorts;  // with allowConnect: the ports CONNECT may reach; empty = any
  int timeoutSeconds = 30;        // idle time-out of a proxied connection
  std::string extraConfig;        // more configuration lines, appended as they stand
};

class Tinyproxy {
 public:
  Tinyproxy(std::string dir, TinyproxyOptions options = {});
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // Starts the proxy and waits until it accepts connections. Returns true on success; false when
  // tinyproxy is missing or did not start (the reason is in error()).
  bool Start();
  // Stops the proxy (SIGTERM, then SIGKILL after 2 s) and reaps it. Safe to call twice.
  void Stop();

  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  std::string logPath() const { return dir_ + "/tinyproxy.log"; }
  // The proxy's log so far.
  std::string Log() const;

  static constexpr const char* kBinary = "/usr/bin/tinyproxy";

 private:
  bool StartOnce(uint16_t port);

  std::string dir_;
  TinyproxyOptions options_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace testing_support
