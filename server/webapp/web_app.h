// The web page: a person signs in with the account's e-mail address and password and reads the
// Inbox and Sent lists, a message's page and downloads its attachments, in a browser.
//
// HTTPS with the service's certificate on its own listener; a plain HTTP request there is
// answered with a redirect to the same path over HTTPS. Paths (GET unless said):
//   /app/signin            the sign-in form; POST checks e-mail and password as the control
//                          server does (a disabled account is refused), throttled per address
//                          and per account, and sets the session cookie
//   /app/signout           POST with the session's CSRF token: ends the session
//   /app/inbox, /app/sent  the message lists
//   /app/message?job=ID    a message: subject, sender, receivers, text and attachments
//   /app/download?job=ID&entry=N  attachment N streamed from the data router as it is read,
//                          deciphered on the way (a folder as a zip)
//   /app/app.css           the style sheet
// Sessions live in the service's storage (Storage::CreateWebSession), under the SHA-256 of the
// token the cookie holds, so any web node serves any session; the cookie is HttpOnly,
// SameSite=Strict and Secure. Every page carries a strict Content-Security-Policy (no inline
// script or style). Only a receiver sees a message it was sent, only its sender its Sent entry.
//
// Threads: each connection runs on a thread of its own, admitted by the listener's connection
// limits (server/base/connection_limits.h), and blocks on its socket, the storage and the router.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "server/base/config.h"
#include "server/control/commands.h"

class WebApp {
 public:
  // ctx: the control server's command context (storage, password cache). ssl: the service's
  // TLS server context. All outlive the app.
  WebApp(asio::io_context& io, asio::ssl::context& ssl, const ServerConfig& cfg, CommandContext ctx);
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;
  int Listen(const ListenAddress& addr, std::string& err);
  uint16_t BoundPort() const;
  // Closes the listener; connections under way end on their own.
  void Stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};
