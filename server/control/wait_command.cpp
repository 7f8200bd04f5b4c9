/*
 * Turns the text of a Wait request into one call of the hub, or into an immediate reply.
 * HandleWaitRequest parses the text, groups the fields by account and checks the accounts in turn;
 * only when all pass does it hand them to WaitHub::Wait, with a callback that formats the later
 * answer. Each early exit calls done and returns, so no path here answers twice.
 */
#include "server/control/wait_command.h"

#include <memory>
#include <vector>

#include "codec/frame.h"
#include "log/log.h"
#include "model/codes.h"
#include "server/control/request_text.h"
#include "store/text_utils.h"

namespace {

std::string Code(int code) {
  return std::to_string(code) + "\n";
}

// Writes one line under key for each uid; an empty mark leaves the Mark line out, as for a
// refusal.
std::string Reply(int64_t now, const std::string& mark, const char* key, const std::vector<int64_t>& uids) {
  std::string out = Code(KT_SVR_RET_OK) + "Now: " + std::to_string(now) + "\n";
  if (!mark.empty()) out += "Mark: " + mark + "\n";
  for (int64_t uid : uids) out += std::string(key) + ": " + std::to_string(uid) + "\n";
  return out;
}

// A Since value: decimal seconds; anything else counts as 0 (the client knows nothing).
int64_t ReadSince(const std::string& v) {
  // Up to 18 digits fit int64_t, so stoll cannot throw; "-5" and "12x" give 0.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoll(v);
}

// The pointers aim into req.fields, which must stay unchanged while these are in use; null means
// the line was not sent.
struct Named {
  const std::string* uid = nullptr;
  const std::string* password = nullptr;
  int64_t since = 0;
  const std::string* mark = nullptr;
};

// The count of this hub's "<node>.<count>" among the blank-separated marks of v; 0 when none is
// this hub's (another node's, an earlier run's, or not a mark).
uint64_t ReadMark(const std::string* v, const std::string& node) {
  if (v == nullptr) return 0;
  size_t pos = 0;
  while (pos < v->size()) {
    size_t end = v->find(' ', pos);
    if (end == std::string::npos) end = v->size();
    const std::string_view m(v->data() + pos, end - pos);
    pos = end + 1;
    // With node "ab", "ab.12" gives 12, while "ab." and "abc.12" are passed over.
    if (m.size() <= node.size() + 1 || m.substr(0, node.size()) != node || m[node.size()] != '.') continue;
    const std::string_view count = m.substr(node.size() + 1);
    if (count.size() > 18 || count.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return std::stoull(std::string(count));
  }
  return 0;
}

}  // namespace

bool IsWaitRequest(std::string_view text) {
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos || sp > 16) return false;
  // "1.8 Wait\n" has its space at 3; the five characters from 4 on must match exactly, case and
  // newline included.
  return text.substr(sp + 1, 5) == "Wait\n";
}

void HandleWaitRequest(const std::string& requestText, const CommandContext& ctx, WaitHub* hub, int64_t now,
                       std::function<void(std::string)> done) {
  ControlRequest req;
  if (hub == nullptr || ctx.cfg == nullptr || ctx.cfg->waitSeconds <= 0 || ParseRequestText(requestText, req) != 0 ||
      req.version != kControlProtocolVersion) {
    Log(30, "control: command not served\n");
    return done(Code(KT_SVR_RET_NEED_SW_UPGRADE));
  }
  // Each UID line starts an account; its Password and Since lines follow it.
  std::vector<Named> named;
  for (const auto& [key, value] : req.fields) {
    if (EqualsNoCase(key, "UID")) {
      // Tested before the push: the tenth UID is taken, an eleventh ends the request.
      if (named.size() == static_cast<size_t>(kWaitMaxAccounts)) return done(Code(KT_SVR_RET_PASSWD_ERR));
      named.push_back(Named{&value});
    } else if (named.empty()) {
      continue;
    } else if (EqualsNoCase(key, "Password")) {
      named.back().password = &value;
    } else if (EqualsNoCase(key, "Since")) {
      named.back().since = ReadSince(value);
    } else if (EqualsNoCase(key, "Mark")) {
      named.back().mark = &value;
    }
  }
  if (named.empty()) return done(Code(KT_SVR_RET_PASSWD_ERR));
  std::vector<WaitAccount> accounts;
  std::vector<int64_t> refused;
  for (const Named& n : named) {
    AccountRecord account;
    const int rc = CheckCaller(n.uid, n.password, ctx, now, account);
    // A failed database says nothing about the password, so it ends the request instead of
    // counting as a refusal.
    if (rc == KT_SVR_RET_DB_FAILED) return done(Code(KT_SVR_RET_DB_FAILED));
    if (rc != 0) {
      // A UID that is missing, too long or not plain digits is reported as 0.
      int64_t uid = 0;
      if (n.uid != nullptr && !n.uid->empty() && n.uid->size() <= 18 &&
          n.uid->find_first_not_of("0123456789") == std::string::npos) {
        uid = std::stoll(*n.uid);
      }
      // The loop goes on, so that one reply names every refused account.
      refused.push_back(uid);
      continue;
    }
    accounts.push_back(WaitAccount{account.uid, EmailKey(account.email), n.since, ReadMark(n.mark, hub->node())});
  }
  if (!refused.empty()) {
    Log(30, "control: wait refused for %zu of %zu accounts\n", refused.size(), named.size());
    return done(Reply(now, "", "Refused", refused));
  }
  // The callback owns done and a copy of the node's name, since it may run long after this
  // function has returned.
  hub->Wait(std::move(accounts),
            [done = std::move(done), node = hub->node()](const std::vector<int64_t>& woken, int64_t at, uint64_t mark) {
              done(Reply(at, node + "." + std::to_string(mark), "Wake", woken));
            });
}
