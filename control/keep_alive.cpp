/*
 * Sends one account's keep-alive and turns the answer into local state. On an accepted code
 * ReadKeepAliveReply takes the quota and the number of jobs, has ReadOneJob parse each block, and
 * StoreAnnouncedJob writes the new ones below "Incoming"; another server code goes to ShowVerdict.
 * The reply is read strictly forward through its cursor, so header lines, job blocks and the offer
 * of waiting have to be taken in that order. Other parts of the program learn of the results
 * through the account's atomics and globals such as gNeedSync and gServiceWaitSeconds.
 */
#include "control/keep_alive.h"

#include <cstdlib>
#include <string_view>

#include "codec/package_digest.h"
#include "control/hq_message.h"
#include "control/wait_exchange.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "model/job.h"
#include "model/router_window.h"
#include "platform/file_layer.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {

constexpr const char* kServerCaption = "Server Message";

// The product's web site, as the upgrade and reinstall messages name it.
std::string WebSiteAddress() {
  std::string a = "http://" + gWebHost;
  const int port = gWebPort.load();
  if (port != 80) a += ":" + std::to_string(port);
  return a;
}

// Logs a text value as "<Key>:  [value]".
void LogText(int key, const std::string& value) {
  Log(10, "%s:  [%s]\n", std::string(HQKeyName(key)).c_str(), value.c_str());
}

// True for an entry of whatever kind at path: only the success of KTLstat counts, and the type in
// st is not looked at.
bool DirExists(const std::string& path) {
  KTStatInfo st{};
  return KTLstat(path, &st) == 0;
}

// True when the received message stands in inboxDir: a real directory, not a symbolic link, and
// its "files" (when there) one too. Anything else there (a link planted at the message's place)
// is logged, and the job is fetched again into a fresh directory; the move to "Inbox" sets the
// stray entry aside (MoveJob).
bool HoldsReceivedJob(const std::string& inboxDir) {
  KTStatInfo st{};
  if (KTLstat(inboxDir, &st) != 0) return false;
  bool whole = st.isDir && !st.isLink;
  std::string files;
  // A message without "files" still counts as received: when KTLstat finds nothing there, whole
  // keeps the verdict on the directory itself.
  if (whole && JoinPath(inboxDir, kJobFilesDir, files) == 0 && KTLstat(files, &st) == 0) {
    whole = st.isDir && !st.isLink;
  }
  if (!whole) Log(40, "[%s] is a link or holds one, not the message: fetching it again\n", inboxDir.c_str());
  return whole;
}

// Stores one announced job in "Incoming" unless the account store holds it already. Returns 1
// when stored.
int StoreAnnouncedJob(const User* user, const Job* job) {
  // Both names are checked before a path is built from them.
  if (!IsStoreComponent(user->email) || !IsStoreComponent(job->jobId)) {
    // A job id names a directory: one that is not a single path component could reach outside
    // the account store.
    Log(40, "refused job id [%s] for [%s]\n", job->jobId.c_str(), user->email.c_str());
    // Refusals and failures return 0 just like a job already held, so the reader's count does not
    // grow and it goes on with the next block.
    return 0;
  }
  std::string inboxDir, incomingDir;
  if (MakeJobPath(KTRootDir, user->email, kFolderInbox, job->jobId, inboxDir) != 0 ||
      MakeJobPath(KTRootDir, user->email, kFolderIncoming, job->jobId, incomingDir) != 0) {
    Log(40, "job path too long for [%s]\n", job->jobId.c_str());
    return 0;
  }
  // A stray entry in "Inbox" does not end the matter here: the job then goes through the same
  // "Incoming" test as a new one.
  if (HoldsReceivedJob(inboxDir)) {
    Log(10, "%s got las time\n", inboxDir.c_str());
    return 0;
  }
  // The directory alone marks the job as announced before; its info file is not examined.
  if (DirExists(incomingDir)) {
    Log(10, "%s Got Las time\n", incomingDir.c_str());
    return 0;
  }
  std::string infoPath;
  // Joined before the directory is made, so a path that is too long leaves nothing behind on disk.
  if (JoinPath(incomingDir, kJobInfoFile, infoPath) != 0) return 0;
  // made records whether this call created the directory. Only then is it removed when the info
  // cannot be written, so a directory that came from elsewhere is not deleted.
  const bool made = KTMkDir(incomingDir, 0755) == 0;
  if (WriteJobInfo(job, infoPath) != 0) {
    // A directory without its info would hide the job from every later announcement.
    if (made) RemoveTree(incomingDir);
    Log(40, "can't store the new job %s\n", job->jobId.c_str());
    return 0;
  }
  // Raised only once the info file is written, so whoever reacts to these finds the job in place.
  // gMsgNumChanged counts up by one per job, while gNeedSync stays 1 however many are stored.
  gNeedSync.store(1);
  gMsgNumChanged.fetch_add(1);
  Log(30, "got a new job %s\n", job->jobId.c_str());
  return 1;
}

// Listed server verdicts are logged and shown in a box, whereas the socket, network and
// unknown-error codes are only logged. KeepAlive returns failures of the exchange before it gets
// here.
void ShowVerdict(int retCode, const User* user) {
  const char* email = user->email.c_str();
  // snprintf bounds the text to this buffer, so a very long account name shortens the message
  // instead of overrunning it.
  char text[1024];
  switch (retCode) {
    case KT_SVR_RET_AUTO_LOGOFF:
      Log(40, "KeepAlive: KT_SVR_RET_AUTO_LOGOFF\n");
      std::snprintf(text, sizeof text,
                    "The account %s is being used on another machine. You can continue to use Cargolane on "
                    "this machine only when there's no Cargolane activities on the other machine.\n",
                    email);
      EngineMessageBox(text, kServerCaption, KT_MB_OK);
      break;
    case KT_SVR_RET_TASK_BUSY:
      Log(40, "KeepAlive: KT_SVR_RET_TASK_BUSY\n");
      std::snprintf(text, sizeof text, "%s has a task busy on another machine\n", email);
      EngineMessageBox(text, kServerCaption, KT_MB_OK);
      break;
    case KT_SVR_RET_PASSWD_ERR:
      Log(40, "KeepAlive: KT_SVR_RET_PASSWD_ERR\n");
      std::snprintf(text, sizeof text, "%s account not activated or password error.\n", email);
      EngineMessageBox(text, kServerCaption, KT_MB_OK);
      break;
    case KT_SVR_RET_DB_FAILED:
      Log(40, "KeepAlive: KT_SVR_RET_DB_FAILED\n");
      EngineMessageBox("Sorry, Cargolane has encountered a database error. Please try again later",
                       kServerCaption, KT_MB_OK);
      break;
    case KT_SVR_RET_NEED_SW_UPGRADE:
      Log(40, "KeepAlive: KT_SVR_RET_NEED_SW_UPGRADE\n");
      EngineMessageBox("Good news, there's a new and improved version of Cargolane available. Please go to " +
                           WebSiteAddress() + " for your upgrade\n",
                       kServerCaption, KT_MB_OK);
      break;
    case KT_ERROR_SOCKET:
      Log(40, "KeepAlive: KT_ERROR_SOCKET\n");
      break;
    case KT_ERROR_UNKNOWN_ERROR:
      Log(40, "KeepAlive: KT_ERROR_UNKNOWN_ERROR\n");
      break;
    case KT_ERROR_NETWORK_SENDING:
      Log(40, "KeepAlive: KT_ERROR_NETWORK_SENDING\n");
      break;
    case KT_ERROR_NETWORK_RECEIVING:
      Log(40, "KeepAlive: KT_ERROR_NETWORK_RECEIVING\n");
      break;
    case KT_INVALID_SOCKET:
      Log(40, "KeepAlive: KT_INVALID_SOCKET\n");
      break;
    default:
      // A code without a case of its own ends in the advice to reinstall, so a new server code for
      // which that is wrong needs its own case above.
      Log(40, "KeepAlive: Unknown retCode = %d\n", retCode);
      EngineMessageBox("Sorry, there is a problem with your current version of Cargolane. Please visit " +
                           WebSiteAddress() + " and reinstall",
                       "Message", KT_MB_OK);
      break;
  }
}

}  // namespace

int ReadOneJob(std::string_view text, User* user, Job* job, const std::string& uid,
               const std::string& password) {
  (void)uid;
  (void)password;
  // Offset into text of the next unread line. After lines of 20 and 15 characters the third is
  // read from 35, and the final value is what the caller adds to its cursor.
  int consumed = 0;
  std::string line, value;
  for (;;) {
    if (!GetLineFromTextBuf(text.substr(static_cast<size_t>(consumed)), line, kLineMax)) {
      Log(40, "in ReadOneJob, readline retur NULL\n");
      // job may be partly filled at this point; ReadKeepAliveReply frees it without storing it.
      return KT_ERROR_UNKNOWN_ERROR;
    }
    consumed += static_cast<int>(line.size());
    if (MatchKey(line, KEY_SENDER_ACCT, value)) {
      SetJobText(job->senderAcct, value, kJobTextCap);
      LogText(KEY_SENDER_ACCT, job->senderAcct);
    } else if (MatchKey(line, KEY_DATA_ROUTER_IP, value)) {
      SetJobText(job->dataRouterIp, value, kJobTextCap);
      LogText(KEY_DATA_ROUTER_IP, job->dataRouterIp);
    } else if (MatchKey(line, KEY_DATA_ROUTER_PORT, value)) {
      job->dataRouterPort = std::atoi(value.c_str());
      Log(10, "%s [%d]\n", "DataRouterPort: ", job->dataRouterPort);
    } else if (MatchKey(line, KEY_CHECKSUM, value)) {
      SetJobText(job->checksum, value, kJobTextCap);
      LogText(KEY_CHECKSUM, job->checksum);
    } else if (MatchKey(line, KEY_FILE_SIZE, value)) {
      // atol, kept in the record's signed 32 bits.
      job->fileSize = static_cast<int32_t>(std::atol(value.c_str()));
      // The size goes through uint32_t so that widening does not extend the sign: a stored -1 is
      // logged as 4294967295.
      Log(10, "%s [%lu]\n", "FileSize: ", static_cast<unsigned long>(static_cast<uint32_t>(job->fileSize)));
    } else if (MatchKey(line, KEY_BEGIN_TIME, value)) {
      SetJobText(job->issueTime, value, kJobTextCap);
      LogText(KEY_BEGIN_TIME, job->issueTime);
    } else if (MatchKey(line, KEY_EXPIRE_TIME, value)) {
      SetJobText(job->expireTime, value, kJobTextCap);
      LogText(KEY_EXPIRE_TIME, job->expireTime);
    } else if (MatchKey(line, KEY_ENCRYPT_ALG, value)) {
      job->encalg = std::atoi(value.c_str());
      Log(10, "%s [%lu]\n", "EncryptAlg: ", static_cast<unsigned long>(static_cast<uint32_t>(job->encalg)));
    } else if (MatchKey(line, KEY_ENCRYPT_KEY, value)) {
      // The payload key is a secret: stored, never logged.
      SetJobText(job->enckey, value, kEncKeyCap);
    } else if (ReadRouterWindowLine(line, job->routerWindow)) {
      Log(10, "%s [%d]\n", "RouterWindow: ", job->routerWindow);
    } else if (ReadPackageDigestLine(line, job->packageDigest)) {
      Log(10, "%s [%s]\n", "PackageDigest: ", job->packageDigest.c_str());
    } else if (MatchKey(line, KEY_JOB_ID, value)) {
      // JobId closes the block, so the job's other lines have to stand before it; whatever follows
      // is left in the text for the next call.
      SetJobText(job->jobId, value, kJobIdCap);
      LogText(KEY_JOB_ID, job->jobId);
      break;
    }
  }
  // The local account is the job's one receiver.
  job->nReceivers = 1;
  SetJobText(job->receiverAcct[0], user->userAcct, kJobTextCap);
  const size_t slash = user->userAcct.rfind('/');
  SetJobText(job->receiverEmail[0],
             slash == std::string::npos ? std::string_view(user->userAcct)
                                        : std::string_view(user->userAcct).substr(0, slash),
             kJobTextCap);
  job->uIndex = 1;
  return consumed;
}

int ReadKeepAliveReply(HQReply& reply, User* user, const std::string& uid, const std::string& password) {
  // Cleared only here, after an accepted reply, so a failed or refused keep-alive sends Start
  // again the next time.
  if (user->startFlag.load() != 0) user->startFlag.store(0);
  int nMail = 0;
  std::string line, value;
  while (reply.NextLine(line)) {
    Log(10, "[%s]\n", RedactSecrets(line).c_str());
    if (MatchKey(line, KEY_QUOTA, value)) {
      user->quota.store(std::atoi(value.c_str()));
      Log(20, "%s %dK\n", "Quota: ", user->quota.load());
    } else if (MatchKey(line, KEY_N_MAIL, value)) {
      nMail = std::atoi(value.c_str());
      Log(10, "%s [%d]\n", "nMail: ", nMail);
      // The job blocks begin right after this line, so reading on would swallow the first of them.
      // If nMail is missing, zero or not a number, no block is read.
      break;
    }
  }
  int stored = 0;
  for (int i = 0; i < nMail; ++i) {
    Job job;
    InitJob(&job);
    // ReadOneJob works on the unread rest without moving the cursor; the cursor is advanced below,
    // and only for a complete block.
    const int n = ReadOneJob(reply.Rest(), user, &job, uid, password);
    // Without its end, a broken block gives no position for the next one, so the loop stops. Jobs
    // stored before it stay stored and are counted.
    if (n < 0) {
      FreeJob(&job);
      break;
    }
    reply.cursor += static_cast<size_t>(n);
    Log(10, "i=%d, jb->jobId=%s]\n", i, job.jobId.c_str());
    stored += StoreAnnouncedJob(user, &job);
    // InitJob and FreeJob are paired within each pass, on the early exit as well.
    FreeJob(&job);
  }
  // The offer of waiting (control/wait_exchange.h) follows the job blocks.
  int32_t hold = 0;
  std::string line2;
  while (reply.NextLine(line2)) {
    if (ReadWaitOfferLine(line2, hold)) break;
  }
  // Written after every accepted keep-alive: a reply without an offer stores 0 and so withdraws an
  // earlier one.
  gServiceWaitSeconds.store(hold);
  return stored;
}

int KeepAlive(User* user, const std::string& uid, const std::string& password) {
  Log(30, "start to contact server\n");
  if (user == nullptr) return KT_ERROR_GENERIC;
  uint32_t freeKB = 0;
  // If the free space cannot be read, the figure from the last successful reading stays and is
  // sent again.
  if (GetFreeDiskKB(KTRootDir, &freeKB) >= 0) gDiskSpaceKB.store(freeKB);

  HQRequest req(CMD_KEEP_ALIVE);
  req.Add(KEY_UID, uid);
  // Read once, so the value tested and the value sent are the same even if the atomic changes in
  // between.
  const int32_t start = user->startFlag.load();
  if (start != 0) req.AddSigned(KEY_START, start);
  req.Add(KEY_PASSWORD, password);
  req.Add(KEY_MACHINE_ID, gMachineId);
  req.Add(KEY_CLIENT_TYPE, "0");
  req.AddUnsigned(KEY_DISK_SPACE, gDiskSpaceKB.load());

  HQReply reply;
  const int rc = HQExchange(req, "ret [%d]\n", reply);
  // Failures of the exchange go back without a box, and startFlag stays set for the next try.
  if (rc != 0) return rc;
  if (reply.retCode == KT_SVR_RET_OK) {
    // The number of stored jobs is not passed on; the caller gets the server's code either way.
    ReadKeepAliveReply(reply, user, uid, password);
  } else {
    ShowVerdict(reply.retCode, user);
  }
  return reply.retCode;
}
