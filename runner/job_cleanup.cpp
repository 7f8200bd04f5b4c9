#include "runner/job_cleanup.h"

#include <mutex>
#include <string>

#include "log/log.h"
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
// package it holds.
void MoveIncoming(Job* job, int forceInbox) {
  const int mapped =
      forceInbox != 0 ? 0 : IncomingMapsNameSender(job->senderEmail.c_str());
  Log(30, "it's a finished INCOMING job\n");
  if (mapped != 0) {
    MoveJob(job, job->jobDir, kFolderTemp, 0);
    return;
  }
  std::string dataPath;
  std::string letterPath;
  std::string infoPath;
  JoinPath(job->jobDir, kJobDataFile, dataPath);
  JoinPath(job->jobDir, kJobLetterFile, letterPath);
  JoinPath(job->jobDir, kJobInfoFile, infoPath);
  ExtractLetter(dataPath, letterPath);
  LoadAttachmentList(dataPath, job);
  WriteJobInfo(job, infoPath);
  MoveJob(job, job->jobDir, kFolderInbox, 0);
}

}  // namespace

int CleanupJob(Job* job) {
  return CleanupJobEx(job, 0);
}

int CleanupJobEx(Job* job, int forceInbox) {
  std::lock_guard<std::mutex> lock(gJobMutex);
  CloseDataConnection(job);
  if (job->dataFile != nullptr) {
    KTFclose(job->dataFile);
    job->dataFile = nullptr;
  }
  Log(10, "CLeanup: job->jobId %s\n", job->jobId.c_str());
  const int32_t status = job->status.load();
  if (IsFinalStatus(status) != 0) {
    if (status == JOB_CANCELLED) {
      Log(30, "Cleanup Job: it's a CANCELLED job\n");
      RemoveTree(job->jobDir);
    } else if (job->uIndex != -1) {
      MoveIncoming(job, forceInbox);
    } else {
      Log(30, "it's a finished OUTGOING job\n");
      MoveJob(job, job->jobDir, kFolderSent, 1);
    }
  }
  std::lock_guard<std::mutex> slotLock(gJobSlotMutex);
  ResetJob(job);
  return 0;
}
