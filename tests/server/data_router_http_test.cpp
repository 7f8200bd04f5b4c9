// Request headers of the HTTP-wrapped data router form, as tinyproxy and tunnelling clients send
// them.
#include "server/router/http_wrap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks how the header of an HTTP request around router packets is measured and parsed, and how
// reply headers are written. The parse test is a table: each row goes through DrHttpHeaderLength
// and then ParseDrPostHeader, which returns 0 or the HTTP status to refuse with. For accepted rows
// the request object must hold the minor version, the keep-alive choice and the body length. The
// reply test fills the same kind of object by hand and compares the resulting text.
TEST(DrPostHeader, Cases) {
  struct Case {
    const char* name;
    std::string header;
    int status;
    int minor;
    bool keepAlive;
    int64_t length;
  };
  // Begins with the line break that ends the request line, so a row using it supplies just that
  // line; the blank line at the end closes the header.
  const std::string h = "\r\nContent-Type: application/octet-stream\r\nContent-Length: 20\r\n\r\n";
  std::vector<Case> cases = {
      {"client form", "POST http://dr.example/dr.cgi HTTP/1.0" + h, 0, 0, false, 20},
      {"absolute with port", "POST http://127.0.0.1:8080/dr.cgi HTTP/1.0" + h, 0, 0, false, 20},
      {"origin form", "POST /dr.cgi HTTP/1.0" + h, 0, 0, false, 20},
      {"query", "POST /dr.cgi?job=1 HTTP/1.0" + h, 0, 0, false, 20},
      {"1.1 keeps alive", "POST /dr.cgi HTTP/1.1\r\nHost: x\r\ncontent-length:  7 \r\n\r\n", 0, 1, true, 7},
      {"1.1 close", "POST /dr.cgi HTTP/1.1\r\nConnection: Close\r\nContent-Length: 7\r\n\r\n", 0, 1, false,
       7},
      {"1.0 keep-alive", "POST /dr.cgi HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", 0, 0,
       true, 0},
      {"largest body", "POST /dr.cgi HTTP/1.0\r\nContent-Length: 9228\r\n\r\n", 0, 0, false, 9228},
      {"GET", "GET /dr.cgi HTTP/1.0" + h, 405, 0, false, 0},
      {"other path", "POST /cgi-bin/dr.cgi HTTP/1.0" + h, 404, 0, false, 0},
      {"path prefix", "POST /dr.cgi.bak HTTP/1.0" + h, 404, 0, false, 0},
      {"absolute without path", "POST http://host HTTP/1.0" + h, 400, 0, false, 0},
      {"HTTP/2", "POST /dr.cgi HTTP/2.0" + h, 505, 0, false, 0},
      {"no version", "POST /dr.cgi" + h, 400, 0, false, 0},
      {"no length", "POST /dr.cgi HTTP/1.0\r\n\r\n", 400, 0, false, 0},
      {"two lengths", "POST /dr.cgi HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 400, 0,
       false, 0},
      {"negative length", "POST /dr.cgi HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400, 0, false, 0},
      {"length with junk", "POST /dr.cgi HTTP/1.0\r\nContent-Length: 12x\r\n\r\n", 400, 0, false, 0},
      {"huge length", "POST /dr.cgi HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n", 400, 0, false,
       0},
      {"too large", "POST /dr.cgi HTTP/1.0\r\nContent-Length: 9229\r\n\r\n", 413, 0, false, 0},
      {"chunked", "POST /dr.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501, 0, false, 0},
      {"line without colon", "POST /dr.cgi HTTP/1.0\r\nContent-Length 5\r\n\r\n", 400, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrHttpRequest r;
    // No row has a body behind its header, so the measured length must equal the size of the whole
    // string.
    ASSERT_EQ(DrHttpHeaderLength(c.header), c.header.size());
    // The limit is inclusive: a Content-Length of 9228 returns 0, while 9229 returns 413.
    EXPECT_EQ(ParseDrPostHeader(c.header, 9228, r), c.status);
    // Refused rows carry filler in the last columns, so the request fields are compared for status
    // 0 only.
    if (c.status != 0) continue;
    EXPECT_EQ(r.minorVersion, c.minor);
    EXPECT_EQ(r.keepAlive, c.keepAlive);
    EXPECT_EQ(r.contentLength, c.length);
  }
}

TEST(DrPostHeader, HeaderLength) {
  // The blank line has not arrived yet; an incomplete header is reported as 0.
  EXPECT_EQ(DrHttpHeaderLength("POST / HTTP/1.0\r\n"), 0u);
  // 15 characters of request line plus two line breaks of 2 bytes give 19; the body is not
  // counted.
  EXPECT_EQ(DrHttpHeaderLength("POST / HTTP/1.0\r\n\r\nbody"), 19u);
}

TEST(DrPostReply, Forms) {
  DrHttpRequest r;
  r.minorVersion = 0;
  // keepAlive has not been set at this point and the reply says close, so a fresh request object
  // must default to closing.
  EXPECT_EQ(DrHttpReplyHeader(r, 12),
            "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 12\r\nConnection: "
            "close\r\n\r\n");
  r.minorVersion = 1;
  r.keepAlive = true;
  EXPECT_EQ(
      DrHttpReplyHeader(r, 76044),
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 76044\r\nConnection: "
      "keep-alive\r\n\r\n");
  std::string e = DrHttpErrorReply(404);
  // The status line is 22 characters plus its 2-byte line break, hence 24.
  EXPECT_EQ(e.substr(0, 24), "HTTP/1.0 404 Not Found\r\n");
  EXPECT_NE(e.find("Connection: close\r\n\r\n"), std::string::npos);
}

}  // namespace
