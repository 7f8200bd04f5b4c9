#include "runner/job_cleanup.h"

#include <mutex>
#include <string>

#include "log/log.h"
#include "model/engine_lock.h"
#include "model/globals.h"
#include "package/package_reader.h"
#include "platform/file_layer.h"
#include "runner/worker_ops.h"
#include "store/folder_maps.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {

// A finished incoming job goes to "Inbox" with its letter and attachment list taken out of the
// package (the info then lists the attachments), or to "Temp" for the incoming folder sync. The
// results of these steps do not change what follows: an expired job keeps whatever part of the
// package it holds. Runs before gJobMutex is taken: reading the package may take long, and the
// directory is this job's alone while its slot holds it (a scan skips a job in a slot). Returns
// 1 when the job goes to "Temp".
int PrepareIncoming(Job* job, int forceInbox) {
  const int mapped =
      forceInbox != 0 ? 0 : IncomingMapsNameSender(job->senderEmail.c_str());
  if (mapped != 0) return 1;
  std::string dataPath;
  std::string letterPath;
  std::string infoPath;
  JoinPath(job->jobDir, kJobDataFile, dataPath);
  JoinPath(job->jobDir, kJobLetterFile, letterPath);
  JoinPath(job->jobDir, kJobInfoFile, infoPath);
  ExtractLetter(dataPath, letterPath);
  LoadAttachmentList(dataPath, job);
  WriteJobInfo(job, infoPath);
  return 0;
}

// Under gJobMutex: moves the finished job's directory to its folder, or renames a cancelled one for
// deletion (its new path in *doomed; deleted at once when the rename fails).
void MoveOrMark(Job* job, int32_t status, int toTemp, std::string* doomed) {
  if (IsFinalStatus(status) == 0) return;
  if (status == JOB_CANCELLED) {
    Log(30, "Cleanup Job: it's a CANCELLED job\n");
    const std::string renamed = job->jobDir + ".rm";
    if (KTRenameNoReplace(job->jobDir, renamed) == 0) {
      *doomed = renamed;
    } else {
      RemoveTree(job->jobDir);
    }
  } else if (job->uIndex != -1) {
    Log(30, "it's a finished INCOMING job\n");
    MoveJob(job, job->jobDir, toTemp != 0 ? kFolderTemp : kFolderInbox, 0);
  } else {
    Log(30, "it's a finished OUTGOING job\n");
    MoveJob(job, job->jobDir, kFolderSent, 1);
  }
}

}  // namespace

int CleanupJob(Job* job) {
  return CleanupJobEx(job, 0);
}

int CleanupJobEx(Job* job, int forceInbox) {
  // The connection and the package file are the job's own: closed before any lock is taken.
  CloseDataConnection(job);
  if (job->dataFile != nullptr) {
    KTFclose(job->dataFile);
    job->dataFile = nullptr;
  }
  // Only this worker changes the status of its job.
  const int32_t status = job->status.load();
  const bool finishedIncoming = IsFinalStatus(status) != 0 && status != JOB_CANCELLED && job->uIndex != -1;
  const int toTemp = finishedIncoming ? PrepareIncoming(job, forceInbox) : 0;
  // A cancelled job's directory, renamed under the lock (a "*.rm" directory is never a job) and
  // deleted once the lock is released.
  std::string doomed;
  {
    EngineLock lock(gJobMutex);
    Log(10, "CLeanup: job->jobId %s\n", job->jobId.c_str());
    MoveOrMark(job, status, toTemp, &doomed);
    std::lock_guard<std::mutex> slotLock(gJobSlotMutex);
    ResetJob(job);
  }
  if (!doomed.empty()) RemoveTree(doomed);
  return 0;
}
