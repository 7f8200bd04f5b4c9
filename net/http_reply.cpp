#include "net/http_reply.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "log/log.h"
#include "net/socket.h"
#include "store/text_utils.h"

namespace {

// The three status characters 9 places after "HTTP/1." (fewer when the text ends sooner), or an
// empty view when "HTTP/1." does not occur.
std::string_view StatusOf(std::string_view header, bool& found) {
  // In "HTTP/1.0 200 OK" the match is at 0 and the status starts at 9, past the minor digit and
  // the space.
  const size_t at = FindNoCase(header, "HTTP/1.");
  found = at != std::string_view::npos;
  if (!found || at + 9 >= header.size()) return {};
  return header.substr(at + 9, 3);
}

bool NotSupported(std::string_view status) {
  return status == "501" || status == "503";
}

int Fail(int sock, int code) {
  SockClose(sock);
  return code;
}

}  // namespace

int ParseHTTP(int sock) {
  int status = 0;
  return ParseHTTPStatus(sock, &status);
}

int ParseHTTPStatus(int sock, int* statusOut) {
  *statusOut = 0;
  // The status as a number, once the status line is there.
  auto note = [statusOut](std::string_view status) {
    int value = 0;
    for (char c : status) {
      if (c < '0' || c > '9') return;
      value = value * 10 + (c - '0');
    }
    if (status.size() == 3) *statusOut = value;
  };
  // Each round looks at what has arrived (MSG_PEEK), then takes it up to the blank line that
  // ends the header and never past it, so a short reply is decided as soon as it is there.
  char buf[kHttpHeaderMax];
  int total = 0;
  for (;;) {
    const int room = kHttpHeaderMax - 1 - total;
    if (room <= 0) {
      Log(40, "ParseHTTP: reply header longer than %d bytes\n", kHttpHeaderMax - 1);
      return Fail(sock, -10);
    }
    int n = -1;
    if (SockWait(sock, false) == 0) {
      do {
        n = static_cast<int>(recv(sock, buf + total, static_cast<size_t>(room), MSG_PEEK));
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
      Log(40, "error !=EAGAIN, = %d\n", errno);
      LogSysError("read");
      return Fail(sock, -10);
    }
    if (n == 0) {
      Log(20, "ParseHTTP: end-of-file, nRead == 0\n");
      Log(20, "while totalRead = %d\n", total);
      return Fail(sock, -10);
    }
    // The blank line may begin in bytes taken in an earlier round.
    const size_t from = total >= 3 ? static_cast<size_t>(total - 3) : 0;
    const std::string_view seen(buf, static_cast<size_t>(total + n));
    const size_t blank = seen.find("\r\n\r\n", from);
    const int take = blank == std::string_view::npos ? n : static_cast<int>(blank + 4) - total;
    if (SockReadAll(sock, buf + total, take) != take) {
      LogSysError("read");
      return Fail(sock, -10);
    }
    total += take;
    buf[total] = '\0';
    const std::string_view text(buf, static_cast<size_t>(total));

    if (blank != std::string_view::npos) {
      Log(10, "ParseHeader: the buf is [%s]\n", buf);
      bool found = false;
      const std::string_view status = StatusOf(text, found);
      note(status);
      if (found) {
        if (NotSupported(status)) return Fail(sock, -640);
        if (status != "200") return Fail(sock, -630);
      }
      int flags = kHttpOk;
      if (FindNoCase(text, "Connection: close") != std::string_view::npos) {
        Log(10, "found connection: close\n");
        flags |= kHttpClose;
      }
      if (FindNoCase(text, "HTTP/1.0") != std::string_view::npos) {
        Log(10, "found HTTP/1.0\n");
        flags |= kHttpVersion10 | kHttpClose;
      }
      return flags;
    }
    // A refusal is final once its status line has ended: the rest of its header is not waited for.
    const size_t lineEnd = text.rfind("\r\n");
    if (lineEnd != std::string_view::npos) {
      bool found = false;
      const std::string_view status = StatusOf(text.substr(0, lineEnd + 2), found);
      note(status);
      if (NotSupported(status)) return Fail(sock, -640);
    }
  }
}
