#include "runner/job_discovery.h"

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "control/job_commands.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "platform/file_layer.h"
#include "runner/worker.h"
#include "store/copy.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "transfer/web_address.h"

namespace {

constexpr char kServerCaption[] = "Server Message";
constexpr char kErrorCaption[] = "Error Message";
constexpr char kNetworkErrorText[] =
    "Sorry, Cargolane has encounted a network error. I will retry later, and you don't need to do anything.";
constexpr char kRestartText[] = "Sorry, Cargolane is having a problem. Please exit and restart";
constexpr char kSendReceiveText[] =
    "Sorry, Cargolane is having a problem sending or receiving data. I will retry later, and you don't "
    "need to do anything.";

int StartWorkerThread(Job* job) {
  try {
    std::thread(WorkerThreadFunc, job).detach();
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

std::unique_ptr<Job> NewJob() {
  auto job = std::make_unique<Job>();
  InitJob(job.get());
  return job;
}

// 0 when path holds a readable job info file (read into a fresh record), -1 otherwise.
int ReadInfo(const std::string& path, int32_t* fileSize) {
  std::unique_ptr<Job> job = NewJob();
  if (getJobFromFile(path, job.get()) != 0) return -1;
  *fileSize = job->fileSize;
  FreeJob(job.get());
  return 0;
}

// Renames the "Q" directory dir of a registered job to its server job id in folderPath.
void RenameToJobId(const std::string& folderPath, const std::string& dir, const std::string& jobId) {
  std::string target;
  if (!IsStoreComponent(jobId) || JoinPath(folderPath, jobId, target) != 0) {
    Log(40, "job id [%s] can't name a directory\n", jobId.c_str());
    return;
  }
  Log(20, "rename %s to %s\n", dir.c_str(), target.c_str());
  if (KTRenameNoReplace(dir, target) != 0) {
    LogSysError("rename");
    return;
  }
  Log(20, "rename successful\n");
  SetNeedSync();
  gMsgNumChanged.fetch_add(1);
}

// Registers the complete outgoing job in the "Q" directory dir with the control server.
void RegisterJob(User* user, const std::string& folderPath, const std::string& dir, const std::string& info) {
  std::unique_ptr<Job> job = NewJob();
  if (getJobFromFile(info, job.get()) != 0) {
    Log(40, "load file failed\n");
    return;
  }
  // An info holding a server job id was accepted before; only its rename is missing.
  if (!job->jobId.empty() && std::isdigit(static_cast<unsigned char>(job->jobId[0]))) {
    Log(30, "job %s is registered already\n", job->jobId.c_str());
    RenameToJobId(folderPath, dir, job->jobId);
    return;
  }
  job->uIndex = -1;
  const std::string& account = JobLocalAccount(job.get());
  std::string uid;
  std::string password;
  if (GetUserCredentials(account, &uid, &password) == 0) {
    Log(40, "couldn't find user ID & passwd for [%s]\n", account.c_str());
    return;
  }
  int newAcct = 0;
  const int rc = gJobLaunchOps.sendFile(uid, password, job.get(), newAcct);
  if (rc != KT_SVR_RET_OK) {
    ReportSendFileVerdict(rc, user->email);
    return;
  }
  WriteJobInfo(job.get(), info);
  RenameToJobId(folderPath, dir, job->jobId);
}

// A tree that RemoveTree began to delete carries the suffix ".rm"; it is never a job, even when
// its name begins with a digit and it still holds an info file.
bool IsDeletionLeftover(const std::string& name) {
  constexpr std::string_view kSuffix = ".rm";
  return name.size() > kSuffix.size() &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

void LogListingError() {
  const int err = errno;
  Log(40, "last error is %d\n", err);
}

}  // namespace

JobLaunchOps gJobLaunchOps = DefaultJobLaunchOps();

JobLaunchOps DefaultJobLaunchOps() {
  JobLaunchOps ops{};
  ops.sendFile = SendFile;
  ops.startWorker = StartWorkerThread;
  return ops;
}

int FsckJobs(User* user, const std::string& folder) {
  std::string folderPath;
  if (MakeFolderPath(KTRootDir, user->email, folder, folderPath) != 0) return 0;
  KTDir listing;
  if (listing.Open(folderPath) != 0) return 0;
  const bool incoming = folder == kFolderIncoming;
  std::string name;
  int more = 0;
  while ((more = listing.Next(&name)) == 1) {
    std::string dir;
    std::string info;
    std::string data;
    if (JoinPath(folderPath, name, dir) != 0 || JoinPath(dir, kJobInfoFile, info) != 0 ||
        JoinPath(dir, kJobDataFile, data) != 0) {
      continue;
    }
    if (IsDeletionLeftover(name)) {
      Log(30, "to remove dir [%s]\n", dir.c_str());
      RemoveTree(dir);
      continue;
    }
    bool damaged = true;
    bool remove = false;
    int32_t supposedSize = 0;
    if (KTAccess(info, 0) == 0 && ReadInfo(info, &supposedSize) == 0) damaged = false;
    if (damaged) {
      Log(40, "%s is missing or corrupted\n", info.c_str());
      const std::string backup = info + ".bak";
      if (ReadInfo(backup, &supposedSize) == 0) {
        Log(20, "%s is good\n", backup.c_str());
        Log(20, "copy %s to %s\n", backup.c_str(), info.c_str());
        if (CopySmallFile(backup, info) != 0) {
          Log(40, "CopySmallFile failed\n");
          remove = true;
        }
      } else {
        Log(40, "%s is missing or corrupted\n", backup.c_str());
        remove = true;
      }
    }
    if (!remove) {
      const int64_t realSize = KTFileSize(data);
      if (incoming && supposedSize < realSize) {
        Log(40, "supposedDataSize(%d) < real FileSize(%d)\n", supposedSize, static_cast<int>(realSize));
        remove = true;
      } else if (!incoming && supposedSize != realSize) {
        Log(40, "supposedDataSize(%d) != real FileSize(%d)\n", supposedSize, static_cast<int>(realSize));
        remove = true;
      }
    }
    if (remove) {
      Log(30, "to remove dir [%s]\n", dir.c_str());
      RemoveTree(dir);
    }
  }
  if (more < 0) LogListingError();
  return 0;
}

int SyncDiskJobsWithMem(int count) {
  Log(20, "SyncDiskJobsWithMem\n");
  if (count > kMaxUsers) count = kMaxUsers;
  for (int i = 0; i < count; ++i) {
    SyncJobFolder(&gUsers[i], kFolderIncoming);
    SyncJobFolder(&gUsers[i], kFolderOutgoing);
  }
  gLastSyncTime = EngineNow();
  return 0;
}

void SyncJobFolder(User* user, const std::string& folder) {
  std::lock_guard<std::mutex> lock(gJobMutex);
  std::string folderPath;
  if (MakeFolderPath(KTRootDir, user->email, folder, folderPath) != 0) return;
  KTDir listing;
  if (listing.Open(folderPath) != 0) return;
  const bool outgoing = folder == kFolderOutgoing;
  std::string name;
  int more = 0;
  while ((more = listing.Next(&name)) == 1) {
    std::string dir;
    std::string info;
    if (JoinPath(folderPath, name, dir) != 0 || JoinPath(dir, kJobInfoFile, info) != 0) continue;
    if (IsDeletionLeftover(name)) continue;
    if (IsServerJobId(name) != 0) {
      KTStatInfo st;
      if (KTStat(info, &st) == 0 && st.isRegular) {
        if (LoadJob(user, folder, dir, info) == 1) Log(20, "loaded a new job %s\n", name.c_str());
      } else {
        Log(40, "abnormal [%s]\n", dir.c_str());
      }
      continue;
    }
    if (outgoing && name[0] == 'Q') RegisterJob(user, folderPath, dir, info);
  }
  if (more < 0) LogListingError();
}

int LoadJob(User* user, const std::string& folder, const std::string& jobDirPath,
            const std::string& infoPath) {
  std::unique_ptr<Job> job = NewJob();
  if (getJobFromFile(infoPath, job.get()) != 0) {
    Log(40, "read job info failed, file is [%s]\n", infoPath.c_str());
    RemoveTree(jobDirPath);
    return 0;
  }
  const bool isSender = user->userAcct == job->senderAcct;
  if ((isSender && folder == kFolderIncoming) || (!isSender && folder == kFolderOutgoing)) {
    Log(30, "PRANK user->userAcct: [%s], jb->senderAcct: [%s], folderType : [%s]\n", user->userAcct.c_str(),
        job->senderAcct.c_str(), folder.c_str());
    RemoveTree(jobDirPath);
    return 0;
  }
  for (const Job& running : user->jobs) {
    if (running.status.load() != JOB_FREE && running.jobId == job->jobId) return 0;
  }
  int slot = -1;
  for (int i = 0; i < MAX_JOBS_PER_QUEUE; ++i) {
    if (user->jobs[i].status.load() == JOB_FREE) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return 0;

  // The job id names the job's directory below the folder.
  if (!IsStoreComponent(job->jobId)) {
    Log(40, "job id [%s] can't name a directory\n", job->jobId.c_str());
    return 0;
  }
  if (!isSender) {
    job->uIndex = ReceiverIndex(user->userAcct, job.get());
    if (job->uIndex == 0) {
      Log(40, "ERR: Receiver %d\n", 0);
      return 0;
    }
    if (MakeJobPath(KTRootDir, user->email, kFolderIncoming, job->jobId, job->jobDir) != 0) return 0;
    Log(20, "to receive a package in %s\n", job->jobDir.c_str());
  } else {
    job->uIndex = -1;
    if (MakeJobPath(KTRootDir, user->email, kFolderOutgoing, job->jobId, job->jobDir) != 0) return 0;
    Log(20, "to send a package in %s\n", job->jobDir.c_str());
  }
  const int32_t status = job->status.load();
  if (IsReportStatus(status) == 0 && IsFinalStatus(status) == 0) job->status = JOB_TRANSFER;

  Job* target = &user->jobs[slot];
  ResetJob(target);
  CopyJobFields(target, *job);
  target->uIndex = job->uIndex;
  target->status = job->status.load();
  if (gJobLaunchOps.startWorker(target) != 0) {
    Log(40, "can't create thread\n");
    ResetJob(target);
    return 0;
  }
  Log(30, "set new %s job(%s) at slot %d\n", target->uIndex != -1 ? "incoming" : "outgoing",
      target->jobId.c_str(), slot);
  return 1;
}

void ReportSendFileVerdict(int rc, const std::string& email) {
  switch (rc) {
    case KT_SVR_RET_PASSWD_ERR:
      Log(40, "KT_SVR_RET_PASSWD_ERR\n");
      EngineMessageBox(email + " account not activated or password error\n", kServerCaption, KT_MB_OK);
      return;
    case KT_SVR_RET_AUTO_LOGOFF:
      Log(40, "KT_SVR_RET_AUTO_LOGOFF\n");
      EngineMessageBox("The account " + email +
                           " is being used on another machine. You can continue to use Cargolane on this "
                           "machine only when there's no Cargolane activities on the other machine.\n",
                       kServerCaption, KT_MB_OK);
      return;
    case KT_ERROR_OUT_OF_QUOTA:
      Log(40, "KT_ERROR_OUT_OF_QUOTA\n");
      if (gQuotaPageShown.load() == 0) {
        EngineOpenAddress(OutOfQuotaAddress(email));
        gQuotaPageShown.fetch_add(1);
      }
      return;
    case KT_INVALID_SOCKET:
      Log(40, "KT_INVALID_SOCKET\n");
      EngineMessageBox(kNetworkErrorText, kErrorCaption, KT_MB_OK);
      return;
    case KT_ERROR_SOCKET:
      Log(40, "KT_ERROR_SOCKET\n");
      EngineMessageBox(kNetworkErrorText, kErrorCaption, KT_MB_OK);
      return;
    case KT_ERROR_COMPRESSION:
      Log(40, "KT_ERROR_COMPRESSION\n");
      EngineMessageBox(kRestartText, kErrorCaption, KT_MB_OK);
      return;
    case KT_ERROR_UNKNOWN_ERROR:
      Log(40, "KT_ERROR_UNKNOWN_ERROR\n");
      EngineMessageBox(kRestartText, kErrorCaption, KT_MB_OK);
      return;
    case KT_ERROR_NETWORK_SENDING:
      Log(40, "KT_ERROR_NETWORK_SENDING\n");
      EngineMessageBox(kSendReceiveText, kErrorCaption, KT_MB_OK);
      return;
    case KT_ERROR_NETWORK_RECEIVING:
      Log(40, "KT_ERROR_NETWORK_RECEIVING\n");
      EngineMessageBox(kSendReceiveText, kErrorCaption, KT_MB_OK);
      return;
    case KT_SVR_RET_EXCEED_FILESIZE_LIMIT:
      Log(40, "KT_SVR_RET_EXCEED_FILESIZE_LIMIT\n");
      EngineMessageBox("Sorry, you're over your limit. Please refer to FAQs for remedies", kErrorCaption,
                       KT_MB_OK);
      return;
    case KT_SVR_RET_EXCEED_SEND_LIMIT:
      Log(40, "KT_SVR_RET_EXCEED_SEND_LIMIT\n");
      EngineMessageBox("Limit exceeded, you can't Cargolane others anymore though you can still receive.",
                       kErrorCaption, KT_MB_OK);
      return;
    case KT_SVR_RET_DB_FAILED:
      Log(40, "KT_SVR_RET_DB_FAILED\n");
      EngineMessageBox(
          "Sorry, Cargolane has encountered a network error. I will retry later, and you don't need to do "
          "anything.",
          kServerCaption, KT_MB_OK);
      return;
    default:
      Log(40, "SendFile got return %d\n", rc);
      EngineMessageBox("Sorry, there is a problem with your current version of Cargolane. Please visit " +
                           WebSiteAddress() + " and reinstall",
                       "Message", KT_MB_OK);
      return;
  }
}
