// The plain TCP listener life cycle shared by the control server, the echo service and the web
// host: open and bind, the accept loop with its fair connection limits, and the close.
//
// The templates work on a listener's shared state S, which must hold
//   asio::io_context& io;             the context the connections run on
//   asio::ip::tcp::acceptor acceptor; on a strand of io
//   std::atomic<uint16_t> port;       the bound port, set by ListenAndAccept
// Threads: the accept handlers run on the acceptor's strand; ListenAndAccept and CloseListener
// are called from the owning thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <asio.hpp>

#include "log/log.h"
#include "server/base/config.h"
#include "server/base/connection_limits.h"

// Opens a plain TCP listener on addr (address reuse on). Returns 0, or -1 with err.
int OpenListener(asio::ip::tcp::acceptor& acceptor, const ListenAddress& addr, std::string& err);

// Logs a refused connection of listener name at level 40, at most once a second per name (a
// flood of refusals must not flood the log).
void LogRefusal(const char* name, const std::string& why);

// Accepts connections, each on a strand of its own, until the acceptor is closed. Each is admitted
// by limits (server/base/connection_limits.h: a share per peer address, a reserve for proven peers); a
// refused one is closed at once (logged "<name>: <reason>, one closed\n", at most once a second
// per listener), every other one goes to start(tcp::socket&&, AdmissionTicket&&); the session
// keeps the ticket for as long as it lives.
template <class S, class Start>
void AcceptConnections(std::shared_ptr<S> shared, std::shared_ptr<ConnectionLimits> limits, const char* name,
                       Start start) {
  shared->acceptor.async_accept(
      asio::make_strand(shared->io),
      [shared, limits, name, start](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !shared->acceptor.is_open()) return;
        if (!ec) {
          asio::error_code peerError;
          const asio::ip::tcp::endpoint peer = socket.remote_endpoint(peerError);
          std::string why = "peer unknown";
          AdmissionTicket ticket = peerError ? AdmissionTicket() : limits->Admit(peer.address(), &why);
          if (!ticket.Valid()) {
            LogRefusal(name, why);
            asio::error_code ignored;
            socket.close(ignored);
          } else {
            start(std::move(socket), std::move(ticket));
          }
        } else {
          Log(40, "%s: accept failed [%s]\n", name, ec.message().c_str());
        }
        AcceptConnections(shared, limits, name, start);
      });
}

// OpenListener on addr, records the bound port in shared->port and starts AcceptConnections with
// the fair limits of maxConnections (withReserve: the sessions prove their peers). Returns 0, or
// -1 with err.
template <class S, class Start>
int ListenAndAccept(const std::shared_ptr<S>& shared, const ListenAddress& addr, std::string& err,
                    int maxConnections, const char* name, Start start, bool withReserve = false) {
  if (OpenListener(shared->acceptor, addr, err) != 0) return -1;
  asio::error_code ec;
  shared->port = shared->acceptor.local_endpoint(ec).port();
  AcceptConnections(shared, ConnectionLimits::Make(maxConnections, withReserve), name, std::move(start));
  return 0;
}

// Closes the acceptor on its strand; connections under way are left to end on their own.
template <class S>
void CloseListener(const std::shared_ptr<S>& shared) {
  asio::post(shared->acceptor.get_executor(), [shared] {
    asio::error_code ignored;
    shared->acceptor.close(ignored);
  });
}
