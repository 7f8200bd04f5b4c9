// HTTP wrapping of data router requests for clients behind a proxy.
//
// A wrapped request is an HTTP/1.0 or HTTP/1.1 POST whose target is the router's handler, in
// origin form ("/dr.cgi") or absolute form ("http://host[:port]/dr.cgi"), optionally followed by
// a query; its body (Content-Length bytes, no chunked coding) is a login part and one packet. The
// reply is "HTTP/1.x 200 OK" with the reply packet as its body; HTTP/1.0 requests, and requests
// with "Connection: close", are answered with "Connection: close" and end the connection.
//
// Pure functions over text; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kDrHttpHeaderMax = 8192;  // request header with its blank line
constexpr const char* kDrHandlerPath = "/dr.cgi";

struct DrHttpRequest {
  int minorVersion = 0;       // HTTP/1.minorVersion
  bool keepAlive = false;     // the connection stays open after the reply
  int64_t contentLength = 0;  // body bytes
};

// Parses a request header, given up to and including its terminating blank line. Returns 0, or
// the HTTP status to answer before closing: 400 (malformed, or a Content-Length that is missing,
// repeated or not a number), 404 (another path), 405 (not POST), 413 (body above maxBody),
// 501 (a Transfer-Encoding), 505 (not HTTP/1.0 or 1.1).
int ParseDrPostHeader(std::string_view header, int64_t maxBody, DrHttpRequest& out);

// The reply header for a body of bodyLen bytes.
std::string DrHttpReplyHeader(const DrHttpRequest& request, size_t bodyLen);

// A complete error reply that closes the connection ("HTTP/1.0 404 Not Found", ...).
std::string DrHttpErrorReply(int status);

// Length of the header at the start of bytes, including its "\r\n\r\n"; 0 while it is not
// complete.
size_t DrHttpHeaderLength(std::string_view bytes);
