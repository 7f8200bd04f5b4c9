#include "net/http_reply.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "log/log.h"
#include "net/socket.h"
#include "store/text_utils.h"

namespace {

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The three status characters 9 places after "HTTP/1." (fewer when the text ends sooner), or an
// empty view when "HTTP/1." does not occur.
std::string_view StatusOf(std::string_view header, bool& found) {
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
  char buf[kHttpHeaderMax];
  int total = 0;
  int k = 0;  // how much of "\r\n\r\n" the text received so far ends with
  buf[0] = '\0';
  for (;;) {
    const int want = 4 - k;
    if (total + want > kHttpHeaderMax - 1) {
      Log(40, "ParseHTTP: reply header longer than %d bytes\n", kHttpHeaderMax - 1);
      return Fail(sock, -10);
    }
    const int n = SockReadAll(sock, buf + total, want);
    if (n < 0) {
      Log(40, "error !=EAGAIN, = %d\n", errno);
      LogSysError("read");
      return Fail(sock, -10);
    }
    if (n < want) {
      Log(20, "ParseHTTP: end-of-file, nRead == 0\n");
      Log(20, "while totalRead = %d\n", total + n);
      return Fail(sock, -10);
    }
    total += n;
    buf[total] = '\0';
    const std::string_view text(buf, static_cast<size_t>(total));

    if (EndsWith(text, "\r\n\r\n")) {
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
    if (EndsWith(text, "\r\n\r")) {
      k = 3;
    } else if (EndsWith(text, "\r\n")) {
      k = 2;
      bool found = false;
      const std::string_view status = StatusOf(text, found);
      note(status);
      if (NotSupported(status)) return Fail(sock, -640);
    } else if (EndsWith(text, "\r")) {
      k = 1;
    }
  }
}
