// A test-side control client over real TLS on loopback: verifies the server against its trust
// anchor and host name, sends one frame, reads one reply frame. Also raw TCP helpers for the
// bad-input tests. Header-only; tests/server programs include it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec/frame.h"

namespace control_peer {

inline int ConnectLoopback(uint16_t port, int timeoutSeconds = 5) {
  signal(SIGPIPE, SIG_IGN);  // a peer that closes early must fail a write, not end the test
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One TLS connection to the control server.
class TlsConn {
 public:
  TlsConn(uint16_t port, const std::string& trustAnchor, const std::string& host = "localhost",
          int maxVersion = 0) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_, trustAnchor.c_str(), nullptr);
    if (maxVersion != 0) {
      SSL_CTX_set_min_proto_version(ctx_, 0);
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    }
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsConn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
    ERR_clear_error();
  }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  bool ok() const { return ok_; }
  bool Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) return false;
      done += n;
    }
    return true;
  }
  // Reads until the peer closes or n bytes arrived; returns what came.
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      int got = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (got <= 0) break;
      out.append(buf, got);
    }
    return out;
  }
  // Reads one reply frame; "" when none arrives or it fails to decode.
  std::string ReadReply() {
    std::string head = Read(kFrameHeaderSize);
    if (head.size() != kFrameHeaderSize) return "";
    FrameHeader h;
    if (ParseFrameHeader(head.data(), h) != 0) return "";
    std::string body = Read(h.zipLen);
    std::string text;
    if (DecodeFrameBody(h, body.data(), body.size(), text) != 0) return "";
    return text;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// A parsed reply: its code and its key lines (first value of each key, plus every line in order).
struct Reply {
  int code = 0;
  bool got = false;
  std::vector<std::pair<std::string, std::string>> lines;
  std::string Get(const std::string& key) const {
    for (const auto& l : lines) {
      if (l.first == key) return l.second;
    }
    return "";
  }
  int Count(const std::string& key) const {
    int n = 0;
    for (const auto& l : lines) n += l.first == key;
    return n;
  }
};

inline Reply ParseReply(const std::string& text) {
  Reply r;
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return r;
  r.got = true;
  r.code = std::atoi(text.substr(0, nl).c_str());
  size_t pos = nl + 1;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    size_t sep = line.find(": ");
    if (sep != std::string::npos) r.lines.emplace_back(line.substr(0, sep), line.substr(sep + 2));
    pos = end + 1;
  }
  return r;
}

// Builds "1.8 <command>\n" plus the lines, runs one exchange.
inline Reply Exchange(uint16_t port, const std::string& anchor, const std::string& command,
                      const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& version = "1.8") {
  std::string text = version + " " + command + "\n";
  for (const auto& f : fields) text += f.first + ": " + f.second + "\n";
  std::string frame;
  if (EncodeFrame(text, frame) != 0) return Reply{};
  TlsConn c(port, anchor);
  if (!c.ok() || !c.Write(frame)) return Reply{};
  return ParseReply(c.ReadReply());
}

// Reads from a plain socket until it closes or timeoutMs passes; returns the bytes.
inline std::string DrainPlain(int fd, int timeoutMs) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace control_peer
