#include "model/router_window.h"

#include <cctype>

bool ReadRouterWindowLine(std::string_view line, int32_t& window) {
  if (line.size() < kRouterWindowKey.size() + 2) return false;
  for (size_t i = 0; i < kRouterWindowKey.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(kRouterWindowKey[i])))
      return false;
  }
  std::string_view rest = line.substr(kRouterWindowKey.size());
  if (rest[0] != ':' || rest[1] != ' ') return false;
  rest.remove_prefix(2);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  int64_t value = 0;
  bool ok = !rest.empty();
  for (char c : rest) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    if (value <= kRouterWindowMax) value = value * 10 + (c - '0');
  }
  if (!ok) value = 0;
  window = static_cast<int32_t>(value > kRouterWindowMax ? kRouterWindowMax : value);
  return true;
}
