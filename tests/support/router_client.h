// A blocking data router peer for tests: a plain TCP connection to 127.0.0.1 that speaks the
// router's wire units with the shared codec (codec/packet.h), directly or wrapped in HTTP POST
// requests (to a router, or through a proxy). Every read waits at most the client's time-out.
//
// Threads: one client belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/packet.h"

namespace testing_support {

class RouterClient {
 public:
  explicit RouterClient(uint16_t port, int timeoutMs = 5000);
  ~RouterClient();
  RouterClient(const RouterClient&) = delete;
  RouterClient& operator=(const RouterClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Close();

  // Writes all bytes; false when the connection fails.
  bool Send(std::string_view bytes);
  // Exactly n bytes into out; false when fewer arrive (closed or time-out).
  bool Recv(size_t n, std::string& out);
  // One reply: the header and, for a download reply (withPayload), as many payload bytes as it
  // names (refused above 76032). Upload replies name the confirmed size and carry no payload.
  bool ReadReply(PacketHeader& header, std::string& payload, bool withPayload);
  // An HTTP reply header up to and including its blank line.
  bool ReadHttpHeader(std::string& header);
  // True when the peer ends the connection (end of stream or reset) within the time-out and
  // sends nothing before that.
  bool ClosedByPeer();

  // Sends one request (login part when login is not empty) and reads its reply, with payload
  // when withPayload. false on any failure of the exchange or a reply whose checksum does not
  // match.
  bool Exchange(const std::string& login, const std::string& packet, PacketHeader& reply,
                std::string& payload, bool withPayload = false);

 private:
  int fd_ = -1;
  int timeoutMs_;
};

// An HTTP/1.0 POST to dr.cgi carrying body. target is the request target ("/dr.cgi" or an
// absolute "http://host:port/dr.cgi").
std::string DrPost(const std::string& target, const std::string& body, bool http11 = false);

// Sends a wrapped request on a fresh connection to port (a router or a proxy) and reads the
// reply behind its HTTP header. false on any failure or a status other than 200.
bool HttpExchange(uint16_t port, const std::string& target, const std::string& login,
                  const std::string& packet, PacketHeader& reply, std::string& payload,
                  bool withPayload = false, std::string* httpHeader = nullptr);

}  // namespace testing_support
