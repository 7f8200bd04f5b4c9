/*
 * Works out from the text of a proxied HTTP POST whether the router can serve it, and builds the
 * text sent back. DrHttpHeaderLength tells how many bytes make up a complete header, and
 * ParseDrPostHeader expects exactly that slice. A zero result leaves a filled request whose
 * version and keep-alive choice shape DrHttpReplyHeader; another result is a status that
 * DrHttpErrorReply turns into a full reply.
 */
#include "server/router/http_wrap.h"

#include <charconv>

#include "store/text_utils.h"

namespace {

// True when the connection header's comma-separated tokens include token.
bool HasToken(std::string_view value, std::string_view token) {
  // Whole items are compared, so "closed" does not count as "close". The last item has no comma
  // after it, and substr with npos then takes all that remains.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = TrimBlanks(value.substr(0, comma));
    if (EqualsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The path of an origin-form or http absolute-form target, without its query.
bool TargetPath(std::string_view target, std::string_view& path) {
  if (target.size() > 7 && EqualsNoCase(target.substr(0, 7), "http://")) {
    std::string_view rest = target.substr(7);
    size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;  // no host, or no path
    target = rest.substr(slash);
  }
  if (target.empty() || target.front() != '/') return false;
  path = target.substr(0, target.find('?'));
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 501:
      return "Transfer-Encoding Not Supported";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

}  // namespace

size_t DrHttpHeaderLength(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

int ParseDrPostHeader(std::string_view header, int64_t maxBody, DrHttpRequest& out) {
  out = DrHttpRequest();
  size_t lineEnd = header.find("\r\n");
  if (lineEnd == std::string_view::npos) return 400;
  std::string_view requestLine = header.substr(0, lineEnd);
  // First and last space are used, so a target with a space inside survives the split and is
  // refused below. With a single space both positions are equal.
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return 400;
  std::string_view method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = requestLine.substr(sp2 + 1);
  // The version is judged before the method and path, so a GET with HTTP/2.0 gets 505, not 405.
  if (version == "HTTP/1.0") {
    out.minorVersion = 0;
  } else if (version == "HTTP/1.1") {
    out.minorVersion = 1;
  } else if (version.substr(0, 5) == "HTTP/") {
    return 505;
  } else {
    return 400;
  }
  if (method != "POST") return 405;
  std::string_view path;
  if (target.find(' ') != std::string_view::npos || !TargetPath(target, path)) return 400;
  if (path != kDrHandlerPath) return 404;

  bool haveLength = false;
  bool close = false;
  bool keepAlive = false;
  std::string_view rest = header.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return 400;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
      int64_t n = -1;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value: "12x" stops early, and a value too large for int64_t
      // sets ec. A second Content-Length is refused even when it agrees with the first.
      if (haveLength || value.empty() || ec != std::errc() || ptr != value.data() + value.size() || n < 0) {
        return 400;
      }
      haveLength = true;
      out.contentLength = n;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      return 501;
    } else if (EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Proxy-Connection")) {
      if (HasToken(value, "close")) close = true;
      if (HasToken(value, "keep-alive")) keepAlive = true;
    }
  }
  if (!haveLength) return 400;
  // Checked after the loop, so a malformed later line yields 400 even when the length is too
  // large.
  if (out.contentLength > maxBody) return 413;
  // HTTP/1.1 stays open by default, HTTP/1.0 only with "keep-alive", and "close" wins over both.
  out.keepAlive = !close && (out.minorVersion == 1 || keepAlive);
  return 0;
}

std::string DrHttpReplyHeader(const DrHttpRequest& request, size_t bodyLen) {
  std::string h = request.minorVersion == 1 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
  h += "Content-Type: application/octet-stream\r\nContent-Length: ";
  h += std::to_string(bodyLen);
  h += request.keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return h;
}

std::string DrHttpErrorReply(int status) {
  // The length counts the newline: status 404 gives "Not Found\n", 10 bytes.
  std::string body = std::string(Reason(status)) + "\n";
  std::string h = "HTTP/1.0 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  h += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size());
  h += "\r\nConnection: close\r\n\r\n";
  return h + body;
}
