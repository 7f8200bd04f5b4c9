/*
 * Answers one control request: parses its text, checks the protocol version, runs the named
 * command and returns the reply text. A command first establishes its caller, by password or web
 * session, then works on accounts, jobs and receivers through the storage and turns store results
 * into reply codes. A job is announced by its sender, marked uploaded once its bytes are held,
 * then reported received or given up by its receivers, or cancelled by the sender; keep-alives
 * tell receivers of waiting jobs. Between requests only the password cache in the context lives on
 * this node, and a password change has to clear its entry.
 */
#include "server/control/commands.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

#include "codec/frame.h"
#include "codec/package_digest.h"
#include "log/log.h"
#include "model/codes.h"
#include "server/control/request_text.h"

namespace {

// Applies to the password a caller presents and to a new one alike, so no password can be set that
// a later sign-in would refuse for its length.
constexpr size_t kMaxPassword = 1023;
constexpr size_t kMaxText = 255;  // account names, e-mail addresses, machine ids
constexpr size_t kMaxSubject = 512;
constexpr size_t kMaxMessage = 4000;  // UserMsg: 2000 bytes escaped at most doubles
constexpr int kMaxReceivers = 10;
constexpr size_t kMaxRequestId = 64;  // SendFile's RequestId line

// The first line of a reply; commands append their "Key: value" lines to it. WithDisabledLine
// recognises a bare refusal by comparing with exactly this text.
std::string Code(int code) {
  return std::to_string(code) + "\n";
}

// The value goes in unescaped, so it must hold no newline: the client would take the rest of it
// for another line.
void Line(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += ": ";
  out += value;
  out += "\n";
}

// The "RouterWindow: N" line that tells clients how many requests the routers take ahead of
// their replies; left out when the window is set to 0 (clients then work one step at a time).
void RouterWindowLine(std::string& out, const CommandContext& ctx) {
  if (ctx.cfg == nullptr || ctx.cfg->routerWindow <= 0) return;
  Line(out, "RouterWindow", std::to_string(ctx.cfg->routerWindow));
}

// The loop variable has to be unsigned: with a signed char, bytes from 0x80 up are negative, would
// pass for less than 0x20, and every UTF-8 name would be refused.
bool HasControlBytes(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Takes the whole string or nothing: null, empty text, "+", spaces and trailing characters give
// false, and out is written only on success. The cap of 19 characters, sign included, is the digit
// count of INT64_MAX.
bool ParseDecimal(const std::string* s, int64_t lo, int64_t hi, int64_t& out) {
  if (s == nullptr || s->empty() || s->size() > 19) return false;
  size_t i = 0;
  bool neg = false;
  if ((*s)[0] == '-') {
    neg = true;
    i = 1;
    if (s->size() == 1) return false;
  }
  int64_t v = 0;
  for (; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c < '0' || c > '9') return false;
    // Tested before the multiplication, since signed overflow is undefined. After
    // 922337203685477580 a last digit 7 gives exactly INT64_MAX and passes; for 8 the bound drops
    // to 922337203685477579 and the number is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// An e-mail address as an account key: one "@" with text on both sides, no "/", no spaces or
// control bytes, at most kMaxText bytes.
bool IsAddress(const std::string& s) {
  if (s.empty() || s.size() > kMaxText || HasControlBytes(s)) return false;
  size_t at = s.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= s.size() || s.find('@', at + 1) != std::string::npos) {
    return false;
  }
  // A "/" sets off the suffix of an account name (Register builds email + "/PC"), so an address
  // must not contain one.
  return s.find('/') == std::string::npos && s.find(' ') == std::string::npos;
}

// Length and control bytes are checked on the whole name as well, because IsAddress sees only what
// EmailOfAccount returns.
bool IsValidAccountName(const std::string& s) {
  return !s.empty() && s.size() <= kMaxText && !HasControlBytes(s) && IsAddress(EmailOfAccount(s));
}

bool ValidPassword(const std::string* p) {
  return p != nullptr && !p->empty() && p->size() <= kMaxPassword;
}

// 16 bytes encode to 24 characters. EVP_EncodeBlock also writes a terminating NUL that n does not
// count, so 25 of the 32 bytes are used. An empty result means the random generator failed;
// SendFile tests for it before it stores a job.
std::string Base64Key16() {
  unsigned char key[16];
  if (RAND_bytes(key, sizeof key) != 1) return "";
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, key, sizeof key);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The account behind a request, as Authenticate read it. ClaimMachine updates the copy, and the
// commands take UID, e-mail address and quota from it.
struct Caller {
  AccountRecord account;
};

// Checks UID and Password. Returns 0 or the code to answer.
int Authenticate(const ControlRequest& req, const CommandContext& ctx, int64_t now, Caller& who) {
  // In a web session the UID line must still name the session's own account, so a session cannot
  // act for another UID. The account is read again on each request, which is how a changed hash
  // takes effect at once.
  if (ctx.sessionUid != 0) {
    int64_t uid = 0;
    if (!ParseDecimal(req.Get("UID"), 1, INT64_MAX, uid) || uid != ctx.sessionUid) return KT_SVR_RET_PASSWD_ERR;
    int rc = ctx.storage->FindAccountByUid(uid, who.account);
    // A failed read is kept apart from a missing account, so that a database fault does not look
    // like a wrong password to the client.
    if (rc == kStoreFailed) return KT_SVR_RET_DB_FAILED;
    if (rc != kStoreOk || StoredHashDigest(who.account.passwordHash) != ctx.sessionHashDigest) {
      return KT_SVR_RET_PASSWD_ERR;
    }
    return 0;
  }
  return CheckCaller(req.Get("UID"), req.Get("Password"), ctx, now, who.account);
}

// The second-machine rule: a machine other than the one that used the account last, within the
// active window, is refused: -1040 while that machine has uploads under way, else -1050. A
// machine whose window has passed hands the account over.
// The answer to a machine refused because holder's machine holds the account.
int MachineRefused(const CommandContext& ctx, const AccountRecord& holder, int64_t now) {
  // The uploads counted are those of the machine in possession, taken from holder, not those of
  // the machine being refused.
  int64_t busy = 0;
  if (ctx.storage->SenderUploadsUnderWay(holder.uid, holder.activeMachine, now, busy) != kStoreOk) {
    return KT_SVR_RET_DB_FAILED;
  }
  Log(30, "control: uid [%lld] is in use on another machine\n", static_cast<long long>(holder.uid));
  return busy > 0 ? KT_SVR_RET_TASK_BUSY : KT_SVR_RET_AUTO_LOGOFF;
}

// The request's MachineID, or false when it cannot be one.
bool RequestMachine(const ControlRequest& req, std::string& machine) {
  const std::string* m = req.Get("MachineID");
  // A missing MachineID counts as the empty name and is accepted; only an overlong one or one with
  // control bytes is refused.
  machine = m ? *m : "";
  return machine.size() <= kMaxText && !HasControlBytes(machine);
}

// Claims the account for the request's machine. Returns 0 or the code to answer.
int ClaimMachine(const ControlRequest& req, const CommandContext& ctx, int64_t now, Caller& who) {
  std::string machine;
  if (!RequestMachine(req, machine)) return KT_SVR_RET_PASSWD_ERR;
  const AccountRecord& a = who.account;
  AccountRecord holder;
  // The test for another holder and the claim itself are left to one store call, because nodes
  // share nothing but the storage. On kStoreExists holder describes the account as the other
  // machine has it.
  int rc = ctx.storage->ClaimMachine(a.uid, machine, now, ctx.cfg->activeWindowSeconds, holder);
  if (rc == kStoreExists) return MachineRefused(ctx, holder, now);
  if (rc != kStoreOk) return KT_SVR_RET_DB_FAILED;
  // The copy in who is older than the claim and is brought up to date by hand: SendFile takes the
  // job's senderMachine from it.
  who.account.activeMachine = machine;
  who.account.lastSeen = now;
  return 0;
}

// Creates an account or, when the address already has one, checks the password and answers with
// that account's UID. A client that repeats a Register with the right password therefore still
// learns its UID, under KT_SVR_RET_ACCOUNT_EXISTS.
std::string Register(const ControlRequest& req, const CommandContext& ctx, int64_t now) {
  const std::string* pw = req.Get("Password");
  const std::string* emailLine = req.Get("EMAIL");
  const std::string* accountLine = req.Get("Account");
  if (!ValidPassword(pw) || (emailLine == nullptr && accountLine == nullptr)) {
    return Code(KT_SVR_RET_PASSWD_ERR);
  }
  std::string email = emailLine ? *emailLine : EmailOfAccount(*accountLine);
  std::string account = accountLine ? *accountLine : email + "/PC";
  if (!IsAddress(email) || !IsValidAccountName(account) ||
      EmailKey(EmailOfAccount(account)) != EmailKey(email)) {
    return Code(KT_SVR_RET_PASSWD_ERR);
  }
  AccountRecord existing;
  int rc = ctx.storage->FindAccountByEmail(email, existing);
  // With allowRegister off, an unknown address skips creation and ends in the password refusal
  // further down, the same answer as a wrong password.
  if (rc == kStoreNotFound && ctx.cfg->allowRegister) {
    AccountRecord rec;
    rec.account = account;
    rec.email = email;
    rec.quotaKB = ctx.cfg->quotaKB;
    rec.created = now;
    static const char* kProfileKeys[] = {"FirstName", "LastName",  "WorkPhone", "HomePhone",
                                         "CellPhone", "Gender",    "Country",   "State",
                                         "City",      "HomeAddr1", "HomeAddr2", "Zip"};
    for (const char* k : kProfileKeys) {
      const std::string* v = req.Get(k);
      // Profile values are optional: empty ones are skipped and long ones cut to kMaxText bytes,
      // so an odd profile never stops a registration.
      if (v != nullptr && !v->empty()) rec.profile += std::string(k) + ": " + v->substr(0, kMaxText) + "\n";
    }
    if (PasswordHash(*pw, ctx.cfg->scryptN, ctx.cfg->scryptR, ctx.cfg->scryptP, rec.passwordHash) != 0) {
      return Code(KT_SVR_RET_DB_FAILED);
    }
    rc = ctx.storage->CreateAccount(rec);
    if (rc == kStoreOk) {
      Log(30, "control: new account uid [%lld]\n", static_cast<long long>(rec.uid));
      std::string out = Code(KT_SVR_RET_OK);
      // The UID is read from rec only after CreateAccount has run; nothing here sets it
      // beforehand.
      Line(out, "UID", std::to_string(rec.uid));
      Line(out, "TimeStamp", FormatUtcTime(now));
      return out;
    }
    if (rc != kStoreExists) return Code(KT_SVR_RET_DB_FAILED);
    // From here the request continues as if the account had been found at the start, so the loser
    // of the race must also prove the password.
    rc = ctx.storage->FindAccountByEmail(email, existing);  // another request made it meanwhile
  }
  if (rc == kStoreFailed) return Code(KT_SVR_RET_DB_FAILED);
  // rc is tested first, because existing holds a usable hash only when the account was found.
  if (rc != kStoreOk || !ctx.passwords->Verify(existing.uid, *pw, existing.passwordHash, now)) {
    return Code(KT_SVR_RET_PASSWD_ERR);
  }
  std::string out = Code(KT_SVR_RET_ACCOUNT_EXISTS);
  Line(out, "UID", std::to_string(existing.uid));
  Line(out, "TimeStamp", FormatUtcTime(now));
  return out;
}

std::string ChangePassword(const ControlRequest& req, const CommandContext& ctx, int64_t now) {
  Caller who;
  if (int rc = Authenticate(req, ctx, now, who); rc != 0) return Code(rc);
  const std::string* np = req.Get("NewPassword");
  if (!ValidPassword(np)) return Code(KT_SVR_RET_PASSWD_ERR);
  std::string hash;
  if (PasswordHash(*np, ctx.cfg->scryptN, ctx.cfg->scryptR, ctx.cfg->scryptP, hash) != 0) {
    return Code(KT_SVR_RET_DB_FAILED);
  }
  if (ctx.storage->UpdatePasswordHash(who.account.uid, hash) != kStoreOk) return Code(KT_SVR_RET_DB_FAILED);
  // Done after the store has the new hash, so a failed update leaves the cache as it was. Only
  // this node's entry is dropped; on other nodes KeepAlive notices the change through
  // view.sameHash.
  ctx.passwords->Forget(who.account.uid);
  Log(30, "control: password changed for uid [%lld]\n", static_cast<long long>(who.account.uid));
  return Code(KT_SVR_RET_OK);
}

// Two paths fill the same view: a short one for a password this node remembers, and the full
// check. The reply is then built from view alone, so anything it needs must be set on both paths.
std::string KeepAlive(const ControlRequest& req, const CommandContext& ctx, int64_t now) {
  std::string machine;
  KeepAliveView view;
  // A password this node verified for the account, within the cache's life: one store statement,
  // which also checks that the stored hash is still the one verified (no scrypt).
  int64_t uid = 0;
  const std::string* pw = req.Get("Password");
  std::string digest;
  if (ParseDecimal(req.Get("UID"), 1, INT64_MAX, uid) && ValidPassword(pw) && RequestMachine(req, machine) &&
      ctx.passwords->Recall(uid, *pw, now, digest)) {
    int rc = ctx.storage->KeepAliveVerified(uid, digest, machine, now, ctx.cfg->activeWindowSeconds, view);
    if (rc != kStoreOk) return Code(KT_SVR_RET_DB_FAILED);
    if (!view.sameHash) ctx.passwords->Forget(uid);  // changed, disabled or removed: checked in full below
  }
  // Entered when no password was recalled, which includes requests without one, and when the store
  // no longer has the hash that was verified.
  if (!view.sameHash) {
    Caller who;
    if (int rc = Authenticate(req, ctx, now, who); rc != 0) return Code(rc);
    // The machine claim, the quota left and the waiting jobs in one store call.
    if (!RequestMachine(req, machine)) return Code(KT_SVR_RET_PASSWD_ERR);
    int rc = ctx.storage->KeepAliveRound(who.account.uid, machine, EmailKey(who.account.email), now,
                                         ctx.cfg->activeWindowSeconds, view);
    if (rc != kStoreOk) return Code(KT_SVR_RET_DB_FAILED);
    // The account has just been read, so its quota is copied from there; on the short path the
    // quota comes with KeepAliveVerified's view.
    view.quotaKB = who.account.quotaKB;
  }
  // Tested before any job is listed, so a machine that does not hold the account learns nothing of
  // its waiting jobs.
  if (!view.claimed) return Code(MachineRefused(ctx, view.holder, now));
  const std::vector<JobRecord>& jobs = view.jobs;
  // Used bytes are rounded up to whole KB: with a quota of 100 and 1025 live bytes, (1025 + 1023)
  // / 1024 = 2 and 98 is left. The result falls below zero when more is held than the quota
  // allows, hence the clamp.
  int64_t leftKB = view.quotaKB - (view.liveBytes + 1023) / 1024;
  if (leftKB < 0) leftKB = 0;
  if (leftKB > INT32_MAX) leftKB = INT32_MAX;  // the client reads the value with atoi

  // Job blocks that fit in one reply; the rest are listed by later keep-alives. The offer of the
  // Wait command goes after them (server/control/wait_command.h).
  std::string waitLine;
  // Built before the loop although it is sent last, because its length has to count against the
  // frame limit below.
  if (ctx.cfg != nullptr && ctx.cfg->waitSeconds > 0) Line(waitLine, "Wait", std::to_string(ctx.cfg->waitSeconds));
  std::string blocks;
  int n = 0;
  std::string head = Code(KT_SVR_RET_OK);
  Line(head, "Quota", std::to_string(leftKB));
  for (const JobRecord& j : jobs) {
    std::string b;
    Line(b, "SenderAcct", j.senderAcct);
    Line(b, "DataRouterIP", j.routerHost);
    Line(b, "DataRouterPort", std::to_string(j.routerPort));
    Line(b, "Checksum", j.checksum);
    Line(b, "FileSize", std::to_string(j.fileSize));
    Line(b, "BeginTime", FormatUtcTime(j.beginTime));
    Line(b, "ExpireTime", FormatUtcTime(j.expireTime));
    Line(b, "EncryptAlg", std::to_string(j.encAlg));
    Line(b, "EncryptKey", j.encKey);
    RouterWindowLine(b, ctx);
    // Inside the block, before the JobId line that ends it; older clients skip the line.
    if (!j.packageDigest.empty()) Line(b, "PackageDigest", j.packageDigest);
    Line(b, "JobId", j.jobId);
    // The nMail line is written only after the loop, when n is final, so its length is reserved
    // here for the count this block would bring: 8 fixed characters plus the digits of n + 1.
    size_t nMailLen = std::string("nMail: \n").size() + std::to_string(n + 1).size();
    // Stops at the first block that does not fit instead of trying smaller ones after it, so the
    // jobs sent are an unbroken run from the front of the list.
    if (head.size() + nMailLen + blocks.size() + b.size() + waitLine.size() > kFrameMaxText) break;
    blocks += b;
    ++n;
  }
  Line(head, "nMail", std::to_string(n));
  return head + blocks + waitLine;
}

std::string SendFileReply(const JobRecord& job, const std::vector<std::string>& unknown, const CommandContext& ctx);

// Runs in a fixed order: caller and machine, then the request's fields, then a job already made by
// the same request, then the router, then creation. A request refused at any step before
// CreateJobWithin leaves no job behind.
std::string SendFile(const ControlRequest& req, const CommandContext& ctx, int64_t now) {
  Caller who;
  if (int rc = Authenticate(req, ctx, now, who); rc != 0) return Code(rc);
  if (int rc = ClaimMachine(req, ctx, now, who); rc != 0) return Code(rc);
  int64_t size = 0, nReceivers = 0;
  const std::string* checksum = req.Get("Checksum");
  if (!ParseDecimal(req.Get("FileSize"), INT64_MIN / 2, INT64_MAX / 2, size)) {
    return Code(KT_SVR_RET_EXCEED_FILESIZE_LIMIT);
  }
  // Size 0 passes, so an empty package can be sent.
  if (size < 0 || size > ctx.cfg->maxPackageBytes) return Code(KT_SVR_RET_EXCEED_FILESIZE_LIMIT);
  int64_t sum;
  // The checksum is stored and later compared as text, so its length is limited too: 4294967295,
  // the largest value, has 10 characters, and longer forms padded with zeros are refused.
  if (!ParseDecimal(checksum, 0, UINT32_MAX, sum) || checksum->size() > 10)
    return Code(KT_SVR_RET_PASSWD_ERR);
  std::vector<std::string> accts = req.GetAll("ReceiverAcct");
  // The count is compared with the lines as sent, before duplicates are dropped: three lines, two
  // of them for one address, need nReceivers 3 and give two records.
  if (!ParseDecimal(req.Get("nReceivers"), 1, kMaxReceivers, nReceivers) ||
      static_cast<int64_t>(accts.size()) != nReceivers) {
    return Code(KT_SVR_RET_PASSWD_ERR);
  }
  std::vector<ReceiverRecord> receivers;
  std::vector<std::string> unknown;  // the e-mail addresses of receivers without an account
  for (const std::string& a : accts) {
    if (!IsValidAccountName(a)) return Code(KT_SVR_RET_PASSWD_ERR);
    ReceiverRecord r;
    r.account = a;
    r.emailKey = EmailKey(EmailOfAccount(a));
    r.changed = now;
    bool dup = false;
    // Addresses are compared by EmailKey, so two account names with the same address count as one
    // receiver. Skipping here also keeps an address from appearing twice in unknown.
    for (const ReceiverRecord& o : receivers) dup = dup || o.emailKey == r.emailKey;
    if (dup) continue;
    AccountRecord known;
    int rc = ctx.storage->FindAccountByEmail(EmailOfAccount(a), known);
    if (rc == kStoreFailed) return Code(KT_SVR_RET_DB_FAILED);
    // Having no account does not refuse the receiver: a record under its emailKey is still made,
    // and the sender is told through the reply.
    if (rc == kStoreNotFound) unknown.push_back(EmailOfAccount(a));
    receivers.push_back(std::move(r));
  }

  // A request sent again (its reply was lost) is answered with the job it made.
  std::string requestId;
  if (const std::string* rid = req.Get("RequestId"); rid != nullptr) {
    if (rid->empty() || rid->size() > kMaxRequestId || HasControlBytes(*rid)) {
      Log(30, "control: RequestId refused, the job is made without it\n");
    } else {
      requestId = *rid;
    }
  }
  // Looks for a live answer to a repeated request: kStoreOk with made filled, kStoreNotFound when
  // a new job is due, or the store's failure. It captures requestId by reference because it may
  // clear it.
  auto sameRequest = [&](JobRecord& made) -> int {
    if (requestId.empty()) return kStoreNotFound;
    int found = ctx.storage->FindJobByRequest(who.account.uid, requestId, now, made);
    // The same RequestId with another size or checksum cannot be a repeat. Clearing the id lets
    // the new job be stored without clashing with the one that already carries it.
    if (found == kStoreOk && (made.fileSize != size || made.checksum != *checksum)) {
      Log(30, "control: RequestId of job [%s] sent again for another package, a new job is made\n",
          made.jobId.c_str());
      requestId.clear();
      return kStoreNotFound;
    }
    return found;
  };
  {
    JobRecord made;
    // Asked before the router choice and the limits: a repeat must not be refused because the
    // first request used up the quota or because no router is up by now.
    int seen = sameRequest(made);
    if (seen == kStoreFailed) return Code(KT_SVR_RET_DB_FAILED);
    if (seen == kStoreOk) {
      Log(30, "control: SendFile of job [%s] sent again, answered with that job\n", made.jobId.c_str());
      return SendFileReply(made, unknown, ctx);
    }
  }

  // The live router with the fewest bytes held or announced takes the job; a router whose heartbeat is older
  // than the down time is skipped (its jobs wait for it).
  std::vector<RouterRecord> routers;
  // With now 1000 and a down time of 30 seconds, the store is asked for routers by the time 970.
  if (ctx.storage->ListLiveRouters(now - ctx.cfg->routerDownSeconds, routers) != kStoreOk) {
    return Code(KT_SVR_RET_DB_FAILED);
  }
  const RouterRecord* best = nullptr;
  for (const RouterRecord& r : routers) {
    // The strict comparison keeps the first router listed when loads are equal. best points into
    // routers, which must stay unchanged until the job has its copies.
    if (best == nullptr || r.loadBytes < best->loadBytes) best = &r;
  }
  if (best == nullptr) {
    Log(40, "control: no data router is up\n");
    return Code(KT_SVR_RET_DB_FAILED);
  }
  JobRecord job;
  job.senderUid = who.account.uid;
  job.senderAcct = who.account.account;
  job.senderMachine = who.account.activeMachine;
  job.fileSize = size;
  job.checksum = *checksum;
  job.encAlg = 1;
  job.encKey = Base64Key16();
  job.routerIndex = best->id;
  // Host and port are copied into the job, and later replies read them from there, so sender and
  // receivers are sent to the same router.
  job.routerHost = best->publicHost;
  job.routerPort = best->publicPort;
  job.beginTime = now;
  job.expireTime = now + ctx.cfg->expireSeconds;
  job.state = kJobAnnounced;
  // Read only after the lookup above, which may have cleared it; a job without a usable RequestId
  // is stored with an empty one.
  job.requestId = requestId;
  // Only a digest of the scheme known here is kept and handed on; receivers check it.
  if (const std::string* digest = req.Get(kPackageDigestKey); digest != nullptr) {
    if (IsKnownPackageDigest(*digest)) {
      job.packageDigest = *digest;
    } else {
      Log(30, "control: PackageDigest of another form, the job is made without it\n");
    }
  }
  // Tested before anything is stored, so that no job is announced without a key.
  if (job.encKey.empty()) return Code(KT_SVR_RET_DB_FAILED);
  JobLimits limits;
  limits.now = now;
  limits.sendLimit = ctx.cfg->sendLimit;
  // KB become bytes, 100 giving 102400. A quota too large to multiply is held at INT64_MAX instead
  // of overflowing.
  limits.quotaBytes = who.account.quotaKB > INT64_MAX / 1024 ? INT64_MAX : who.account.quotaKB * 1024;
  // Starting from kStoreExists lets the loop run the first time. After that only a job id already
  // taken repeats it; five collisions in a row leave kStoreExists and end in the database answer
  // below.
  int rc = kStoreExists;
  for (int attempt = 0; attempt < 5 && rc == kStoreExists; ++attempt) {
    job.jobId = MakeJobId();
    if (job.jobId.empty()) return Code(KT_SVR_RET_DB_FAILED);
    // Each receiver record carries the job id, so all of them are rewritten with every new id
    // before the store call.
    for (ReceiverRecord& r : receivers) r.jobId = job.jobId;
    rc = ctx.storage->CreateJobWithin(job, receivers, limits);
  }
  if (rc == kStoreRequestSeen) {  // the same request on another node at the same moment
    JobRecord made;
    // The job made by the other request is read and compared just as a repeat would be. If it is
    // for another package or cannot be read, this request fails rather than return a job that is
    // not its own.
    if (sameRequest(made) != kStoreOk) return Code(KT_SVR_RET_DB_FAILED);
    return SendFileReply(made, unknown, ctx);
  }
  if (rc == kStoreOverLimit) return Code(KT_SVR_RET_EXCEED_SEND_LIMIT);
  if (rc == kStoreOverQuota) return Code(KT_ERROR_OUT_OF_QUOTA);
  if (rc != kStoreOk) return Code(KT_SVR_RET_DB_FAILED);
  Log(30, "control: job [%s] from uid [%lld], %lld bytes, %zu receivers\n", job.jobId.c_str(),
      static_cast<long long>(job.senderUid), static_cast<long long>(size), receivers.size());
  return SendFileReply(job, unknown, ctx);
}

// The reply to a SendFile that made (or, sent again, had made) job. After the described lines, one
// "UnknownReceiver: EMAIL" line per receiver without an account, so that the sender can be
// warned of a mistyped address (clients that do not know the line skip it).
std::string SendFileReply(const JobRecord& job, const std::vector<std::string>& unknown, const CommandContext& ctx) {
  const int newAcct = static_cast<int>(unknown.size());
  // All job details come from the record, so a repeated request gets the same id, key, router and
  // times as the first. Only unknown is worked out afresh for each request.
  std::string out = Code(KT_SVR_RET_OK);
  Line(out, "JobId", job.jobId);
  Line(out, "DataRouterIP", job.routerHost);
  Line(out, "DataRouterPort", std::to_string(job.routerPort));
  Line(out, "BeginTime", FormatUtcTime(job.beginTime));
  Line(out, "ExpireTime", FormatUtcTime(job.expireTime));
  Line(out, "newAcct", std::to_string(newAcct));
  Line(out, "EncryptAlg", std::to_string(job.encAlg));
  Line(out, "EncryptKey", job.encKey);
  RouterWindowLine(out, ctx);
  for (const std::string& email : unknown) Line(out, "UnknownReceiver", email);
  return out;
}

// Finds the job named by the JobId line. Returns 0 or the code to answer.
int LoadJob(const ControlRequest& req, const CommandContext& ctx, JobRecord& job,
            std::vector<ReceiverRecord>& receivers) {
  const std::string* id = req.Get("JobId");
  if (id == nullptr || id->empty() || id->size() > 100) return KT_SVR_RET_PASSWD_ERR;
  int rc = ctx.storage->FindJob(*id, job);
  if (rc == kStoreFailed) return KT_SVR_RET_DB_FAILED;
  // An unknown job id gets the same code as a job that is not the caller's, so the answer does not
  // reveal which ids exist.
  if (rc != kStoreOk) return KT_SVR_RET_PASSWD_ERR;
  if (ctx.storage->ListReceivers(job.jobId, receivers) != kStoreOk) return KT_SVR_RET_DB_FAILED;
  return 0;
}

// The result points into rs, so the caller must keep that vector alive and unchanged while using
// it. Null means the account is not a receiver of the job.
const ReceiverRecord* FindReceiver(const std::vector<ReceiverRecord>& rs, const AccountRecord& a) {
  std::string key = EmailKey(a.email);
  for (const ReceiverRecord& r : rs) {
    if (r.emailKey == key) return &r;
  }
  return nullptr;
}

// The expiry second itself is already too late: with expireTime 1000 a job is live at 999 and not
// at 1000.
bool Live(const JobRecord& j, int64_t now) {
  return (j.state == kJobAnnounced || j.state == kJobUploaded) && j.expireTime > now;
}

std::string FileUploaded(const ControlRequest& req, const CommandContext& ctx, int64_t now) {
  Caller who;
  if (int rc = Authenticate(req, ctx, now, who); rc != 0) return Code(rc);
  JobRecord job;
  std::vector<ReceiverRecord> rs;
  if (int rc = LoadJob(req, ctx, job, rs); rc != 0) return Code(rc);
  if (job.senderUid != who.account.uid) return Code(KT_SVR_RET_PASSWD_ERR);
  // Answered before the expiry test, so a sender whose first reply was lost still hears success,
  // even if the job has run out since.
  if (job.state == kJobUploaded || job.state == kJobFinished) return Code(KT_SVR_RET_OK);
  if (!Live(job, now)) return Code(KT_SVR_RET_PASSWD_ERR);
  // heldBytes is what the storage has on record, so a client's word alone does not make a job
  // available to its receivers.
  if (job.heldBytes < job.fileSize) return Code(KT_SVR_RET_TASK_BUSY);  // upload not complete
  const std::string* subject = req.Get("UserSubject");
  const std::string* message = req.Get("UserMsg");
  int rc = ctx.storage->MarkUploaded(job.jobId, subject ? subject->substr(0, kMaxSubject) : "",
                                     message ? message->substr(0, kMaxMessage) : "");
  if (rc == kStoreFailed) return Code(KT_SVR_RET_DB_FAILED);
  if (rc != kStoreOk) return Code(KT_SVR_RET_PASSWD_ERR);
  Log(30, "control: job [%s] uploaded\n", job.jobId.c_str());
  return Code(KT_SVR_RET_OK);
}

std::string FileReceived(const ControlRequest& req, const CommandContext& ctx, int64_t now) {
  Caller who;
  if (int rc = Authenticate(req, ctx, now, who); rc != 0) return Code(rc);
  JobRecord job;
  std::vector<ReceiverRecord> rs;
  if (int rc = LoadJob(req, ctx, job, rs); rc != 0) return Code(rc);
  const ReceiverRecord* me = FindReceiver(rs, who.account);
  if (me == nullptr) return Code(KT_SVR_RET_PASSWD_ERR);
  // A repeated report succeeds without another write. It has to come before the next test, which
  // accepts only a waiting receiver.
  if (me->state == kReceiverReceived) return Code(KT_SVR_RET_OK);
  if (me->state != kReceiverWaiting || job.state != kJobUploaded || job.expireTime <= now) {
    return Code(KT_SVR_RET_PASSWD_ERR);
  }
  if (ctx.storage->SetReceiverState(job.jobId, me->emailKey, kReceiverReceived, now) != kStoreOk) {
    return Code(KT_SVR_RET_DB_FAILED);
  }
  Log(30, "control: job [%s] received by uid [%lld]\n", job.jobId.c_str(),
      static_cast<long long>(who.account.uid));
  return Code(KT_SVR_RET_OK);
}

std::string CancelJob(const ControlRequest& req, const CommandContext& ctx, int64_t now) {
  Caller who;
  if (int rc = Authenticate(req, ctx, now, who); rc != 0) return Code(rc);
  JobRecord job;
  std::vector<ReceiverRecord> rs;
  if (int rc = LoadJob(req, ctx, job, rs); rc != 0) return Code(rc);
  const std::string* up = req.Get("Upload");
  const std::string* down = req.Get("Download");
  bool isSender = job.senderUid == who.account.uid;
  const ReceiverRecord* me = FindReceiver(rs, who.account);
  // "Upload: 1" asks to cancel as the sender. With neither line sent, the sender's own request
  // counts as that too; anything else is a receiver's withdrawal. An account that sent a job to
  // itself can thus withdraw as receiver by sending a Download line.
  bool asSender = (up != nullptr && *up == "1") || (up == nullptr && down == nullptr && isSender);
  if (asSender) {
    if (!isSender) return Code(KT_SVR_RET_PASSWD_ERR);
    // A job that is finished, cancelled or expired keeps its state and the sender still gets OK,
    // so cancelling twice does no harm.
    if (Live(job, now) && ctx.storage->SetJobState(job.jobId, kJobCancelled) != kStoreOk) {
      return Code(KT_SVR_RET_DB_FAILED);
    }
    Log(30, "control: job [%s] cancelled by its sender\n", job.jobId.c_str());
    return Code(KT_SVR_RET_OK);
  }
  if (me == nullptr) return Code(KT_SVR_RET_PASSWD_ERR);
  // A receiver no longer waiting is left as it is, so a withdrawal cannot undo a package already
  // reported received.
  if (me->state == kReceiverWaiting &&
      ctx.storage->SetReceiverState(job.jobId, me->emailKey, kReceiverWithdrawn, now) != kStoreOk) {
    return Code(KT_SVR_RET_DB_FAILED);
  }
  Log(30, "control: receiver uid [%lld] withdrew from job [%s]\n", static_cast<long long>(who.account.uid),
      job.jobId.c_str());
  return Code(KT_SVR_RET_OK);
}

}  // namespace

// Takes no notice of ctx.sessionUid; Authenticate deals with sessions before it calls this. After
// a wrong password account has already been filled, so callers must go by the result and not by
// its contents.
int CheckCaller(const std::string* uidText, const std::string* password, const CommandContext& ctx, int64_t now,
                AccountRecord& account) {
  int64_t uid;
  if (!ParseDecimal(uidText, 1, INT64_MAX, uid) || !ValidPassword(password)) {
    return KT_SVR_RET_PASSWD_ERR;
  }
  int rc = ctx.storage->FindAccountByUid(uid, account);
  if (rc == kStoreFailed) return KT_SVR_RET_DB_FAILED;
  if (rc != kStoreOk) return KT_SVR_RET_PASSWD_ERR;
  if (!ctx.passwords->Verify(uid, *password, account.passwordHash, now)) {
    Log(30, "control: wrong password for uid [%lld]\n", static_cast<long long>(uid));
    return KT_SVR_RET_PASSWD_ERR;
  }
  return 0;
}

std::string FormatUtcTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  // gmtime_r writes to the local tmv, where gmtime would share one buffer among the command
  // threads. Months count from 0 and years from 1900, hence the additions below: t = 0 gives
  // "01-01-1970 00:00:00".
  gmtime_r(&tt, &tmv);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d", tmv.tm_mday, tmv.tm_mon + 1,
                tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

// Draws random bytes in batches of 32 until 20 digits are found and drops the surplus. An empty
// string means the generator failed, and callers must test for it.
std::string MakeJobId() {
  std::string id;
  while (id.size() < 20) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
    for (unsigned char b : bytes) {
      // 250 is 25 * 10, so each digit comes from 25 byte values; with 250 to 255 let in, 0 to 5
      // would come up more often. Bytes 250, 20, 137 at the start give nothing, a leading zero
      // that is skipped, then "7".
      if (b >= 250) continue;  // keeps the digits uniform
      char d = static_cast<char>('0' + b % 10);
      if (id.empty() && d == '0') continue;
      if (id.size() < 20) id.push_back(d);
    }
  }
  return id;
}

namespace {

// A refusal of the caller's password is followed (after the code, the only described line) by
// "Refused: disabled" when the account is disabled (its stored hash carries a leading "!") and the
// password is its own: the owner then hears that the operator, not a typing slip, stops the
// account. Anyone without the password learns nothing more than before.
std::string WithDisabledLine(const ControlRequest& req, const CommandContext& ctx, std::string reply) {
  // Only a bare refusal goes further; a success or another code is returned untouched, without a
  // second account read or password check.
  if (reply != Code(KT_SVR_RET_PASSWD_ERR)) return reply;
  const std::string* pw = req.Get("Password");
  if (!ValidPassword(pw)) return reply;
  AccountRecord account;
  int rc = kStoreNotFound;
  int64_t uid = 0;
  if (req.command == "Register") {
    if (const std::string* email = req.Get("EMAIL"); email != nullptr) rc = ctx.storage->FindAccountByEmail(*email, account);
  } else if (ParseDecimal(req.Get("UID"), 1, INT64_MAX, uid)) {
    rc = ctx.storage->FindAccountByUid(uid, account);
  }
  // At least two bytes are needed, so that some hash is left once the "!" is taken off.
  if (rc != kStoreOk || account.passwordHash.size() < 2 || account.passwordHash[0] != '!') return reply;
  // Checked directly rather than through ctx.passwords, so a disabled account's password does not
  // enter the node's cache from here.
  if (!PasswordVerify(*pw, account.passwordHash.substr(1))) return reply;
  Log(30, "control: uid [%lld] is disabled, told so\n", static_cast<long long>(account.uid));
  Line(reply, "Refused", "disabled");
  return reply;
}

}  // namespace

std::string HandleControlRequest(const std::string& requestText, const CommandContext& ctx, int64_t now) {
  ControlRequest req;
  if (ParseRequestText(requestText, req) != 0) {
    Log(40, "control: request text does not parse\n");
    return Code(KT_SVR_RET_NEED_SW_UPGRADE);
  }
  // Tested before the command is looked at, so the commands need not consider requests of another
  // version.
  if (req.version != kControlProtocolVersion) {
    Log(30, "control: protocol version refused\n");
    return Code(KT_SVR_RET_NEED_SW_UPGRADE);
  }
  // Command names are matched exactly, including case.
  const std::string& c = req.command;
  if (c == "Register") return WithDisabledLine(req, ctx, Register(req, ctx, now));
  if (c == "ChangePassword") return WithDisabledLine(req, ctx, ChangePassword(req, ctx, now));
  if (c == "KeepAlive") return WithDisabledLine(req, ctx, KeepAlive(req, ctx, now));
  if (c == "SendFile") return WithDisabledLine(req, ctx, SendFile(req, ctx, now));
  if (c == "FileUploaded") return FileUploaded(req, ctx, now);
  if (c == "FileReceived") return FileReceived(req, ctx, now);
  if (c == "CancelJob") return CancelJob(req, ctx, now);
  Log(30, "control: command not served\n");
  return Code(KT_SVR_RET_NEED_SW_UPGRADE);
}
