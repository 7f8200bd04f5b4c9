/*
 * Each command builds an HQRequest line by line, runs it through HQExchange and returns a nonzero
 * exchange result first, otherwise the server's code. Commands that need nothing but that code end
 * in Simple, while SendFile hands the rest of its reply to ReadSendFileReply, which fills the job.
 * For an outgoing job SendFile has to come first, because its reply supplies the job id that
 * FileUploaded and CancelJob then send. The only state taken from outside the arguments is
 * gMachineId.
 */
#include "control/job_commands.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "codec/package_digest.h"
#include "control/hq_message.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "model/job.h"
#include "model/router_window.h"
#include "store/text_utils.h"

namespace {

constexpr const char* kRetLog = "retCode [%d]\n";

// Copies a text value into field within cap and logs it as "<Key>:  [value]".
void TakeText(int key, const std::string& value, std::string& field, size_t cap) {
  SetJobText(field, value, cap);
  Log(10, "%s:  [%s]\n", std::string(HQKeyName(key)).c_str(), field.c_str());
}

// reply.retCode is looked at only when the exchange itself returned 0, so the caller gets one
// number for both kinds of outcome.
int Simple(const HQRequest& req) {
  HQReply reply;
  const int rc = HQExchange(req, kRetLog, reply);
  return rc != 0 ? rc : reply.retCode;
}

}  // namespace

bool ReadUnknownReceiverLine(std::string_view line, std::string* email) {
  constexpr std::string_view kKey = "UnknownReceiver: ";
  // A line no longer than the key has no address, and this test also keeps line[i] below within
  // range.
  if (line.size() <= kKey.size()) return false;
  for (size_t i = 0; i < kKey.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 127 can be, hence
    // the casts.
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(kKey[i]))) {
      return false;
    }
  }
  std::string_view rest = line.substr(kKey.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  // An overlong address is refused whole rather than shortened, since a shortened one would name
  // somebody else in the warning.
  if (rest.empty() || rest.size() > kJobTextCap) return false;
  email->assign(rest);
  return true;
}

// Expects at least one address, which SendFile checks before calling. Two addresses are joined as
// "a, b".
std::string UnknownReceiversText(const std::vector<std::string>& emails) {
  std::string names;
  for (size_t i = 0; i < emails.size(); ++i) names += (i ? ", " : "") + emails[i];
  return "Warning: the service has no account for " + names +
         ". The message waits for them until it expires; if an address is mistyped, delete the message "
         "and send it again to the right one.";
}

// Lines may come in any order: each goes to the first branch that matches, and a line matching
// none is skipped. A key missing from the reply leaves its field as it was, and a repeated key
// overwrites the earlier value, while unknown receivers add up.
void ReadSendFileReply(HQReply& reply, Job* job, int& newAcct, std::vector<std::string>* unknown) {
  if (reply.retCode != KT_SVR_RET_OK) return;
  std::string line, value;
  while (reply.NextLine(line)) {
    // The raw line may be the one with EncryptKey, so it has to pass through RedactSecrets before
    // it is logged.
    Log(10, "[%s]\n", RedactSecrets(line).c_str());
    std::string email;
    if (ReadUnknownReceiverLine(line, &email)) {
      Log(30, "receiver [%s] has no account on the service\n", email.c_str());
      if (unknown) unknown->push_back(email);
    } else if (MatchKey(line, KEY_DATA_ROUTER_IP, value)) {
      TakeText(KEY_DATA_ROUTER_IP, value, job->dataRouterIp, kJobTextCap);
    } else if (MatchKey(line, KEY_DATA_ROUTER_PORT, value)) {
      job->dataRouterPort = std::atoi(value.c_str());
      Log(10, "%s [%d]\n", "DataRouterPort: ", job->dataRouterPort);
    } else if (MatchKey(line, KEY_BEGIN_TIME, value)) {
      TakeText(KEY_BEGIN_TIME, value, job->issueTime, kJobTextCap);
    } else if (MatchKey(line, KEY_EXPIRE_TIME, value)) {
      TakeText(KEY_EXPIRE_TIME, value, job->expireTime, kJobTextCap);
    } else if (MatchKey(line, KEY_NEW_ACCT, value)) {
      newAcct = std::atoi(value.c_str());
      Log(10, "newAcctNum = [%d]\n", newAcct);
    } else if (MatchKey(line, KEY_JOB_ID, value)) {
      TakeText(KEY_JOB_ID, value, job->jobId, kJobIdCap);
    } else if (MatchKey(line, KEY_ENCRYPT_ALG, value)) {
      const int got = std::atoi(value.c_str());
      if (got != job->encalg) Log(40, "Asked for encalg %d, got encalg %d\n", job->encalg, got);
    } else if (MatchKey(line, KEY_ENCRYPT_KEY, value)) {
      // The payload key is a secret: stored, never logged.
      SetJobText(job->enckey, value, kEncKeyCap);
    } else if (ReadRouterWindowLine(line, job->routerWindow)) {
      Log(10, "%s [%d]\n", "RouterWindow: ", job->routerWindow);
    }
  }
}

// The RequestId line of job's SendFile: the same for every try of one outgoing message on this
// machine (its folder keeps its name until the job id names it), so that a try whose reply was
// lost and that is made again is answered with the job the first one made; "" without a folder.
std::string SendFileRequestId(const Job& job) {
  if (job.jobDir.empty()) return "";
  // The newline keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give
  // the same seed.
  const std::string seed = gMachineId + "\n" + job.jobDir;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The first 16 of SHA-256's 32 bytes are used. If the digest fails the id is empty, and SendFile
  // then leaves the RequestId line out instead of failing.
  if (EVP_Digest(seed.data(), seed.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < 16) return "";
  std::string id;
  for (unsigned int i = 0; i < 16; ++i) {
    // Room for two digits and the terminating zero; a byte of 10 becomes "0a", so the id keeps its
    // fixed length.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    id += hex;
  }
  return id;
}

int SendFile(const std::string& uid, const std::string& password, Job* job, int& newAcct) {
  Log(10, "Enter SendFile\n");
  if (job == nullptr) return KT_ERROR_GENERIC;
  // Set before the request is built, because both the EncryptAlg line and the comparison in
  // ReadSendFileReply read it from the job.
  job->encalg = 1;
  // The announced count and the loop over receiverAcct share this clamped number, so they agree
  // and the index stays below kMaxReceivers. A count of -1 sends nReceivers 0 and no ReceiverAcct
  // line.
  const int nReceivers = std::clamp(job->nReceivers, 0, kMaxReceivers);
  HQRequest req(CMD_SEND_FILE);
  req.Add(KEY_UID, uid);
  req.Add(KEY_PASSWORD, password);
  req.Add(KEY_MACHINE_ID, gMachineId);
  req.AddSigned(KEY_FILE_SIZE, job->fileSize);
  req.Add(KEY_CHECKSUM, job->checksum);
  req.AddSigned(KEY_ENCRYPT_ALG, job->encalg);
  req.AddSigned(KEY_N_RECEIVERS, nReceivers);
  for (int i = 0; i < nReceivers; ++i) req.Add(KEY_RECEIVER_ACCT, job->receiverAcct[static_cast<size_t>(i)]);
  if (const std::string id = SendFileRequestId(*job); !id.empty()) req.AddNamed("RequestId", id);
  // Services that do not know the line skip it; the package checksum stays the described check.
  if (IsKnownPackageDigest(job->packageDigest)) req.AddNamed(kPackageDigestKey, job->packageDigest);

  HQReply reply;
  const int rc = HQExchange(req, kRetLog, reply);
  if (rc != 0) return rc;
  std::vector<std::string> unknown;
  ReadSendFileReply(reply, job, newAcct, &unknown);
  // The sender hears at once of an address that may be mistyped.
  if (reply.retCode == KT_SVR_RET_OK && !unknown.empty()) {
    // Shown after the job has been filled, and the accepted code is still returned: an unknown
    // address does not make the send fail.
    EngineMessageBox(UnknownReceiversText(unknown), "Cargolane", KT_MB_OK);
  }
  return reply.retCode;
}

int FileUploaded(const std::string& uid, const std::string& password, const std::string& jobId,
                 const std::string& subject, const std::string& message) {
  Log(10, "Enter FileUploaded\n");
  std::string escaped;
  // Cut before escaping, so the limit counts bytes of the original text: of 2500 bytes the first
  // 2000 are escaped, and the result may be longer than 2000.
  EncodeUserMsg(std::string_view(message).substr(0, kUserMsgMax), escaped);
  HQRequest req(CMD_FILE_UPLOADED);
  req.Add(KEY_UID, uid);
  req.Add(KEY_PASSWORD, password);
  req.Add(KEY_JOB_ID, jobId);
  req.Add(KEY_USER_SUBJECT, subject);
  req.Add(KEY_USER_MSG, escaped);
  return Simple(req);
}

int CancelJob(const std::string& uid, const std::string& password, const std::string& jobId, bool isUpload) {
  Log(10, "Enter CancelJob\n");
  HQRequest req(CMD_CANCEL_JOB);
  req.Add(KEY_UID, uid);
  // One of the two keys is sent, with the value "1" in either case; the key itself tells the
  // direction.
  req.Add(isUpload ? KEY_UPLOAD : KEY_DOWNLOAD, "1");
  req.Add(KEY_PASSWORD, password);
  req.Add(KEY_JOB_ID, jobId);
  return Simple(req);
}

int FileReceived(const std::string& uid, const std::string& password, const std::string& jobId) {
  Log(10, "Enter FileReceived\n");
  HQRequest req(CMD_FILE_RECEIVED);
  req.Add(KEY_UID, uid);
  req.Add(KEY_PASSWORD, password);
  req.Add(KEY_JOB_ID, jobId);
  req.Add(KEY_MACHINE_ID, gMachineId);
  return Simple(req);
}
