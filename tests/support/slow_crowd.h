// A crowd of slow peers for the listeners' fairness tests: many plain TCP connections to
// 127.0.0.1:port from several loopback source addresses (127.0.0.2, 127.0.0.3, ...), each of
// which sends the bytes of a request one at a time, one every interval, and never finishes it.
//
// Threads: the crowd's own thread sends the bytes; the other calls belong to the test's thread.
// The descriptor limit is raised (up to the hard limit) so that the crowd and the server fit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A plain TCP connection from the loopback address from to 127.0.0.1:port; -1 on failure.
int ConnectFrom(const std::string& from, uint16_t port);
// True when the peer has closed fd (end of stream or reset) within ms milliseconds.
bool ClosedWithin(int fd, int ms);
// Raises the soft descriptor limit to at least n (up to the hard limit). True when it is n or more.
bool RaiseDescriptorLimit(size_t n);

class SlowCrowd {
 public:
  // Opens perAddress connections from each of addresses source addresses; each sends request[0]
  // at once and then one more byte every interval (the last byte never). Connections the server
  // refuses are closed and forgotten.
  SlowCrowd(uint16_t port, int addresses, int perAddress, std::string request, std::chrono::milliseconds interval);
  ~SlowCrowd();
  SlowCrowd(const SlowCrowd&) = delete;
  SlowCrowd& operator=(const SlowCrowd&) = delete;

  // How many connections the server has not closed (after a short wait, in which a close that
  // should not come has time to show); those it closed are forgotten. That the server has reached
  // every connection is the caller's to make sure of first (an exchange on a connection opened
  // after the crowd: listeners take connections in the order they came).
  int Open();
  // Waits up to ms for the server to close every connection still open; how many it closed.
  int ClosedByServerWithin(int ms);
  int attempted() const { return attempted_; }

 private:
  void Trickle();
  // Closes and forgets the connections the server has closed; how many.
  int DropClosed();

  std::string request_;
  std::chrono::milliseconds interval_;
  int attempted_ = 0;
  std::mutex mutex_;      // guards fds_ and sent_
  std::vector<int> fds_;  // open connections
  std::vector<size_t> sent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
