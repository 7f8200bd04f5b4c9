#include "store/proxy_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "log/log.h"
#include "model/globals.h"
#include "store/atomic_save.h"
#include "store/paths.h"
#include "store/protected_storage.h"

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

// The lines of root/proxyInfo.txt; false when it cannot be read.
bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  std::string text;
  if (ReadWholeFile(path, &text) != 0) return false;
  *lines = SplitTextLines(text);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes of a URL's user part decoded; -1 for a broken escape.
int PercentDecode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return -1;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return 0;
}

const char* FirstSet(std::initializer_list<const char*> names, const char** which) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      *which = name;
      return value;
    }
  }
  return nullptr;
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
  if (host.size() > kProxyHostCap || host.find_first_of("\r\n") != std::string::npos) {
    Log(40, "can't open %s for writing\n", path.c_str());
    Log(40, "proxy host of %zu bytes not written: longer than %zu bytes or a line break in it\n", host.size(),
        kProxyHostCap);
    return -1;
  }
  std::string text = host + '\n' + std::to_string(port) + '\n' + std::to_string(flag) + '\n';
  std::vector<std::string> old;
  if (ReadLines(path, &old)) {
    for (size_t i = 3; i < old.size() && i < 5; ++i) text += old[i] + '\n';
    for (std::string& line : old) WipeText(line);
  }
  if (AtomicSave(path, text) != 0) {
    Log(40, "can't open %s for writing\n", path.c_str());
    return -1;
  }
  return 0;
}

int SetProxy(const std::string& host, int32_t port, int32_t flag) {
  const std::string kept = host.substr(0, kProxyHostCap);
  SetProxyHost(kept);
  gProxyPort = port;
  gNeedTunneling = flag >= 1 ? 10 : 0;
  SetProxyBypass({});
  gProxyRefusalTold = 0;
  Log(30, "UseProxy=%d, Proxy configured as: [%s:%d]\n", flag, kept.c_str(), port);
  return 0;
}

int ReadProxyCredentials(const std::string& root, ProxyCredentials* out) {
  *out = ProxyCredentials{};
  std::string path;
  std::vector<std::string> lines;
  if (JoinPath(root, kProxyFileName, path) != 0 || !ReadLines(path, &lines)) return -1;
  if (lines.size() < 4 || lines[3].empty()) return 0;
  ProxyCredentials found;
  found.user = lines[3];
  if (lines.size() >= 5 && !lines[4].empty() && UnprotectPassword(lines[4], &found.password) != 0) {
    Log(40, "the proxy password in %s does not open, not used\n", path.c_str());
    WipeText(lines[4]);
    return -2;
  }
  if (lines.size() >= 5) WipeText(lines[4]);
  *out = std::move(found);
  return 0;
}

int WriteProxyCredentials(const std::string& root, const ProxyCredentials& credentials) {
  std::string path;
  if (JoinPath(root, kProxyFileName, path) != 0) return -1;
  if (credentials.user.find_first_of("\r\n:") != std::string::npos) {
    Log(40, "a proxy user name with a line break or a colon is not stored\n");
    return -1;
  }
  std::vector<std::string> lines;
  if (!ReadLines(path, &lines) || lines.empty()) lines = {"0.0.0.0", "80", "0"};
  if (lines.size() < 2) lines.push_back("80");
  if (lines.size() < 3) lines.push_back("0");
  lines.resize(3);
  if (!credentials.user.empty()) {
    std::string sealed;
    if (!credentials.password.empty() && ProtectPassword(credentials.password, &sealed) != 0) {
      Log(40, "can't seal the proxy password, %s not written\n", path.c_str());
      return -1;
    }
    lines.push_back(credentials.user);
    lines.push_back(sealed);
  }
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  const int rc = AtomicSave(path, text);
  WipeText(text);
  if (rc != 0) {
    Log(40, "can't open %s for writing\n", path.c_str());
    return -1;
  }
  return 0;
}

int ParseProxyUrl(const std::string& url, EnvironmentProxy* out) {
  *out = EnvironmentProxy{};
  std::string rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    std::string name = rest.substr(0, scheme);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "http") return -1;
    rest = rest.substr(scheme + 3);
  }
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) rest.resize(slash);
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userPart = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = userPart.find(':');
    if (PercentDecode(userPart.substr(0, colon), &out->credentials.user) != 0) return -1;
    if (colon != std::string::npos &&
        PercentDecode(userPart.substr(colon + 1), &out->credentials.password) != 0) {
      return -1;
    }
  }
  if (rest.empty() || rest.front() == '[') return -1;
  const size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    rest.resize(colon);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return -1;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return -1;
    out->port = static_cast<int32_t>(value);
  }
  if (rest.empty() || rest.size() > kProxyHostCap) return -1;
  out->host = rest;
  return 0;
}

int ProxyFromEnvironment(EnvironmentProxy* out) {
  const char* name = nullptr;
  const char* url = FirstSet({"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}, &name);
  if (url == nullptr) return -1;
  if (ParseProxyUrl(url, out) != 0) {
    Log(40, "%s is not an http://[USER:PASSWORD@]HOST[:PORT] proxy address, not used\n", name);
    *out = EnvironmentProxy{};
    return -1;
  }
  const char* bypassName = nullptr;
  if (const char* bypass = FirstSet({"no_proxy", "NO_PROXY"}, &bypassName)) {
    std::string entry;
    for (const char* c = bypass;; ++c) {
      if (*c == ',' || *c == ' ' || *c == '\t' || *c == '\0') {
        if (!entry.empty()) out->bypass.push_back(entry);
        entry.clear();
        if (*c == '\0') break;
      } else {
        entry.push_back(*c);
      }
    }
  }
  Log(30, "proxy from %s: [%s:%d]%s, %zu no_proxy entries\n", name, out->host.c_str(), out->port,
      out->credentials.user.empty() ? "" : " with credentials", out->bypass.size());
  return 0;
}

int ApplyProxyFallbacks(const std::string& root, int readResult, const std::string& host, int32_t flag) {
  ProxyCredentials stored;
  ReadProxyCredentials(root, &stored);
  const bool fileNamesProxy = readResult == 0 && (flag >= 1 || (!host.empty() && host != "0.0.0.0"));
  if (fileNamesProxy) {
    SetProxyCredentials(stored);
    SetProxyBypass({});
    WipeText(stored.password);
    return 1;
  }
  EnvironmentProxy env;
  if (ProxyFromEnvironment(&env) != 0) {
    SetProxyBypass({});
    SetProxyCredentials(stored);
    WipeText(stored.password);
    return 0;
  }
  SetProxyHost(env.host);
  gProxyPort = env.port;
  gNeedTunneling = 10;
  gProxyRefusalTold = 0;
  SetProxyCredentials(env.credentials.user.empty() ? stored : env.credentials);
  SetProxyBypass(env.bypass);
  WipeText(stored.password);
  WipeText(env.credentials.password);
  return 2;
}
