/*
 * Manages the life of a Job record and answers questions about it: start values, release, copying,
 * the attachment list, expiry, the local account and the classes of its codes. InitJob must run
 * before a record is used; ResetJob makes a used one ready again. The socket and the open file are
 * only plain handles here, closed by whoever runs the transfer. The code tests at the end sort
 * results and statuses into groups that do not overlap.
 */
#include "model/job.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "log/log.h"
#include "platform/file_layer.h"

// Cuts by bytes and reports nothing: with a cap of 3, "abcdef" is stored as "abc".
void SetJobText(std::string& field, std::string_view value, size_t cap) {
  field.assign(value.substr(0, cap));
}

Job* InitJob(Job* job) {
  job->stateFlags = 0;
  job->jobId.clear();
  job->senderAcct.clear();
  job->senderEmail.clear();
  job->nReceivers = 0;
  for (std::string& s : job->receiverAcct) s.clear();
  for (std::string& s : job->receiverEmail) s.clear();
  job->checksum.clear();
  job->fileSize = 0;
  job->dataRouterIp.clear();
  job->dataRouterPort = 80;
  job->routerWindow = 0;
  job->packageDigest.clear();
  job->issueTime.clear();
  job->expireTime.clear();
  job->retryTimes = 0;
  job->sleepLeft = 0;
  job->status = JOB_FREE;
  job->attachments.reset();
  job->subject.reset();
  job->body.reset();
  job->cancelRequested = 0;
  job->dataSocket = -1;
  job->jobDir.clear();
  job->httpFlags = 0;
  job->dataViaProxy = false;
  job->fileOffset = -1;
  job->uIndex = 0;
  job->dataFile = nullptr;
  job->version = kJobVersion;
  job->encalg = 0;
  job->enckey.clear();
  job->cipherState.reset();
  return job;
}

// Leaves dataSocket and dataFile as they are. The zeros set here are not the start values
// (fileOffset is 0, not -1), so InitJob must follow before the record is used again.
void FreeJob(Job* job) {
  // Strings are swapped out rather than cleared so that their storage is really released.
  auto release = [](std::string& s) { std::string().swap(s); };
  job->stateFlags = 0;
  release(job->jobId);
  release(job->senderAcct);
  release(job->senderEmail);
  job->nReceivers = 0;
  for (std::string& s : job->receiverAcct) release(s);
  for (std::string& s : job->receiverEmail) release(s);
  release(job->checksum);
  job->fileSize = 0;
  release(job->dataRouterIp);
  job->dataRouterPort = 0;
  release(job->issueTime);
  release(job->expireTime);
  job->retryTimes = 0;
  job->sleepLeft = 0;
  job->status = JOB_FREE;
  job->attachments.reset();
  job->subject.reset();
  job->body.reset();
  job->cancelRequested = 0;
  release(job->jobDir);
  job->httpFlags = 0;
  job->dataViaProxy = false;
  job->fileOffset = 0;
  job->uIndex = 0;
  release(job->version);
  job->encalg = 0;
  // The key text is overwritten before its storage goes back to the heap.
  for (char& c : job->enckey) c = '\0';
  release(job->enckey);
  job->cipherState.reset();
}

// InitJob overwrites dataSocket and dataFile without closing them, so both must be closed before
// this call.
void ResetJob(Job* job) {
  FreeJob(job);
  InitJob(job);
}

// Copies what describes the job, not its run: the socket, open file, cipher state, fileOffset,
// sleepLeft, cancelRequested and the HTTP and proxy flags of dst stay unchanged.
void CopyJobFields(Job* dst, const Job& src) {
  if (dst == &src) return;
  dst->stateFlags = src.stateFlags;
  dst->jobId = src.jobId;
  dst->senderAcct = src.senderAcct;
  dst->senderEmail = src.senderEmail;
  dst->nReceivers = src.nReceivers;
  dst->receiverAcct = src.receiverAcct;
  dst->receiverEmail = src.receiverEmail;
  dst->checksum = src.checksum;
  dst->fileSize = src.fileSize;
  dst->dataRouterIp = src.dataRouterIp;
  dst->dataRouterPort = src.dataRouterPort;
  dst->routerWindow = src.routerWindow;
  dst->packageDigest = src.packageDigest;
  dst->issueTime = src.issueTime;
  dst->expireTime = src.expireTime;
  dst->retryTimes = src.retryTimes;
  dst->status = src.status.load();
  dst->attachments = src.attachments;
  dst->subject = src.subject;
  dst->body = src.body;
  dst->jobDir = src.jobDir;
  dst->uIndex = src.uIndex;
  dst->version = src.version;
  dst->encalg = src.encalg;
  dst->enckey = src.enckey;
}

void NewAttachmentList(Job* job) {
  job->attachments.emplace();
}

void FreeAttachmentList(Job* job) {
  job->attachments.reset();
}

// Puts the new entry first, so the list runs from newest to oldest. Both limits are tested before
// anything moves, so a -1 leaves the list unchanged. A folder or a path that cannot be read is
// still added, with size 0, and a size above 2147483647 is stored as that number.
int PushAttachment(const std::string& path, AttachmentList* list) {
  if (list->count >= kMaxAttachments) {
    Log(40, "already have too many attachments\n");
    return -1;
  }
  if (path.size() > kAttNameCap) {
    Log(40, "attachment path too long [%zu]\n", path.size());
    return -1;
  }
  int32_t size = 0;
  KTStatInfo info;
  if (KTStat(path, &info) == 0 && !info.isDir) {
    size = info.size > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                           : static_cast<int32_t>(info.size);
  }
  int32_t count = list->count < 0 ? 0 : list->count;
  // Runs from the end down, so that each entry moves into a place already vacated; upwards, the
  // first would overwrite the rest.
  for (int32_t i = count; i > 0; --i) {
    list->names[i] = std::move(list->names[i - 1]);
    list->sizes[i] = list->sizes[i - 1];
  }
  list->names[0] = path;
  list->sizes[0] = size;
  list->count = count + 1;
  return 0;
}

// Removes the front entry, the one pushed last: a, b, c becomes b, c, and the vacated third place
// is cleared.
void PopAttachment(AttachmentList* list) {
  if (list->count <= 0) return;
  int32_t count = list->count > kMaxAttachments ? kMaxAttachments : list->count;
  for (int32_t i = 0; i + 1 < count; ++i) {
    list->names[i] = std::move(list->names[i + 1]);
    list->sizes[i] = list->sizes[i + 1];
  }
  list->names[count - 1].clear();
  list->sizes[count - 1] = 0;
  list->count = count - 1;
}

// Only the first character decides. A leading 'Q' also gives 0, but is logged as a notable event
// instead of an error.
int IsServerJobId(const std::string& text) {
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    Log(10, "job id [%s] looks OK\n", text.c_str());
    return 1;
  }
  if (!text.empty() && text[0] == 'Q') {
    Log(30, "temp job id [%s]\n", text.c_str());
  } else {
    Log(40, "job id [%s] is invalid\n", text.c_str());
  }
  return 0;
}

int IsJobExpiredAt(const Job* job, time_t now) {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(job->expireTime.c_str(), "%02d-%02d-%04d %02d:%02d:%02d", &day, &month, &year, &hour,
                  &minute, &second) != 6) {
    // An unreadable time counts as not expired, so the job goes on.
    Log(40, "bad expire time [%s] of job [%s]\n", job->expireTime.c_str(), job->jobId.c_str());
    return 0;
  }
  struct tm utc {};
  if (gmtime_r(&now, &utc) == nullptr) return 0;
  const int current[6] = {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                          utc.tm_hour,        utc.tm_min,     utc.tm_sec};
  const int expiry[6] = {year, month, day, hour, minute, second};
  // Compares in UTC from the year down, and the first difference decides. With expiry "01-02-2025
  // 00:00:00" and now 31 January 2025 23:59:59, the years match and month 1 is below 2, so the
  // result is 0. The exact second of expiry is not yet expired.
  for (int i = 0; i < 6; ++i) {
    if (current[i] != expiry[i]) return current[i] > expiry[i] ? 1 : 0;
  }
  return 0;
}

int IsJobExpired(const Job* job) {
  return IsJobExpiredAt(job, time(nullptr));
}

// uIndex -1 means the sender, and 1 to nReceivers a receiver counted from 1, so 2 reads
// receiverAcct[1]. Anything else, 0 included, yields an empty string that outlives the call.
const std::string& JobLocalAccount(const Job* job) {
  static const std::string kNone;
  if (job->uIndex == -1) return job->senderAcct;
  if (job->uIndex >= 1 && job->uIndex <= job->nReceivers && job->uIndex <= kMaxReceivers) {
    return job->receiverAcct[job->uIndex - 1];
  }
  Log(40, "job [%s] has no local account (uIndex %d)\n", job->jobId.c_str(), job->uIndex);
  return kNone;
}

// The result counts from 1, as uIndex does, which leaves 0 free to mean no match.
int ReceiverIndex(const std::string& account, const Job* job) {
  int n = job->nReceivers > kMaxReceivers ? kMaxReceivers : job->nReceivers;
  for (int i = 0; i < n; ++i) {
    Log(20, "to compare [%s] w/ [%s]\n", account.c_str(), job->receiverAcct[i].c_str());
    if (account == job->receiverAcct[i]) return i + 1;
  }
  return 0;
}

int IsNetworkError(int32_t code) {
  return code == KT_ERROR_SOCKET || code == KT_ERROR_NETWORK_SENDING || code == KT_ERROR_NETWORK_RECEIVING;
}

int IsRetryError(int32_t code) {
  return code == KT_ERROR_DISK_WRITE || code == KT_ERROR_DISK_FULL || code == KT_ERROR_UNKNOWN_ERROR ||
         code == KT_ERROR_SEEK || code == KT_ERROR_FILE;
}

int IsReportStatus(int32_t code) {
  return code == JOB_TRANSFERRED || code == JOB_CHECKSUM_FAILED || code == JOB_VERIFIED ||
         code == JOB_CANCEL_REQUESTED;
}

// JOB_EXPIRED and KT_ERROR_EXPIRED are both -540, so that result code also counts as final here.
int IsFinalStatus(int32_t code) {
  return code == JOB_REPORTED || code == JOB_REPORT_FAILED || code == JOB_EXPIRED || code == JOB_CANCELLED;
}
