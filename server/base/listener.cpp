/*
 * Turns a configured address into a listening TCP socket, and logs refused connections at a
 * limited rate.
 */
#include "server/base/listener.h"

#include <chrono>
#include <map>
#include <mutex>

using asio::ip::tcp;

int OpenListener(tcp::acceptor& acceptor, const ListenAddress& addr, std::string& err) {
  asio::error_code ec;
  // Parses a literal IP address without a name lookup, so "localhost" is rejected here.
  asio::ip::address ip = asio::ip::make_address(addr.host, ec);
  if (ec) {
    err = "bad listen address " + addr.host;
    return -1;
  }
  tcp::endpoint ep(ip, addr.port);
  acceptor.open(ep.protocol(), ec);
  // Has to come before bind to affect it. Each step runs only while ec is clear, so the first
  // failure is the one reported.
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

void LogRefusal(const char* name, const std::string& why) {
  static std::mutex mutex;
  static std::map<std::string, std::chrono::steady_clock::time_point> last;
  static std::map<std::string, int> quiet;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  auto& at = last[name];
  if (now - at < std::chrono::seconds(1)) {
    // Of five refusals within a second, the first is logged and four are counted; the next line
    // logged adds "4 more refused before".
    ++quiet[name];
    return;
  }
  at = now;
  const int more = quiet[name];
  quiet[name] = 0;
  if (more > 0) {
    Log(40, "%s: %s, one closed (%d more refused before)\n", name, why.c_str(), more);
  } else {
    Log(40, "%s: %s, one closed\n", name, why.c_str());
  }
}
