/*
 * Builds the web host's addresses from the global host and port, and escapes text so that it can
 * be placed in a query.
 */
#include "transfer/web_address.h"

#include "model/globals.h"

std::string WebHostWithPort() {
  const int port = gWebPort.load();
  return port == 80 ? gWebHost : gWebHost + ":" + std::to_string(port);
}

std::string WebSiteAddress() {
  return "http://" + WebHostWithPort();
}

std::string UrlEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      // One byte becomes three characters, high half first: '@' is 0x40 and gives "%40". The
      // unsigned copy keeps both table indexes within 0 to 15.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string OutOfQuotaAddress(std::string_view email) {
  return WebSiteAddress() + "/out-of-quota.htm?account=" + UrlEncode(email);
}
