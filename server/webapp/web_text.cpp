/*
 * Turns untrusted request text into plain values and plain values into text fit for HTML and
 * headers. The parsers walk a string_view over the caller's bytes and copy only what they return,
 * and a missing cookie or header comes back as an empty string, just as an empty one does. The two
 * checks at the end decide whether a form token and an Origin header are accepted. Each function
 * stands alone except that the download header is built on the base name, so a path never reaches
 * it.
 */
#include "server/webapp/web_text.h"

#include <cctype>

#include <openssl/crypto.h>

#include "server/base/url_text.h"

namespace {

// The casts matter: tolower is undefined for negative values, which bytes from 0x80 up would be
// where char is signed.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string WebHtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Without the cast, UTF-8 bytes from 0x80 up could compare as negative and be dropped
        // along with the control bytes. A carriage return is dropped.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') out.push_back(c);
    }
  }
  return out;
}

// Splits at & and = before decoding, so an encoded separator stays inside its name or value.
// "a=1&a=2&b" gives a = "1" and b = "", because emplace leaves an existing key alone.
std::map<std::string, std::string> WebParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    size_t eq = part.find('=');
    std::string name = PercentDecode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
    if (!name.empty()) out.emplace(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

std::string WebCookieValue(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    size_t semi = cookieHeader.find(';');
    std::string_view part = Trim(cookieHeader.substr(0, semi));
    size_t eq = part.find('=');
    // Only the first = separates, so "b=x=y" yields "x=y". The name must match in case, and the
    // first match wins.
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    cookieHeader.remove_prefix(semi + 1);
  }
  return "";
}

std::string WebHeaderValue(std::string_view head, std::string_view name) {
  size_t pos = head.find('\n');  // past the request line
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    size_t start = pos + 1;
    size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t colon = line.find(':');
    // The name is compared untrimmed, so a space before the colon prevents a match.
    if (colon != std::string_view::npos && SameNoCase(line.substr(0, colon), name)) {
      return std::string(Trim(line.substr(colon + 1)));
    }
    pos = end;
  }
  return "";
}

std::string WebEntryBaseName(std::string_view entryName) {
  size_t cut = entryName.find_last_of("\\/");
  if (cut != std::string_view::npos) entryName.remove_prefix(cut + 1);
  return std::string(entryName);
}

std::string WebContentDisposition(std::string_view name) {
  std::string base = WebEntryBaseName(name);
  std::string ascii;
  for (unsigned char c : base) {
    // Works per byte, so a two-byte UTF-8 letter becomes "__". The semicolon is replaced as well.
    bool bad = c < 0x20 || c >= 0x7F || std::string_view("\"\\/:*?<>|%;").find(static_cast<char>(c)) != std::string_view::npos;
    ascii.push_back(bad ? '_' : static_cast<char>(c));
  }
  if (ascii.empty() || ascii == "." || ascii == "..") ascii = "download";
  std::string encoded;
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : base) {
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  if (encoded.empty()) encoded = "download";
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

std::string WebHex(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The length test comes first because CRYPTO_memcmp reads expected.size() bytes from both sides.
bool WebTokenMatches(std::string_view given, std::string_view expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool WebOriginAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  constexpr std::string_view kScheme = "https://";
  // The exact length rules out any suffix: an 11-byte host needs a 19-byte origin, 8 of them the
  // scheme. The scheme itself is compared with case.
  if (host.empty() || origin.size() != kScheme.size() + host.size() || origin.substr(0, kScheme.size()) != kScheme) {
    return false;
  }
  return SameNoCase(origin.substr(kScheme.size()), host);
}
