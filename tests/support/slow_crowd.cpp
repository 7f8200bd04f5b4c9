#include "support/slow_crowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace testing_support {

int ConnectFrom(const std::string& from, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

bool RaiseDescriptorLimit(size_t n) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n) return true;
  if (lim.rlim_max < n) return false;
  lim.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

SlowCrowd::SlowCrowd(uint16_t port, int addresses, int perAddress, std::string request,
                     std::chrono::milliseconds interval)
    : request_(std::move(request)), interval_(interval) {
  RaiseDescriptorLimit(static_cast<size_t>(addresses) * static_cast<size_t>(perAddress) * 2 + 1024);
  // Round robin over the addresses, as a crowd arrives.
  for (int i = 0; i < perAddress; ++i) {
    for (int a = 0; a < addresses; ++a) {
      ++attempted_;
      const int fd = ConnectFrom("127.0.0." + std::to_string(2 + a), port);
      if (fd < 0) continue;
      if (!request_.empty() && send(fd, request_.data(), 1, MSG_NOSIGNAL) != 1) {
        close(fd);
        continue;
      }
      fds_.push_back(fd);
      sent_.push_back(1);
    }
  }
  thread_ = std::thread([this] { Trickle(); });
}

SlowCrowd::~SlowCrowd() {
  stop_ = true;
  thread_.join();
  for (int fd : fds_) close(fd);
}

void SlowCrowd::Trickle() {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!stop_) {
    if (std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    next += interval_;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (sent_[i] + 1 >= request_.size()) continue;  // the last byte never goes
      if (send(fds_[i], request_.data() + sent_[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent_[i];
    }
  }
}

int SlowCrowd::Open() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  DropClosed();
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(fds_.size());
}

int SlowCrowd::ClosedByServerWithin(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int closed = 0;
  for (;;) {
    closed += DropClosed();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (fds_.empty() || std::chrono::steady_clock::now() >= deadline) return closed;
    }
    // The crowd keeps trickling meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int SlowCrowd::DropClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> kept;
  std::vector<size_t> sent;
  for (size_t i = 0; i < fds_.size(); ++i) {
    if (ClosedWithin(fds_[i], 0)) {
      close(fds_[i]);
    } else {
      kept.push_back(fds_[i]);
      sent.push_back(sent_[i]);
    }
  }
  const int closed = static_cast<int>(fds_.size() - kept.size());
  fds_.swap(kept);
  sent_.swap(sent);
  return closed;
}

}  // namespace testing_support
