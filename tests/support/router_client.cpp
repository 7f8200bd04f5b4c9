/*
 * Drives a router over one blocking socket, with poll limiting how long a read can wait. ReadReply
 * and ReadHttpHeader are both built on Recv, which takes no more bytes from the socket than asked
 * for, so they can run one after the other on the same stream. HttpExchange relies on this: it
 * posts the request, reads the HTTP header, then reads the packet behind it. Failures come back as
 * false, and a failed connect leaves fd_ at -1, which the other calls check.
 */
#include "support/router_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

RouterClient::RouterClient(uint16_t port, int timeoutMs) : timeoutMs_(timeoutMs) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    Close();
    return;
  }
  // Small requests leave at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

RouterClient::~RouterClient() {
  Close();
}

void RouterClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RouterClient::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so the loop continues from done. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RouterClient::Recv(size_t n, std::string& out) {
  out.clear();
  if (fd_ < 0) return false;
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    pollfd p{fd_, POLLIN, 0};
    // The time-out applies to each wait for more bytes, so a peer that trickles data can keep one
    // Recv going longer than timeoutMs_.
    int rc = ::poll(&p, 1, timeoutMs_);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // On a short read, out keeps just the bytes that arrived, without the zero padding from the
  // first resize.
  out.resize(got);
  return got == n;
}

bool RouterClient::ReadReply(PacketHeader& header, std::string& payload, bool withPayload) {
  payload.clear();
  std::string h;
  if (!Recv(kPacketHeaderSize, h)) return false;
  DecodePacketHeader(h.data(), header);
  if (withPayload) {
    // The size is checked before the cast, since a negative value would turn into a huge size_t.
    if (header.size < 0 || header.size > kDownloadPieceMax) return false;
    if (header.size > 0 && !Recv(static_cast<size_t>(header.size), payload)) return false;
  }
  // The checksum is checked over header and payload in one contiguous buffer. Without withPayload
  // the payload length passed is 0, whatever size the header names.
  std::string whole = h + payload;
  return PacketChecksumMatches(whole.data(), payload.size());
}

bool RouterClient::ReadHttpHeader(std::string& header) {
  header.clear();
  std::string c;
  // Reading byte by byte stops exactly after the blank line, leaving the body in the socket for
  // ReadReply. A header of exactly 8192 bytes still passes; a longer one fails.
  while (header.size() < 8192) {
    if (!Recv(1, c)) return false;
    header += c;
    if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

bool RouterClient::ClosedByPeer() {
  if (fd_ < 0) return true;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, timeoutMs_);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;  // still open at the time-out
    char b;
    ssize_t r = ::recv(fd_, &b, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r <= 0;  // end of stream or reset; a byte means the peer answered
  }
}

bool RouterClient::Exchange(const std::string& login, const std::string& packet, PacketHeader& reply,
                            std::string& payload, bool withPayload) {
  if (!Send(login + packet)) return false;
  return ReadReply(reply, payload, withPayload);
}

std::string DrPost(const std::string& target, const std::string& body, bool http11) {
  std::string h = "POST " + target + (http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  h +=
      "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return h + body;
}

bool HttpExchange(uint16_t port, const std::string& target, const std::string& login,
                  const std::string& packet, PacketHeader& reply, std::string& payload, bool withPayload,
                  std::string* httpHeader) {
  RouterClient c(port);
  if (!c.connected() || !c.Send(DrPost(target, login + packet))) return false;
  std::string header;
  if (!c.ReadHttpHeader(header)) return false;
  // The header is handed over before the status check, so the caller can also inspect a refusal.
  if (httpHeader) *httpHeader = header;
  // The 12 characters compared cover the version and the status code, as in "HTTP/1.1 200".
  if (header.compare(0, 12, "HTTP/1.0 200") != 0 && header.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  return c.ReadReply(reply, payload, withPayload);
}

}  // namespace testing_support
