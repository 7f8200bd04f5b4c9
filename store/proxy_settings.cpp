/*
 * Moves the proxy settings between a small text file, the caller's variables and the engine's
 * globals. Reading and writing touch only the file and the arguments; SetProxy alone changes the
 * globals, so settings that were read take effect only once they are passed to it.
 */
#include "store/proxy_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "model/globals.h"
#include "store/atomic_save.h"
#include "store/paths.h"

namespace {

// atoi without its undefined overflow: clamps to the 32-bit range.
int32_t DecimalValue(const std::string& text) {
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  // strtoll itself stops at the 64-bit limits, so longer digit strings are clamped too:
  // "99999999999" gives 2147483647.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

int ReadProxySettings(const std::string& root, std::string* host, int32_t* port, int32_t* flag) {
  std::string path;
  if (JoinPath(root, kProxyFileName, path) != 0) {
    Log(20, "can't open %s for reading\n", kProxyFileName);
    return -1;
  }
  std::string text;
  if (ReadWholeFile(path, &text) != 0) {
    Log(20, "can't open %s for reading\n", path.c_str());
    return -1;
  }
  std::vector<std::string> lines = SplitTextLines(text);
  if (lines.empty()) return -3;
  if (lines[0].size() > kProxyHostCap) {
    Log(40, "proxy host in %s longer than %zu bytes, file not used\n", path.c_str(), kProxyHostCap);
    return -3;
  }
  *host = lines[0];
  if (lines.size() < 2) return -2;
  *port = DecimalValue(lines[1]);
  *flag = lines.size() < 3 ? 0 : DecimalValue(lines[2]);
  return 0;
}

int WriteProxySettings(const std::string& root, const std::string& host, int32_t port, int32_t flag) {
  std::string path;
  if (JoinPath(root, kProxyFileName, path) != 0) {
    Log(40, "can't open %s for writing\n", kProxyFileName);
    return -1;
  }
  // A line break would shift the later lines: host "a\nb" with port 80 would read back as host
  // "a", port 0 and flag 80.
  if (host.size() > kProxyHostCap || host.find_first_of("\r\n") != std::string::npos) {
    Log(40, "can't open %s for writing\n", path.c_str());
    Log(40, "proxy host of %zu bytes not written: longer than %zu bytes or a line break in it\n", host.size(),
        kProxyHostCap);
    return -1;
  }
  std::string text = host + '\n' + std::to_string(port) + '\n' + std::to_string(flag) + '\n';
  if (AtomicSave(path, text) != 0) {
    Log(40, "can't open %s for writing\n", path.c_str());
    return -1;
  }
  return 0;
}

int SetProxy(const std::string& host, int32_t port, int32_t flag) {
  // An overlong host is cut here, whereas reading and writing refuse it.
  const std::string kept = host.substr(0, kProxyHostCap);
  SetProxyHost(kept);
  gProxyPort = port;
  gNeedTunneling = flag >= 1 ? 10 : 0;
  Log(30, "UseProxy=%d, Proxy configured as: [%s:%d]\n", flag, kept.c_str(), port);
  return 0;
}
