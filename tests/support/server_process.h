// The real cargolane-server binary as a child process for tests: started on a data directory
// with loopback listeners on ports the OS chooses, its ports read from "<dir>/ports", killed
// (SIGKILL, no clean shutdown) or stopped (SIGTERM) on demand. Its output goes to
// "<dir>/server.out".
//
// Threads: one owning thread. The destructor kills a running server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class ServerProcess {
 public:
  // binary: the cargolane-server program; dir: its data directory.
  ServerProcess(std::string binary, std::string dir) : binary_(std::move(binary)), dir_(std::move(dir)) {}
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server with "--data dir", loopback listeners for the control server and one data
  // router, no web host or echo service, then extra; waits (at most 30 s) for its ports file.
  // Returns false when it does not start (see Output()).
  bool Start(const std::vector<std::string>& extra = {});
  // Starts the server with "--data dir" and args only (a node of a service split by --role).
  bool StartWith(const std::vector<std::string>& args);
  // SIGKILL and reap.
  void Kill();
  // SIGTERM, wait at most 10 s (then SIGKILL); returns the exit status as waitpid gives it.
  int Stop();

  // A port from the ports file: Port("control"), Port("router", 0). 0 when not listed.
  uint16_t Port(const std::string& service, int index = -1) const;
  pid_t pid() const { return pid_; }
  // The process's peak resident set in KiB (VmHWM), 0 when it cannot be read.
  long PeakKiB() const;
  std::string Output() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string binary_;
  std::string dir_;
  pid_t pid_ = -1;
  std::map<std::string, uint16_t> ports_;  // "control", "router 0", ...
};

}  // namespace testing_support
