/*
 * Connects IPv4 stream sockets by host name and moves bytes over them, with each wait for
 * readiness bounded by gSocketTimeout. SockSend and SockRecv do one transfer and wait through
 * SockWait; SockWriteAll and SockReadAll repeat them until the whole length is done, and
 * DRSockReadLong builds on the latter. SockStartup has to run before the first write that could
 * meet a closed peer without MSG_NOSIGNAL.
 */
#include "net/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "log/log.h"
#include "model/engine_lock.h"
#include "platform/byte_order.h"

std::atomic<int32_t> gSocketTimeout{30};

int SockStartup() {
  // Sends use MSG_NOSIGNAL; the secure channel writes through the library's own socket calls,
  // so a broken peer must not end the process there either.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

void SockCleanup() {}

int SockWait(int sock, bool forWrite) {
  if (sock < 0) return -1;
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a poll interrupted by a signal resumes with the time that is
  // left instead of a full new time-out.
  const auto deadline = Clock::now() + std::chrono::seconds(gSocketTimeout.load());
  pollfd p{};
  p.fd = sock;
  p.events = forWrite ? POLLOUT : POLLIN;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    p.revents = 0;
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return 0;  // ready, or an error condition that the next call reports
    if (n == 0) return -1;
    if (errno != EINTR) return -1;
  }
}

int SockSend(int sock, const void* buf, int len) {
  // A send mostly finds room at once: wait (within the time-out) only when it does not.
  ssize_t n;
  do {
    n = send(sock, buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return static_cast<int>(n);
  if (SockWait(sock, true) != 0) return -1;
  do {
    n = send(sock, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int SockRecv(int sock, void* buf, int len) {
  if (SockWait(sock, false) != 0) return -1;
  ssize_t n;
  do {
    n = recv(sock, buf, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int SockWriteAll(int sock, const void* buf, int len) {
  const char* p = static_cast<const char*>(buf);
  int done = 0;
  // Each pass may wait up to the full time-out, so the limit applies to a stall and not to the
  // whole transfer.
  while (done < len) {
    const int n = SockSend(sock, p + done, len - done);
    if (n < 0) return -1;
    done += n;
  }
  return len;
}

int SockReadAll(int sock, void* buf, int len) {
  char* p = static_cast<char*>(buf);
  int done = 0;
  while (done < len) {
    const int n = SockRecv(sock, p + done, len - done);
    if (n < 0) return -1;
    if (n == 0) return done;
    done += n;
  }
  return len;
}

int DRSockReadLong(int sock, uint32_t& value) {
  unsigned char b[4];
  const int n = SockReadAll(sock, b, 4);
  // On a short read the bytes already received are consumed, so the call cannot simply be
  // repeated. Example of a whole one: 00 00 01 00 gives 256.
  if (n != 4) return n;
  value = GetBE32(b);
  return 4;
}

int ConnectByName(const std::string& host, int port) {
  CheckNoEngineLock("a connection");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    Log(40, "get Host by Name [%s] failed, error code = 0x%x\n", host.c_str(), static_cast<unsigned>(rc));
    if (found != nullptr) freeaddrinfo(found);
    return -1;
  }
  sockaddr_in addr{};
  // The AF_INET hint makes the result a sockaddr_in. It is copied out before the list is freed,
  // and its port is filled in afterwards because getaddrinfo was given no service.
  std::memcpy(&addr, found->ai_addr, sizeof(addr));
  freeaddrinfo(found);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    Log(40, "Create socket failed, error code = 0x%x\n", static_cast<unsigned>(errno));
    return -1;
  }
  if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    Log(40, "Connect socket failed\n");
    close(sock);
    return -1;
  }
  // Requests are written in pieces and answered at once: never wait for a delayed ack.
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return sock;
}

// Negative values are ignored, so the -1 of a failed ConnectByName may be passed in. The caller's
// variable keeps its old number and must not be used again.
void SockClose(int sock) {
  if (sock >= 0) close(sock);
}
