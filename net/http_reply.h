// The reader of HTTP reply headers that the proxy paths use: the CONNECT tunnel of the control
// channel, the wrapped data router requests and the version check.
#pragma once

// ParseHTTP results on success: a set of flags, kHttpOk always set.
constexpr int kHttpOk = 1;
constexpr int kHttpVersion10 = 4;  // the header contains "HTTP/1.0"
constexpr int kHttpClose = 8;      // the header contains "Connection: close" or "HTTP/1.0"

// The header buffer: a header of kHttpHeaderMax - 1 bytes or more ends the read with -10.
constexpr int kHttpHeaderMax = 8192;

// Reads one reply header from sock, up to and including the blank line that ends it, and never a
// byte past it: what follows stays in the socket for the caller.
//
// The status is the three characters 9 places after "HTTP/1." (searched ignoring case); a header
// without "HTTP/1." counts as acceptable. Returns the flags above for status 200; -640 for 501 or
// 503 (returned as soon as the status line has ended); -630 for any other status; -10 when the
// peer closed, a read failed or timed out, or the header does not fit the buffer. On every
// negative result sock has been closed.
int ParseHTTP(int sock);

// ParseHTTP that also hands back the reply's status as a number (407, 200, ...; 0 when the header
// held none or did not arrive).
int ParseHTTPStatus(int sock, int* status);
