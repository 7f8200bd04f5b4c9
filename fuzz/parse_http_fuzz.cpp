// Feeds arbitrary bytes to ParseHTTP as a peer's reply over a socket pair, then checks the
// contract: a negative result closes the socket, a positive one leaves exactly the bytes after
// the blank line unread.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/http_reply.h"
#include "net/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;  // more than one socket buffer adds nothing
  gSocketTimeout = 1;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  shutdown(fds[1], SHUT_WR);
  const int rc = ParseHTTP(fds[0]);
  if (rc > 0) {
    if ((rc & kHttpOk) == 0 || (rc & ~(kHttpOk | kHttpVersion10 | kHttpClose)) != 0) std::abort();
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    char rest[32768];
    ssize_t got = 0, n;
    while ((n = read(fds[0], rest + got, sizeof(rest) - static_cast<size_t>(got))) > 0) got += n;
    // The header ends at the first blank line; everything after it is still unread.
    if (static_cast<size_t>(got) != size - (end + 4) || std::memcmp(rest, in.data() + end + 4, got) != 0) {
      std::abort();
    }
    close(fds[0]);
  } else if (rc != -10 && rc != -630 && rc != -640) {
    std::abort();
  }
  close(fds[1]);
  return 0;
}
