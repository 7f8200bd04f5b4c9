#include "runner/job_discovery.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "control/job_commands.h"
#include "engine/engine_ops.h"
#include "engine/job_snapshot.h"
#include "engine/message_box.h"
#include "log/log.h"
#include "model/engine_lock.h"
#include "platform/file_layer.h"
#include "runner/job_repair.h"
#include "runner/worker.h"
#include "store/build_lock.h"
#include "store/copy.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"
#include "transfer/web_address.h"

namespace {

bool IsWithdrawn(const std::string& email, const std::string& name) {
  std::lock_guard<std::mutex> lock(gJobSlotMutex);
  return IsJobWithdrawnLocked(email, name) != 0;
}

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
// The accounts whose queued messages wait for credentials and whose user was told so in this run.
std::mutex gNoCredentialsMutex;
std::set<std::string> gToldNoCredentials;

// True the first time in a row that the account email has a message to send but no credentials.
bool FirstWithoutCredentials(const std::string& email) {
  std::lock_guard<std::mutex> lock(gNoCredentialsMutex);
  return gToldNoCredentials.insert(email).second;
}

// The account has credentials again: a later loss is told again.
void ForgetWithoutCredentials(const std::string& email) {
  std::lock_guard<std::mutex> lock(gNoCredentialsMutex);
  gToldNoCredentials.erase(email);
}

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

// A complete outgoing job of a "Q" directory, read while the scan lists its folder.
struct QueuedJob {
  std::string dir;
  std::string info;
  std::unique_ptr<Job> job;
};

// Under gJobMutex, while listing: reads the "Q" directory dir. An info holding a server job id
// was accepted before and only its rename is missing: it is repaired here. Returns the job when it
// still has to be registered, else null.
std::unique_ptr<Job> ReadQueuedJob(User* user, const std::string& dir, const std::string& info) {
  std::unique_ptr<Job> job = NewJob();
  if (getJobFromFile(info, job.get()) != 0) {
    Log(40, "load file failed\n");
    return nullptr;
  }
  if (!job->jobId.empty() && std::isdigit(static_cast<unsigned char>(job->jobId[0]))) {
    Log(30, "job %s is registered already\n", job->jobId.c_str());
    // Renamed to its job id, or removed when that job's directory exists already.
    std::string storePath;
    if (JoinPath(KTRootDir, user->email, storePath) == 0 &&
        RepairMisnamedJob(storePath, kFolderOutgoing, dir, job->jobId) == 1) {
      SetNeedSync();
      gMsgNumChanged.fetch_add(1);
    }
    return nullptr;
  }
  return job;
}

// Set when a queued message's SendFile failed on the way (see TakeRegisterRetry).
std::atomic<int> gRegisterRetry{0};

// Registers the complete outgoing job of a "Q" directory with the control server. Runs with no
// lock held: SendFile waits on the network and its verdict on the user. The accepted job id is
// written back under gJobMutex, once it is clear that the message was not deleted meanwhile.
void RegisterJob(User* user, const std::string& folderPath, QueuedJob& queued) {
  Job* job = queued.job.get();
  job->uIndex = -1;
  job->jobDir = queued.dir;  // names the SendFile (its RequestId) alike on every try of this message
  const std::string name = queued.dir.substr(folderPath.size() + 1);
  if (IsWithdrawn(user->email, name)) return;
  const std::string& account = JobLocalAccount(job);
  std::string uid;
  std::string password;
  if (GetUserCredentials(account, &uid, &password) == 0 || uid.empty() || password.empty()) {
    // Empty credentials are never sent; the message waits until the account is signed in again.
    if (FirstWithoutCredentials(user->email)) {
      Log(40, "couldn't find user ID & passwd for [%s]\n", account.c_str());
      EngineMessageBox(user->email + " account not activated or password error\n", "Server Message", KT_MB_OK);
    }
    return;
  }
  ForgetWithoutCredentials(user->email);
  int newAcct = 0;
  const int rc = gJobLaunchOps.sendFile(uid, password, job, newAcct);
  if (rc != KT_SVR_RET_OK) {
    if (IsPassingSendFileFailure(rc)) gRegisterRetry.store(1);
    ReportSendFileVerdict(rc, user->email);
    return;
  }
  {
    EngineLock lock(gJobMutex);
    // The user deleted the message while it was being announced (or the delete is over and its
    // directory gone): withdraw the announcement, as the delete of a running job does.
    if (!IsWithdrawn(user->email, name) && KTAccess(queued.info, 0) == 0) {
      WriteJobInfo(job, queued.info);
      RenameToJobId(folderPath, queued.dir, job->jobId);
      return;
    }
  }
  Log(30, "message %s was deleted while it was announced, cancel job %s\n", name.c_str(), job->jobId.c_str());
  gJobLaunchOps.cancelJob(uid, password, job->jobId, true);
}

// A tree that RemoveTree began to delete carries the suffix ".rm"; it is never a job, even when
// its name begins with a digit and it still holds an info file.
bool IsDeletionLeftover(const std::string& name) {
  constexpr std::string_view kSuffix = ".rm";
  return name.size() > kSuffix.size() &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// A job directory whose info could not be expanded is renamed to "<name>.bad" and kept for a
// person to look at: it is never loaded, repaired or removed again.
constexpr std::string_view kSetAsideSuffix = ".bad";

bool IsSetAside(const std::string& name) {
  return name.size() > kSetAsideSuffix.size() &&
         name.compare(name.size() - kSetAsideSuffix.size(), kSetAsideSuffix.size(), kSetAsideSuffix) == 0;
}

// A save that a crash interrupted left its temporary file; one younger than this may be a save
// under way in a front end.
constexpr int kStaleTempSeconds = 60;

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
  ops.cancelJob = CancelJob;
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
    if (IsSetAside(name)) continue;
    RemoveStaleInfoTemps(dir, kStaleTempSeconds);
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
      // A front end in another process may still be writing this message: it holds the
      // directory's build lock until the job is complete. Whoever holds no lock stopped halfway.
      JobBuildLock builder;
      if (!incoming && builder.TryTake(dir) == 1) {
        Log(20, "kept dir [%s]: it is still being written\n", dir.c_str());
        continue;
      }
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
  std::string folderPath;
  if (MakeFolderPath(KTRootDir, user->email, folder, folderPath) != 0) return;
  const bool outgoing = folder == kFolderOutgoing;
  // The queued messages of the listing, registered once gJobMutex is released.
  std::vector<QueuedJob> queued;
  {
    EngineLock lock(gJobMutex);
    KTDir listing;
    if (listing.Open(folderPath) != 0) return;
    std::string name;
    int more = 0;
    while ((more = listing.Next(&name)) == 1) {
      std::string dir;
      std::string info;
      if (JoinPath(folderPath, name, dir) != 0 || JoinPath(dir, kJobInfoFile, info) != 0) continue;
      if (IsDeletionLeftover(name) || IsSetAside(name)) continue;
      if (IsServerJobId(name) != 0) {
        KTStatInfo st;
        if (KTStat(info, &st) == 0 && st.isRegular) {
          if (LoadJob(user, folder, dir, info) == 1) Log(20, "loaded a new job %s\n", name.c_str());
        } else {
          Log(40, "abnormal [%s]\n", dir.c_str());
        }
        continue;
      }
      if (!outgoing || name[0] != 'Q') continue;
      if (std::unique_ptr<Job> job = ReadQueuedJob(user, dir, info)) {
        queued.push_back(QueuedJob{dir, info, std::move(job)});
      }
    }
    if (more < 0) LogListingError();
  }
  for (QueuedJob& q : queued) RegisterJob(user, folderPath, q);
}

int LoadJob(User* user, const std::string& folder, const std::string& jobDirPath,
            const std::string& infoPath) {
  // A job that a slot holds is its worker's alone: the worker rewrites its info and moves its
  // directory without gJobMutex, so the scan does not even read it.
  const std::string dirName = jobDirPath.substr(jobDirPath.find_last_of(kPathSep) + 1);
  for (const Job& running : user->jobs) {
    if (running.status.load() != JOB_FREE && running.jobId == dirName) return 0;
  }
  std::unique_ptr<Job> job = NewJob();
  const int readRc = getJobFromFile(infoPath, job.get());
  if (readRc != 0) {
    Log(40, "read job info failed, file is [%s]\n", infoPath.c_str());
    // Info is only ever replaced whole, so an info that does not expand stays so: the directory
    // (its package may be whole) is set aside, never deleted. A file that could not be opened may
    // be a passing fault (no descriptor left) and is tried again at the next scan.
    if (readRc == KT_ERROR_DECOMPRESSION) {
      const std::string aside = jobDirPath + std::string(kSetAsideSuffix);
      if (KTRenameNoReplace(jobDirPath, aside) == 0) {
        Log(40, "job directory set aside as [%s]\n", aside.c_str());
      } else {
        LogSysError("rename");
      }
    }
    return 0;
  }
  // A directory whose info names another job would run in that job's (missing) directory.
  if (job->jobId != jobDirPath.substr(jobDirPath.find_last_of(kPathSep) + 1)) {
    std::string storePath;
    if (JoinPath(KTRootDir, user->email, storePath) == 0) RepairMisnamedJob(storePath, folder, jobDirPath, job->jobId);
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
  const std::string name = jobDirPath.substr(jobDirPath.find_last_of(kPathSep) + 1);
  {
    std::lock_guard<std::mutex> slotLock(gJobSlotMutex);
    if (IsJobWithdrawnLocked(user->email, name) != 0 || IsJobWithdrawnLocked(user->email, job->jobId) != 0) {
      target = nullptr;
    } else {
      ResetJob(target);
      CopyJobFields(target, *job);
      target->uIndex = job->uIndex;
      target->status = job->status.load();
    }
  }
  if (target == nullptr) {
    Log(30, "job %s is being deleted, not loaded\n", job->jobId.c_str());
    return 0;
  }
  if (gJobLaunchOps.startWorker(target) != 0) {
    Log(40, "can't create thread\n");
    std::lock_guard<std::mutex> slotLock(gJobSlotMutex);
    ResetJob(target);
    return 0;
  }
  Log(30, "set new %s job(%s) at slot %d\n", target->uIndex != -1 ? "incoming" : "outgoing",
      target->jobId.c_str(), slot);
  return 1;
}

void ReportSendFileVerdict(int rc, const std::string& email) {
  const SendFileVerdict* verdict = FindSendFileVerdict(rc);
  if (verdict == nullptr) {
    Log(40, "SendFile got return %d\n", rc);
    EngineMessageBox("Sorry, there is a problem with your current version of Cargolane. Please visit " +
                         WebSiteAddress() + " and reinstall",
                     "Message", KT_MB_OK);
    return;
  }
  Log(40, "%s\n", verdict->logName);
  if (verdict->text == nullptr) {
    // Out of quota: no box; the out-of-quota page, at most once per run.
    if (gQuotaPageShown.load() == 0) {
      EngineOpenAddress(OutOfQuotaAddress(email));
      gQuotaPageShown.fetch_add(1);
    }
    return;
  }
  EngineMessageBox(SendFileVerdictText(*verdict, email), verdict->caption, KT_MB_OK);
}

const SendFileVerdict* FindSendFileVerdict(int rc) {
  for (const SendFileVerdict& verdict : kSendFileVerdicts) {
    if (verdict.code == rc) return &verdict;
  }
  return nullptr;
}

std::string SendFileVerdictText(const SendFileVerdict& verdict, const std::string& email) {
  std::string text = verdict.text == nullptr ? "" : verdict.text;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, email);
  return text;
}

bool IsPassingSendFileFailure(int rc) {
  switch (rc) {
    case KT_INVALID_SOCKET:
    case KT_ERROR_SOCKET:
    case KT_ERROR_NETWORK_SENDING:
    case KT_ERROR_NETWORK_RECEIVING:
    case KT_SVR_RET_DB_FAILED:
      return true;
    default:
      return false;
  }
}

bool TakeRegisterRetry() { return gRegisterRetry.exchange(0) != 0; }
