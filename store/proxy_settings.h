// The proxy settings file "proxyInfo.txt" in the mail root, and SetProxy on the engine's proxy
// globals (the proxy host through SetProxyHost, gProxyPort, gNeedTunneling of model/globals.h).
//
// File format: exactly three lines, each ended by one LF, no header:
//   1  proxy host (host name or dotted IPv4 address; "0.0.0.0" means none), at most 255 bytes
//   2  proxy port, decimal
//   3  use-proxy flag, decimal: 0 direct, 1 (or more) through the proxy
// Two optional lines may follow (readers of the three lines above never look at them):
//   4  proxy user name for Basic authentication (empty: none)
//   5  its password, sealed like the account passwords (store/protected_storage.h)
// Read in binary: only a CR just before the host line's LF is dropped (a host never holds one);
// numbers are read like atoi (leading blanks and a sign, up to the first non-digit, 0 without
// digits). Written with LF only, replacing the file atomically (store/atomic_save.h).
//
// Threads: SetProxy writes globals that the connection code reads; it is called on the front
// end's thread (the proxy dialog) or by the network probe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/globals.h"

inline constexpr char kProxyFileName[] = "proxyInfo.txt";
constexpr size_t kProxyHostCap = 255;

// Reads root/proxyInfo.txt: line 1 into *host, line 2 into *port, line 3 into *flag. Returns 0;
// -1 when the file cannot be opened (logged at level 20 "can't open %s for reading\n", nothing
// stored); -3 when the first line is missing or longer than 255 bytes (nothing stored); -2 when the
// second line is missing (host stored). A missing third line stores 0 in *flag and returns 0.
int ReadProxySettings(const std::string& root, std::string* host, int32_t* port, int32_t* flag);

// Replaces the file with host, port and flag, keeping the credential lines of the old file.
// Returns 0, or -1 (logged "can't open %s for writing\n") when it cannot be written, or when host
// is longer than 255 bytes or holds a line break (the file could not be read back); the old file
// then stays.
int WriteProxySettings(const std::string& root, const std::string& host, int32_t port, int32_t flag);

// SetProxyHost(host cut to 255 bytes), gProxyPort = port, gNeedTunneling = 10 when flag >= 1
// else 0; logs at level 30 "UseProxy=%d, Proxy configured as: [%s:%d]\n". Does not write the
// file. The environment's no_proxy no longer applies, and a refusal by the new proxy is told to
// the user again. Returns 0.
int SetProxy(const std::string& host, int32_t port, int32_t flag);

// Lines 4 and 5 of root/proxyInfo.txt. Returns 0 with the user and the opened password (both
// empty when the file has no user line); -1 when the file cannot be read; -2 when the password
// line does not open (another user's key, altered bytes; logged, never the password).
int ReadProxyCredentials(const std::string& root, ProxyCredentials* out);

// Sets lines 4 and 5 (an empty user removes both), keeping lines 1 to 3 (the defaults "0.0.0.0",
// 80, 0 when there is no file). Returns 0; -1 when the file cannot be written, the user holds a
// line break or a ":" (Basic authentication cannot carry it), or the password cannot be sealed.
int WriteProxyCredentials(const std::string& root, const ProxyCredentials& credentials);

// A proxy named by the environment.
struct EnvironmentProxy {
  std::string host;
  int32_t port = 80;
  ProxyCredentials credentials;     // from the URL's user part, percent-decoded
  std::vector<std::string> bypass;  // no_proxy, split at commas and blanks
};

// Reads "[http://][USER[:PASSWORD]@]HOST[:PORT][/]" (port 80 when none). Returns 0, or -1 for
// another scheme (https://, socks5://), an IPv6 address, a bad port or an empty host.
int ParseProxyUrl(const std::string& url, EnvironmentProxy* out);

// The proxy of the environment: https_proxy, else HTTPS_PROXY, http_proxy, HTTP_PROXY (the first
// one set and not empty), with no_proxy (else NO_PROXY). Returns 0; -1 when none is set or it
// cannot be used (logged, without its credentials).
int ProxyFromEnvironment(EnvironmentProxy* out);

// What a client does after reading the settings file (readResult is what ReadProxySettings
// returned, host and flag what it read): when the file names no proxy (no usable file, or flag 0
// with an empty host or "0.0.0.0"), the environment's proxy becomes the proxy (host, port,
// tunnelling, its credentials, or the file's when the URL has none, and its no_proxy);
// otherwise the file's credentials go with the file's proxy and no_proxy is not used.
// Returns 2 when the environment's proxy is in use, 1 when the file's settings are, 0 when neither
// names a proxy.
int ApplyProxyFallbacks(const std::string& root, int readResult, const std::string& host, int32_t flag);
