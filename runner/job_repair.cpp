#include "runner/job_repair.h"

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "model/globals.h"
#include "model/job.h"
#include "platform/file_layer.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {

constexpr const char* kStoreFolders[] = {kFolderInbox, kFolderSent, kFolderIncoming, kFolderOutgoing,
                                         kFolderTemp};

bool IsDir(const std::string& path) {
  KTStatInfo st;
  return KTLstat(path, &st) == 0 && st.isDir;
}

bool Exists(const std::string& path) {
  KTStatInfo st;
  return KTLstat(path, &st) == 0;
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  KTDir listing;
  if (listing.Open(dir) != 0) return names;
  std::string name;
  while (listing.Next(&name) == 1) names.push_back(name);
  return names;
}

// The folders a job of folder may stand in once it was moved on, and the folder itself first.
std::vector<std::string> FoldersOfJob(const std::string& folder) {
  if (folder == kFolderOutgoing) return {kFolderOutgoing, kFolderSent};
  return {kFolderIncoming, kFolderInbox, kFolderTemp};
}

// The job id the info file at infoPath names; empty when it cannot be read.
std::string InfoJobId(const std::string& infoPath) {
  auto job = std::make_unique<Job>();
  InitJob(job.get());
  std::string id;
  if (getJobFromFile(infoPath, job.get()) == 0) id = job->jobId;
  FreeJob(job.get());
  return id;
}

// The job directory of jobId, with an info naming it, in one of the folders of its direction;
// empty when there is none.
std::string FindJobInStore(const std::string& storePath, const std::string& folder, const std::string& jobId) {
  for (const std::string& f : FoldersOfJob(folder)) {
    std::string path;
    std::string info;
    if (MakeFolderPath(storePath, f, jobId, path) != 0 || JoinPath(path, kJobInfoFile, info) != 0) continue;
    if (IsDir(path) && InfoJobId(info) == jobId) return path;
  }
  return std::string();
}

// Moves what the half-moved source src still holds into the target dst, which holds the job's
// "info". An outgoing job's package is dropped, as the move to "Sent" does.
void CompleteMove(const std::string& src, const std::string& dst, bool dropData) {
  for (const char* name : {kJobStateFile, kJobLetterFile, kJobDataFile, kJobFilesDir}) {
    std::string from;
    std::string to;
    if (JoinPath(src, name, from) != 0 || JoinPath(dst, name, to) != 0 || !Exists(from)) continue;
    if ((dropData && std::string(name) == kJobDataFile) || Exists(to)) continue;
    if (KTRenameNoReplace(from, to) != 0) LogSysError("rename");
  }
  RemoveTree(src);
}

// One entry of a transfer folder. Returns 1 when it was completed or removed.
int RepairTransferEntry(const std::string& storePath, const std::string& folder, const std::string& name,
                        const std::string& dir) {
  constexpr std::string_view kDeletionSuffix = ".rm";  // FsckJobs removes these
  if (name.size() > kDeletionSuffix.size() &&
      name.compare(name.size() - kDeletionSuffix.size(), kDeletionSuffix.size(), kDeletionSuffix) == 0) {
    return 0;
  }
  std::string info;
  if (JoinPath(dir, kJobInfoFile, info) != 0) return 0;
  const bool outgoing = folder == kFolderOutgoing;
  if (!Exists(info) && !Exists(info + ".bak")) {
    for (const std::string& f : FoldersOfJob(folder)) {
      if (f == folder) continue;
      std::string target;
      std::string targetInfo;
      if (MakeFolderPath(storePath, f, name, target) != 0 || JoinPath(target, kJobInfoFile, targetInfo) != 0)
        continue;
      if (!IsDir(target) || !Exists(targetInfo)) continue;
      Log(30, "completed the move of [%s] to [%s]\n", dir.c_str(), target.c_str());
      CompleteMove(dir, target, outgoing);
      return 1;
    }
    return 0;  // FsckJobs restores "info" from its backup or removes the entry
  }
  const std::string jobId = InfoJobId(info);
  if (jobId.empty() || IsServerJobId(jobId) == 0) return 0;
  const bool misnamed = IsServerJobId(name) != 0 && jobId != name;
  const bool announcedQueue = outgoing && name[0] == 'Q';
  if (!misnamed && !announcedQueue) return 0;
  return RepairMisnamedJob(storePath, folder, dir, jobId) >= 0 ? 1 : 0;
}

}  // namespace

int RepairMisnamedJob(const std::string& storePath, const std::string& folder, const std::string& dir,
                      const std::string& jobId) {
  std::string target;
  if (!IsStoreComponent(jobId) || !std::isdigit(static_cast<unsigned char>(jobId[0])) ||
      MakeFolderPath(storePath, folder, jobId, target) != 0) {
    Log(30, "removed [%s]: its info names job [%s], which can't name a directory\n", dir.c_str(),
        jobId.c_str());
    return RemoveTree(dir) == 0 ? 0 : -1;
  }
  const std::string present = FindJobInStore(storePath, folder, jobId);
  if (!present.empty()) {
    Log(30, "removed [%s]: its info names job %s, which is in [%s] already\n", dir.c_str(), jobId.c_str(),
        present.c_str());
    return RemoveTree(dir) == 0 ? 0 : -1;
  }
  if (Exists(target)) {
    // A directory without any info is no job (FsckJobs would remove it); anything else stays.
    std::string info;
    if (!IsDir(target) || JoinPath(target, kJobInfoFile, info) != 0 || Exists(info) || Exists(info + ".bak")) {
      Log(40, "[%s] names job %s, but [%s] is in the way\n", dir.c_str(), jobId.c_str(), target.c_str());
      return -1;
    }
    Log(30, "removed [%s]: a directory without info in the way of job %s\n", target.c_str(), jobId.c_str());
    RemoveTree(target);
  }
  if (KTRenameNoReplace(dir, target) != 0) {
    LogSysError("rename");
    return -1;
  }
  Log(30, "renamed [%s] to [%s]: its info names job %s\n", dir.c_str(), target.c_str(), jobId.c_str());
  return 1;
}

int RepairJobLeftovers(User* user) {
  std::string storePath;
  if (JoinPath(KTRootDir, user->email, storePath) != 0) return 0;
  int repaired = 0;
  for (const char* folder : kStoreFolders) {
    std::string folderPath;
    if (JoinPath(storePath, folder, folderPath) != 0) continue;
    for (const std::string& name : ListNames(folderPath)) {
      std::string dir;
      if (JoinPath(folderPath, name, dir) != 0 || !IsDir(dir)) continue;
      const std::vector<std::string> entries = ListNames(dir);
      if (entries.size() == 1 && entries[0] == kJobStateFile) {
        Log(30, "removed [%s]: it held only %s\n", dir.c_str(), kJobStateFile);
        RemoveTree(dir);
        ++repaired;
        continue;
      }
      const std::string f = folder;
      if (f == kFolderIncoming || f == kFolderOutgoing) repaired += RepairTransferEntry(storePath, f, name, dir);
    }
  }
  return repaired;
}
