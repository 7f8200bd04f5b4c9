#include "runner/worker.h"

#include <climits>
#include <ctime>
#include <mutex>
#include <string>

#include "control/job_commands.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/engine_lock.h"
#include "model/globals.h"
#include "package/inbox_unpack.h"
#include "platform/file_layer.h"
#include "runner/inbox_unpack.h"
#include "runner/job_cleanup.h"
#include "store/folder_maps.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "transfer/cipher.h"
#include "transfer/data_conn.h"
#include "transfer/download.h"
#include "transfer/upload.h"

namespace {

constexpr uint32_t kHttpCloseFlag = 8;  // the router closes the connection after this reply
constexpr char kClientCaption[] = "Client Message";

void CloseDataFile(Job* job) {
  if (job->dataFile != nullptr) {
    KTFclose(job->dataFile);
    job->dataFile = nullptr;
  }
}

// Sets sleepLeft to seconds and sleeps in one-second steps until it has run out (sleepLeft + 1
// steps; CheckNow may lower it meanwhile). With watchCancel a cancellation ends the wait early and
// 1 is returned; otherwise 0.
int WaitSeconds(Job* job, uint32_t seconds, bool watchCancel) {
  job->sleepLeft = seconds;
  uint32_t old = 0;
  do {
    gWorkerOps.sleepOneSecond();
    if (watchCancel && job->cancelRequested.load() != 0) return 1;
    old = job->sleepLeft.load();
    while (old > 0 && !job->sleepLeft.compare_exchange_weak(old, old - 1)) {
    }
  } while (old > 0);
  return 0;
}

// Internal status of a worker whose status change could not be saved: the run ends, and the job
// resumes from the status stored in its info file.
constexpr int32_t kStatusNotSaved = INT32_MIN;

// Saves status; returns it, or kStatusNotSaved when the info file does not hold it afterwards (the
// record's status is then the stored one, SaveJobStatus). A cancellation goes on in memory even
// when its status cannot be stored: its end removes the job directory, which needs no info file.
int32_t Save(Job* job, int32_t status) {
  if (SaveJobStatus(job, status) == 0 || GetJobStatus(job) == status) return status;
  if (status == JOB_CANCEL_REQUESTED || status == JOB_CANCELLED) {
    EngineLock lock(gJobMutex);
    job->status = status;
    return status;
  }
  return kStatusNotSaved;
}

// The end of a run whose status change could not be saved: the job keeps its directory and its
// stored status (a final one moves it as usual), the slot is freed, and no scan is asked for: the
// periodic one (or the next start) loads the job again from its info file.
void StopUnsaved(Job* job) {
  const int32_t stored = GetJobStatus(job);
  Log(40, "job %s stops with its stored status %d: a status change could not be saved\n", job->jobId.c_str(),
      stored);
  CleanupJob(job);
  if (IsFinalStatus(stored) != 0) gMsgNumChanged.fetch_add(1);
  Log(20, "end of poll thread\n");
}

// The retry wait after a failed attempt: saves status, waits 61 seconds. Returns 1 when the user
// cancelled meanwhile (status 80 saved), 2 when status could not be saved (no wait), else 0.
int RetryWait(Job* job, int32_t status) {
  if (Save(job, status) == kStatusNotSaved) return 2;
  Log(20, "begin to sleep....\n");
  if (WaitSeconds(job, kRetryWaitSeconds, true) != 0) {
    Log(30, "got cancellation req2 for %s\n", job->jobId.c_str());
    Save(job, JOB_CANCEL_REQUESTED);
    return 1;
  }
  Log(20, "wake up\n");
  return 0;
}

// Steps the transfer of a job with status 40 until it leaves the transfer; returns the status it
// leaves with (saved): 50, a failure code after the last retry wait, -540 or 80; kStatusNotSaved
// when a status could not be saved.
int32_t TransferStage(Job* job) {
  // Between successful steps, which follow each other without pause, the expiry time (whole
  // seconds) is read at most once a second; after a wait it is read again.
  time_t expiryCheckedAt = -1;
  int expired = 0;
  for (;;) {
    if (job->cancelRequested.load() != 0) {
      Log(30, "got cancellation req1 for %s\n", job->jobId.c_str());
      return Save(job, JOB_CANCEL_REQUESTED);
    }
    int32_t status = 0;
    if (const time_t now = time(nullptr); now != expiryCheckedAt) {
      expired = IsJobExpiredAt(job, now);
      expiryCheckedAt = now;
    }
    if (expired) {
      const std::string text = "job " + job->jobId + " expired";
      Log(40, "%s\n", text.c_str());
      status = JOB_EXPIRED;
      job->retryTimes = kMaxRetryWaits;
      EngineMessageBox(text, kClientCaption, KT_MB_OK);
    } else {
      const int withLogin = (job->dataSocket == -1 || gNeedTunneling.load() == 10) ? 1 : 0;
      if (job->dataSocket == -1 && gWorkerOps.connectDataSock(job) != 0) {
        Log(20, "ConnectDataSock failed\n");
        status = KT_ERROR_SOCKET;
      }
      if (status == 0) {
        status = job->uIndex == -1 ? gWorkerOps.uploadStep(job, withLogin)
                                   : gWorkerOps.downloadStep(job, withLogin);
      }
      if (status < 0) {
        Log(10, "error, close connection\n");
        CloseDataConnection(job);
        CloseDataFile(job);
      }
      if (status == 0) {
        Log(10, "tunnel flag: %d\n", static_cast<int>(job->httpFlags));
        if ((job->httpFlags & kHttpCloseFlag) != 0) {
          Log(10, "ok, close Http\n");
          CloseDataConnection(job);
          job->httpFlags = 0;
        }
        continue;
      }
    }
    if (!IsNetworkError(status) && !IsRetryError(status)) return Save(job, status);
    if (job->retryTimes >= kMaxRetryWaits) return Save(job, status);
    ++job->retryTimes;
    const int waited = RetryWait(job, status);
    if (waited == 1) return JOB_CANCEL_REQUESTED;
    if (waited == 2) return kStatusNotSaved;
    expiryCheckedAt = -1;
  }
}

// Reports status 60, -331 or 80 to the control server. Returns the status after the report: 70 or
// 90 when accepted, 90 or -620 after MAX_HQ_RETRY_TIMES refusals, status unchanged when the
// account has no slot or the job expired while waiting.
int32_t ReportStage(Job* job, int32_t status) {
  const std::string& account = JobLocalAccount(job);
  std::string uid;
  std::string password;
  if (GetUserCredentials(account, &uid, &password) == 0) {
    Log(40, "couldn't find user ID & passwd for [%s]\n", account.c_str());
    return status;
  }
  for (int attempt = 0; attempt < MAX_HQ_RETRY_TIMES; ++attempt) {
    if (status == JOB_CANCEL_REQUESTED) {
      if (gWorkerOps.cancelJob(uid, password, job->jobId, job->uIndex == -1) == KT_SVR_RET_OK) {
        return JOB_CANCELLED;
      }
    } else if (job->uIndex != -1) {
      if (gWorkerOps.fileReceived(uid, password, job->jobId) == KT_SVR_RET_OK) return JOB_REPORTED;
    } else {
      std::string letterPath;
      JoinPath(job->jobDir, kJobLetterFile, letterPath);
      ReadLetter(letterPath, job);
      const std::string subject = job->subject.value_or(std::string());
      const std::string body = job->body.value_or(std::string());
      if (gWorkerOps.fileUploaded(uid, password, job->jobId, subject, body) == KT_SVR_RET_OK) {
        job->stateFlags |= 1u;
        return JOB_REPORTED;
      }
    }
    WaitSeconds(job, kReportWaitSeconds, false);
    if (IsJobExpired(job)) {
      Log(40, "couldn't notify server status before job is expired\n");
      return status;
    }
  }
  Log(20, "reached MAX_HQ_RETRY_TIMES, report not sent yet\n");
  return status == JOB_CANCEL_REQUESTED ? JOB_CANCELLED : JOB_REPORT_FAILED;
}

// Throws a received package away after a failed checksum so that it is downloaded afresh.
void DropPackage(Job* job) {
  CloseDataConnection(job);
  CloseDataFile(job);
  std::string dataPath;
  JoinPath(job->jobDir, kJobDataFile, dataPath);
  if (KTUnlink(dataPath) != 0) LogSysError("unlink");
  job->fileOffset = 0;
}

// The account store of a job directory .../account/folder/job.
std::string AccountStoreOf(const std::string& jobDir) {
  size_t end = jobDir.find_last_of(kPathSep);
  if (end == std::string::npos || end == 0) return std::string();
  end = jobDir.find_last_of(kPathSep, end - 1);
  if (end == std::string::npos) return std::string();
  return jobDir.substr(0, end);
}

// The status the info file at infoPath holds after a failed write: a backup that holds the whole
// new text is put in place of an "info" the write left unreadable (a rename, which needs no room).
// previous when neither can be read.
int32_t StoredStatus(const std::string& infoPath, int32_t previous) {
  Job stored;
  InitJob(&stored);
  if (getJobFromFile(infoPath, &stored) == 0) return stored.status.load();
  const std::string backup = infoPath + ".bak";
  if (getJobFromFile(backup, &stored) == 0 && KTRename(backup, infoPath) == 0) {
    Log(30, "[%s] put back from its backup\n", infoPath.c_str());
    return stored.status.load();
  }
  Log(40, "neither [%s] nor its backup can be read\n", infoPath.c_str());
  return previous;
}

// A received package that failed its check on every download: its bytes are thrown away (no
// command may unpack them and the sender still holds the originals), the message stays in "Inbox"
// marked damaged with the letter as far as it could be read, and the person is told once.
void TellDamaged(const std::string& inboxDir, const std::string& jobId, const std::string& sender) {
  DropDamagedPackage(inboxDir);
  Job letter;
  InitJob(&letter);
  std::string letterPath;
  if (JoinPath(inboxDir, kJobLetterFile, letterPath) == 0) ReadLetter(letterPath, &letter);
  const std::string subject = letter.subject.value_or(std::string());
  FreeJob(&letter);
  const std::string text = "The message \"" + subject + "\" from " + sender + " arrived damaged (job " + jobId +
                           "): its package failed its check on every download, so none of its attachments "
                           "were saved. Ask the sender to send it again.";
  Log(40, "%s\n", text.c_str());
  EngineMessageBox(text, kClientCaption, KT_MB_OK);
}

}  // namespace

int SaveJobStatus(Job* job, int32_t status) {
  EngineLock lock(gJobMutex);
  const int32_t previous = job->status.load();
  job->status = status;
  std::string infoPath;
  if (job->jobDir.empty() || JoinPath(job->jobDir, kJobInfoFile, infoPath) != 0) {
    Log(40, "job %s has no directory to save its status in\n", job->jobId.c_str());
    return -1;
  }
  Log(20, "to save it to [%s]...", infoPath.c_str());
  const int rc = WriteJobInfo(job, infoPath);
  if (rc != 0) {
    Log(40, "can't save status %d of job %s in [%s]: %d\n", status, job->jobId.c_str(), infoPath.c_str(), rc);
    job->status = StoredStatus(infoPath, previous);
    return rc;
  }
  Log(20, "done\n");
  return 0;
}

void WorkerThreadFunc(Job* job) {
  Log(20, "enter WorkerThreadFunc\n");
  int32_t status = GetJobStatus(job);
  const bool incoming = job->uIndex != -1;

  // Transfer, then verification; a received package that fails its checksum goes round again.
  int failedVerifications = 0;
  for (;;) {
    if (status == JOB_TRANSFER) status = TransferStage(job);
    if (status != JOB_TRANSFERRED) break;
    status = gWorkerOps.verifyDownload(job);
    if (status != JOB_CHECKSUM_FAILED || !incoming) break;
    ++failedVerifications;
    if (failedVerifications >= kMaxPackageVerifications) {
      Log(40, "package of job %s failed its checksum %d times, report it\n", job->jobId.c_str(),
          failedVerifications);
      break;
    }
    Log(40, "package of job %s failed its checksum, download it again\n", job->jobId.c_str());
    DropPackage(job);
    ++job->retryTimes;
    status = JOB_TRANSFER;
    const int waited = RetryWait(job, status);
    if (waited == 1) status = JOB_CANCEL_REQUESTED;
    if (waited == 2) status = kStatusNotSaved;
  }
  if (status == kStatusNotSaved) {
    StopUnsaved(job);
    return;
  }

  // A received package reported with a failed checksum is one that arrived damaged.
  const bool damaged = incoming && status == JOB_CHECKSUM_FAILED;
  if (status == JOB_VERIFIED || status == JOB_CHECKSUM_FAILED || status == JOB_CANCEL_REQUESTED) {
    status = ReportStage(job, status);
  }
  if (IsFinalStatus(status) == 0) Log(40, "should be code for quit, instead it's %d\n", status);
  Log(20, "quit thread with %d, retry = %d\n", status, static_cast<int>(job->retryTimes));
  if (Save(job, status) == kStatusNotSaved) {
    StopUnsaved(job);
    return;
  }

  const bool cancelled = job->cancelRequested.load() != 0;
  if (cancelled) Log(30, "JobThread: I just got signal and I'll cancel the job\n");

  // The clean-up releases the record: keep what is needed afterwards.
  const std::string jobId = job->jobId;
  bool unpackDue = false;
  std::string inboxDir;
  // Only a finished job reaches "Inbox"; a cancelled one is deleted, any other stays in "Incoming".
  const bool inInbox = IsFinalStatus(status) != 0 && status != JOB_CANCELLED;
  const std::string sender = job->senderEmail;
  if (incoming && inInbox &&
      (damaged || IncomingMapsNameSender(job->senderEmail.c_str()) == 0)) {
    // The job's Inbox directory beside its folder, found by name: after the move the job directory
    // is gone, so a path through it and ".." would no longer resolve.
    std::string inboxFolder;
    if (JoinPath(AccountStoreOf(job->jobDir), kFolderInbox, inboxFolder) == 0 &&
        JoinPath(inboxFolder, jobId, inboxDir) == 0) {
      if (damaged) {
        // Marked damaged from its first moment in "Inbox": nothing ever unpacks it.
        job->stateFlags |= kJobStateDamaged;
      } else {
        unpackDue = true;
        // The message reaches "Inbox" marked as not unpacked; the unpacking clears the mark.
        job->stateFlags |= kJobStateNotUnpacked;
      }
    }
  }

  CleanupJobEx(job, damaged ? 1 : 0);

  if (unpackDue) UnpackReceivedJob(inboxDir, jobId, status != JOB_EXPIRED);
  if (damaged && inInbox && !inboxDir.empty()) TellDamaged(inboxDir, jobId, sender);
  if (!cancelled) SetNeedSync();
  if (IsFinalStatus(status) != 0) gMsgNumChanged.fetch_add(1);
  Log(20, "end of poll thread\n");
}
