/*
 * Turns the brief text of a login into a RouterLogin, then sets it against the stored job to say
 * whether the peer may upload, download or do nothing. Parsing comes first and settles form and
 * ranges. DecideRouterRole relies on that, since it uses uIndex to pick from receiverAcct without
 * testing it again. Both report a refusal through reason, and neither keeps state between calls.
 */
#include "server/router/router_login.h"

#include <charconv>

#include "model/codes.h"

namespace {

// The value of the first line that starts with key (key includes its ": ") at or after pos;
// pos moves past that line. False when no such line stands there.
bool NextValue(std::string_view text, std::string_view key, size_t& pos, std::string_view& value) {
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A line counts only with its newline, so a text cut off in its last line yields no value for
    // that line rather than a shortened one.
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, key.size()) == key) {
      value = line.substr(key.size());
      return true;
    }
  }
  return false;
}

bool ToInt64(std::string_view v, int64_t& out) {
  if (v.empty()) return false;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole value must be digits with at most a leading minus: "12" and "-1" pass, while "12 ",
  // "+1" and a number past the int64 range fail.
  return ec == std::errc() && ptr == v.data() + v.size();
}

int Fail(std::string& reason, const char* why) {
  reason = why;
  return KT_ERROR_UNKNOWN_ERROR;
}

}  // namespace

int ParseRouterLogin(std::string_view text, RouterLogin& out, std::string& reason) {
  out = RouterLogin();
  reason.clear();
  // Every key is searched from the start of the text except receiverAcct, whose lines are taken
  // in order after the nReceivers line.
  auto field = [&](std::string_view key, std::string_view& value) {
    size_t pos = 0;
    return NextValue(text, key, pos, value);
  };
  std::string_view v;
  if (!field("jobId: ", v) || v.empty()) return Fail(reason, "no jobId");
  if (v.size() > kRouterLoginFieldMax) return Fail(reason, "jobId too long");
  out.jobId = v;
  if (!field("senderAcct: ", v) || v.empty()) return Fail(reason, "no senderAcct");
  if (v.size() > kRouterLoginFieldMax) return Fail(reason, "senderAcct too long");
  out.senderAcct = v;
  int64_t n = 0;
  size_t pos = 0;
  if (!NextValue(text, "nReceivers: ", pos, v) || !ToInt64(v, n)) return Fail(reason, "no nReceivers");
  if (n < 0 || n > kRouterLoginMaxReceivers) return Fail(reason, "nReceivers out of range");
  out.nReceivers = static_cast<int>(n);
  // pos stands just past the nReceivers line and NextValue skips lines of other keys, so
  // receiverEmail lines in between do no harm and no receiverAcct line is taken twice.
  for (int i = 0; i < out.nReceivers; ++i) {
    if (!NextValue(text, "receiverAcct: ", pos, v)) return Fail(reason, "missing receiverAcct");
    if (v.size() > kRouterLoginFieldMax) return Fail(reason, "receiverAcct too long");
    out.receiverAcct.emplace_back(v);
  }
  if (!field("checksum: ", v) || v.empty()) return Fail(reason, "no checksum");
  if (v.size() > kRouterLoginFieldMax) return Fail(reason, "checksum too long");
  out.checksum = v;
  if (!field("fileSize: ", v) || !ToInt64(v, out.fileSize)) return Fail(reason, "no fileSize");
  if (out.fileSize < 0 || out.fileSize > INT32_MAX) return Fail(reason, "fileSize out of range");
  int64_t u = 0;
  if (!field("uIndex: ", v) || !ToInt64(v, u)) return Fail(reason, "no uIndex");
  // With nReceivers 3 the accepted values are -1, 1, 2 and 3; with nReceivers 0 only -1 is left,
  // so a downloader login has an account to index.
  if (u != -1 && (u < 1 || u > out.nReceivers)) return Fail(reason, "uIndex out of range");
  out.uIndex = static_cast<int>(u);
  return 0;
}

RouterRole DecideRouterRole(const RouterLogin& login, const JobRecord& job,
                            const std::vector<ReceiverRecord>& receivers, int routerIndex, int64_t now,
                            std::string& reason) {
  reason.clear();
  auto refuse = [&](const char* why) {
    reason = why;
    return RouterRole::kNone;
  };
  if (login.jobId != job.jobId) return refuse("unknown job");
  if (job.routerIndex != routerIndex) return refuse("job belongs to another router");
  if (login.senderAcct != job.senderAcct) return refuse("sender differs");
  if (login.checksum != job.checksum || login.fileSize != job.fileSize) return refuse("package differs");
  if (job.packageDeleted) return refuse("package deleted");
  if (now >= job.expireTime) return refuse("job expired");
  if (login.uIndex == -1) {
    // An uploaded job still lets its sender in, so one that lost the last ack can reconnect and
    // ask how much is held.
    if (job.state != kJobAnnounced && job.state != kJobUploaded) return refuse("job is not open for upload");
    return RouterRole::kUploader;
  }
  if (job.state != kJobUploaded) return refuse("job is not open for download");
  // uIndex counts from 1, so uIndex 1 reads receiverAcct[0]. Accounts are compared by e-mail key,
  // not by their full text.
  const std::string key = EmailKey(EmailOfAccount(login.receiverAcct[login.uIndex - 1]));
  for (const ReceiverRecord& r : receivers) {
    if (r.jobId == job.jobId && r.emailKey == key) {
      if (r.state != kReceiverWaiting) return refuse("receiver is done with the job");
      return RouterRole::kDownloader;
    }
  }
  return refuse("not a receiver of the job");
}
