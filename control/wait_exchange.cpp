/*
 * Keeps a request open at the service until there is news for the given accounts. MakeWaitRequest
 * writes the accounts' lines, WaitExchange sends them and watches the connection, and
 * ReadWaitReply sorts the reply into a WaitAnswer, whose mark MergeWaitMark can fold into a list
 * of earlier ones. ReadWaitOfferLine stands apart: the keep-alive reader uses it to fill
 * gServiceWaitSeconds.
 */
#include "control/wait_exchange.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "codec/frame.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "net/ctrl_channel.h"
#include "store/text_utils.h"

// Starts at -1, which ReadWaitOfferLine does not produce, so it differs from the 0 stored when a
// reply makes no offer.
std::atomic<int32_t> gServiceWaitSeconds{-1};

namespace {

// "<name>: " at the start of line (case ignored): the rest without its "\n".
bool MatchNamed(std::string_view line, std::string_view name, std::string& value) {
  // The two extra characters guarantee that rest[0] and rest[1] exist.
  if (line.size() < name.size() + 2 || !StartsWithNoCase(line, name)) return false;
  std::string_view rest = line.substr(name.size());
  if (rest[0] != ':' || rest[1] != ' ') return false;
  rest.remove_prefix(2);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  value.assign(rest);
  return true;
}

bool ReadPositive(const std::string& v, int64_t& out) {
  // Eighteen digits at most fit in int64_t, so strtoll cannot overflow. Signs and blanks are
  // refused, and "0" fails the final test.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::strtoll(v.c_str(), nullptr, 10);
  return out > 0;
}

}  // namespace

bool ReadWaitOfferLine(std::string_view line, int32_t& hold) {
  std::string value;
  if (!MatchNamed(line, "Wait", value)) return false;
  int64_t n = 0;
  if (!ReadPositive(value, n)) n = 0;
  // Limited before the cast, so a huge offer cannot wrap in 32 bits. An unreadable one counts as
  // 0, yet the line is still reported as an offer.
  hold = static_cast<int32_t>(n > kWaitHoldMax ? kWaitHoldMax : n);
  return true;
}

HQRequest MakeWaitRequest(const std::vector<WaitCredential>& accounts) {
  HQRequest req(std::string_view("Wait"));
  for (const WaitCredential& a : accounts) {
    req.Add(KEY_UID, a.uid);
    req.Add(KEY_PASSWORD, a.password);
    req.AddNamed("Since", std::to_string(a.since));
    if (!a.mark.empty()) req.AddNamed("Mark", a.mark);
  }
  return req;
}

std::string MergeWaitMark(const std::string& marks, const std::string& mark) {
  if (mark.empty() || mark.find(' ') != std::string::npos) return marks;
  // The part up to the first dot identifies the mark's origin. Merging "n1.57" into "n1.50 n2.9"
  // gives "n1.57 n2.9": the new mark leads and replaces its predecessor. A mark without a dot
  // gives an empty prefix, which matches and drops all older ones.
  const std::string node = mark.substr(0, mark.find('.') + 1);
  std::string out = mark;
  int kept = 1;
  size_t pos = 0;
  while (pos < marks.size() && kept < kWaitMarksKept) {
    size_t end = marks.find(' ', pos);
    if (end == std::string::npos) end = marks.size();
    const std::string m = marks.substr(pos, end - pos);
    pos = end + 1;
    if (m.empty() || m.compare(0, node.size(), node) == 0) continue;
    out += ' ' + m;
    ++kept;
  }
  return out;
}

int ReadWaitReply(HQReply& reply, WaitAnswer& out) {
  out = WaitAnswer{};
  std::string line, value;
  while (reply.NextLine(line)) {
    if (MatchNamed(line, "Now", value)) {
      if (!ReadPositive(value, out.now)) out.now = 0;
    } else if (MatchNamed(line, "Mark", value)) {
      // An overlong mark is dropped, not cut.
      out.mark = value.size() <= 64 ? value : std::string();
    } else if (MatchNamed(line, "Wake", value)) {
      out.woken.push_back(value);
    } else if (MatchNamed(line, "Refused", value)) {
      out.refused.push_back(value);
    }
  }
  return out.now > 0 ? 0 : KT_ERROR_UNKNOWN_ERROR;
}

int WaitExchange(const HQRequest& req, int maxSeconds, const std::function<bool()>& stop, HQReply& reply) {
  reply = HQReply{};
  if (req.tooLong()) return KT_ERROR_COMPRESSION;
  HQSockPtr hs = ConnectCtrlSock(gCtrlHost, gCtrlPort.load());
  if (!hs) return KT_ERROR_SOCKET;
  int rc = HQSendRequest(hs.get(), req.text().data(), static_cast<int>(req.text().size()));
  if (rc != 0) {
    HQSockClose(hs);
    return rc;
  }
  // The reply comes when the service has news or its hold time passes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
  for (;;) {
    if (stop && stop()) {
      HQSockClose(hs);
      return -1;
    }
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so poll alone would
    // miss them.
    if (SSL_pending(hs->ssl) > 0) break;
    pollfd p{hs->sock, POLLIN, 0};
    // The short timeout lets stop be asked about every 200 ms.
    const int n = poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      // Bytes came: the reply, the end of the connection, or only a TLS message without data
      // (a session ticket sent after the handshake), after which the wait goes on.
      char b;
      // SSL_get_error also consults the thread's error queue, where an old entry would distort its
      // answer.
      ERR_clear_error();
      // Peeking leaves the byte in place for HQReadReply.
      const int got = SSL_peek(hs->ssl, &b, 1);
      if (got > 0) break;
      const int kind = SSL_get_error(hs->ssl, got);
      if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Log(40, "wait: no answer within %d seconds\n", maxSeconds);
      HQSockClose(hs);
      return KT_ERROR_UNKNOWN_ERROR;
    }
  }
  size_t len = kFrameMaxText;
  rc = HQReadReply(hs.get(), reply.text, len);
  HQSockClose(hs);
  if (rc != 0) return rc;
  return HQTakeRetCode(reply);
}
