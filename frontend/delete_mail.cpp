/*
 * Deletes a message by the route its folder and the engine's state call for. The job's info is
 * read first, because the unread count and the cancellation mark depend on it. Ordinary folders
 * lose the directory at once, while transfer folders first settle who owns the job. The routes
 * meet at the end, where the job is freed and the change counter raised.
 */
#include "frontend/delete_mail.h"

#include "engine/job_snapshot.h"
#include "frontend/message_list.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "model/job.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {

bool IsTransferFolder(const std::string& folder) {
  return folder == kFolderIncoming || folder == kFolderOutgoing;
}

int RemoveDir(const std::string& root, const std::string& email, const std::string& folder,
              const std::string& dirName) {
  if (RemoveJobDir(root, email, folder, dirName) != 0) return KT_ERROR_RMDIR;
  return kMailRemoved;
}

}  // namespace

int DeleteMessage(const std::string& root, const std::string& email, const std::string& folder,
                  const std::string& dirName) {
  if (FolderKind(folder) == 0 || !IsStoreComponent(dirName)) {
    Log(40, "can't delete [%s] in [%s]\n", dirName.c_str(), folder.c_str());
    return -1;
  }
  std::string infoPath;
  if (MakeJobFilePath(root, email, folder, dirName, kJobInfoFile, infoPath) != 0) return -1;
  Job job;
  InitJob(&job);
  if (getJobFromFile(infoPath, &job) != 0) {
    Log(40, "can't read [%s] to delete it\n", infoPath.c_str());
    return KT_ERROR_OPEN;
  }
  // Bit 0 of stateFlags marks a read message: flags 6 count as unread, 7 as read.
  const bool unread = (job.stateFlags & 1) == 0;

  int rc = kMailRemoved;
  if (!IsTransferFolder(folder)) {
    rc = RemoveDir(root, email, folder, dirName);
  } else if (gEngineRunning.load() != 0) {
    if (WithdrawJob(email, dirName) == 1) {
      rc = kMailCancelRequested;
    } else {
      Log(30, "no job thread, simply remove dir\n");
      rc = RemoveDir(root, email, folder, dirName);
      // Ended only after the removal, whether or not it worked; ending it sooner would let the
      // engine pick up the job while its directory is being deleted.
      EndJobWithdrawal(email, dirName);
    }
  } else if (IsServerJobId(dirName) != 0) {
    // No engine here: the next one to start tells the service and removes the directory.
    job.status = JOB_CANCEL_REQUESTED;
    if (WriteJobInfo(&job, infoPath) != 0) {
      Log(40, "can't mark [%s] for cancellation\n", infoPath.c_str());
      rc = -1;
    } else {
      rc = kMailMarkedForCancel;
    }
  } else {
    Log(30, "no job thread, simply remove dir\n");
    rc = RemoveDir(root, email, folder, dirName);
  }
  FreeJob(&job);
  // Error codes are negative, so a failed deletion leaves the counter alone.
  if (rc >= 0 && unread) gMsgNumChanged.fetch_add(1);
  return rc;
}
