/*
 * Opens, binds and starts a listening TCP acceptor, skipping the remaining steps after the first
 * failure and then closing it.
 */
#include "server/listener.h"

using asio::ip::tcp;

int OpenListener(tcp::acceptor& acceptor, const ListenAddress& addr, std::string& err) {
  asio::error_code ec;
  // Takes a numeric IPv4 or IPv6 address; a host name fails here, as nothing is resolved.
  asio::ip::address ip = asio::ip::make_address(addr.host, ec);
  if (ec) {
    err = "bad listen address " + addr.host;
    return -1;
  }
  tcp::endpoint ep(ip, addr.port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    err = "cannot listen on " + addr.host + ":" + std::to_string(addr.port) + ": " + ec.message();
    asio::error_code ignored;
    acceptor.close(ignored);
    return -1;
  }
  return 0;
}
