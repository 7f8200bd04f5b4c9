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
};

// The fields from root/proxyInfo.txt; when the file cannot be read whole (missing, no port line,
// host too long) every field is empty and use 0.
ProxyFields LoadProxyFields(const std::string& root);

// OK in the dialog: the port text read like atoi, the engine's proxy set (SetProxy) and the file
// written. Returns WriteProxySettings' result (0, or -1 with the old file kept).
int ApplyProxyFields(const std::string& root, const ProxyFields& fields);
