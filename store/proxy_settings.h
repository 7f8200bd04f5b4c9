// The proxy settings file "proxyInfo.txt" in the mail root, and SetProxy on the engine's proxy
// globals (the proxy host through SetProxyHost, gProxyPort, gNeedTunneling of model/globals.h).
//
// File format: exactly three lines, each ended by one LF, no header:
//   1  proxy host (host name or dotted IPv4 address; "0.0.0.0" means none), at most 255 bytes
//   2  proxy port, decimal
//   3  use-proxy flag, decimal: 0 direct, 1 (or more) through the proxy
// Read in binary: only a CR just before the host line's LF is dropped (a host never holds one);
// numbers are read like atoi (leading blanks and a sign, up to the first non-digit, 0 without
// digits). Written with LF only, replacing the file atomically (store/atomic_save.h).
//
// Threads: SetProxy writes globals that the connection code reads; it is called on the front
// end's thread (the proxy dialog) or by the network probe.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char kProxyFileName[] = "proxyInfo.txt";
constexpr size_t kProxyHostCap = 255;

// Reads root/proxyInfo.txt: line 1 into *host, line 2 into *port, line 3 into *flag. Returns 0;
// -1 when the file cannot be opened (logged at level 20 "can't open %s for reading\n", nothing
// stored); -3 when the first line is missing or longer than 255 bytes (nothing stored); -2 when the
// second line is missing (host stored). A missing third line stores 0 in *flag and returns 0.
int ReadProxySettings(const std::string& root, std::string* host, int32_t* port, int32_t* flag);

// Replaces the file with host, port and flag. Returns 0, or -1 (logged "can't open %s for
// writing\n") when it cannot be written, or when host is longer than 255 bytes or holds a line
// break (the file could not be read back); the old file then stays.
int WriteProxySettings(const std::string& root, const std::string& host, int32_t port, int32_t flag);

// SetProxyHost(host cut to 255 bytes), gProxyPort = port, gNeedTunneling = 10 when flag >= 1
// else 0; logs at level 30 "UseProxy=%d, Proxy configured as: [%s:%d]\n". Does not write the
// file. Returns 0.
int SetProxy(const std::string& host, int32_t port, int32_t flag);
