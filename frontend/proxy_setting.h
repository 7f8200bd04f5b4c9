// Tools > Proxy Setting: the dialog's fields read from and written to the proxy settings file
// (store/proxy_settings.h) and handed to the engine.
//
// Threads: the front end's thread (SetProxy writes the engine's proxy globals).
#pragma once

#include <string>

struct ProxyFields {
  std::string host;
  std::string port;  // as the dialog shows it
  int use = 0;       // the use-proxy flag
  std::string user;      // the user name the proxy asks for (empty: none)
  std::string password;  // a new password; empty keeps the stored one of the same user
};

// The fields from root/proxyInfo.txt; when the file cannot be read whole (missing, no port line,
// host too long) every field is empty and use 0. The stored password is never handed to the
// dialog: password stays empty.
ProxyFields LoadProxyFields(const std::string& root);

// OK in the dialog: the port text read like atoi, the engine's proxy set (SetProxy) and the file
// written; the credentials stored (a changed user, or a new password) and handed to the engine;
// a proxy of the environment takes over when the fields name none (store/proxy_settings.h).
// Returns WriteProxySettings' result (0, or -1 with the old file kept), or -1 when the
// credentials could not be stored.
int ApplyProxyFields(const std::string& root, const ProxyFields& fields);
