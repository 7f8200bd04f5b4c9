/*
 * Turns items dropped into mapped folders into queued mail jobs and then deletes the originals.
 * Each pass takes a copy of the outgoing maps and scans the folders that are due. A file goes out
 * once its times have settled; a folder must also show the same total size on two scans, which
 * gPendingFolders remembers between passes without a lock. BuildSyncJob packs the item in a
 * directory whose name starts with T, then renames it to Q as the last step of queueing. Its
 * result 0 is what permits SendFile or SendFolder to delete the source.
 */
#include "foldersync/outgoing_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "codec/checksum.h"
#include "engine/engine_ops.h"
#include "engine/message_box.h"
#include "foldersync/sync_entries.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/job.h"
#include "package/package_writer.h"
#include "platform/file_layer.h"
#include "store/build_lock.h"
#include "store/folder_maps.h"
#include "store/job_info.h"
#include "store/letter.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {

constexpr uint32_t kScanInterval = 10;
constexpr unsigned kPassSleep = 5;
constexpr char kSyncText[] = "Folder Sync Mail";

// A folder waiting to be sent, with the total size measured when it was last scanned; a different
// size on the next scan restarts the comparison.
struct PendingFolder {
  std::string path;
  int64_t size = 0;
};

// Folders seen in a drop box and not yet sent; this thread's own.
std::vector<PendingFolder> gPendingFolders;

// The pointer refers into the vector, so it is valid only until the next insertion or removal.
PendingFolder* FindPending(const std::string& path) {
  for (PendingFolder& p : gPendingFolders)
    if (p.path == path) return &p;
  return nullptr;
}

void DropPending(const std::string& path) {
  gPendingFolders.erase(std::remove_if(gPendingFolders.begin(), gPendingFolders.end(),
                                       [&](const PendingFolder& p) { return p.path == path; }),
                        gPendingFolders.end());
}

// Read-only here means every write bit cleared; the mode before it is returned in *noted.
void SetReadOnly(const std::string& path, uint32_t* noted) {
  KTStatInfo info;
  if (KTLstat(path, &info) != 0) return;
  *noted = info.mode & 07777;
  // For example, mode 0644 becomes 0444 while *noted keeps 0644 for RestoreWritable.
  if ((*noted & 0222) != 0) chmod(path.c_str(), *noted & ~0222u);
}

void RestoreWritable(const std::string& path, uint32_t noted) {
  // The owner's write bit is added even when the noted mode lacks it: 0444 comes back as 0644.
  chmod(path.c_str(), noted | S_IWUSR);
}

// Gives the owner write access to every folder and file of the tree, so that it can be deleted.
void ClearReadOnlyTree(const std::string& path) {
  KTStatInfo info;
  // Links are left alone because chmod follows them and would change a target that may lie outside
  // the tree.
  if (KTLstat(path, &info) != 0 || info.isLink) return;
  // The folder itself needs the write bit as well as its contents, because removing an entry
  // requires write access to the directory that holds it.
  if ((info.mode & S_IWUSR) == 0) chmod(path.c_str(), (info.mode & 07777) | S_IWUSR);
  if (!info.isDir) return;
  KTDir dir;
  if (dir.Open(path) != 0) return;
  std::string name;
  while (dir.Next(&name) == 1) {
    std::string child;
    if (JoinPath(path, name, child) == 0) ClearReadOnlyTree(child);
  }
}

// Builds an id such as T1700000000.42-7 from seconds, milliseconds and a random number below 1000.
// The leading T matters: BuildSyncJob replaces exactly that character with Q. Uniqueness is not
// guaranteed, so the caller checks for an existing directory.
std::string MakeTempId() {
  time_t seconds = 0;
  KTGetTime(&seconds);
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  auto millis = static_cast<unsigned short>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
  char id[64];
  std::snprintf(id, sizeof id, "T%d.%hu-%d", static_cast<int>(seconds), millis,
                static_cast<int>(EngineRandom() % 1000));
  return id;
}

// The tree is removed only when BuildSyncJob returns 0. The pending entry goes in either case, so
// a folder whose build failed starts again with a fresh size measurement and is not retried before
// a later scan.
void SendFolder(FolderMap* map, const std::string& path) {
  uint32_t noted = 0;
  SetReadOnly(path, &noted);
  Job job;
  if (BuildSyncJob(map, path, kSyncKindFolder, &job) == 0) {
    RestoreWritable(path, noted);
    ClearReadOnlyTree(path);
    RemoveTree(path);
  }
  DropPending(path);
  FreeJob(&job);
}

void SendFile(FolderMap* map, const std::string& path) {
  uint32_t noted = 0;
  SetReadOnly(path, &noted);
  Job job;
  if (BuildSyncJob(map, path, kSyncKindFile, &job) == 0) {
    RestoreWritable(path, noted);
    KTUnlink(path);
  }
  FreeJob(&job);
}

}  // namespace

void ClearPendingFolders() {
  gPendingFolders.clear();
}

// Returns 0 when settled and 1 when not; a file that can't be opened or examined counts as not
// settled. Both times must be at least kSettleSeconds old, since a copy that preserves an old
// mtime still gets a fresh ctime.
int FileIsSettled(const std::string& path, uint32_t now) {
  KTFile file(KTFopen(path, "rb"));
  if (!file) {
    int err = errno;
    Log(40, "can't open the file [%s]\n", path.c_str());
    Log(40, "last error is %d\n", err);
    return 1;
  }
  KTStatInfo info;
  if (KTStat(path, &info) != 0) {
    Log(40, "last error is %d\n", errno);
    return 1;
  }
  int64_t t = now;
  return (t >= static_cast<int64_t>(info.ctime) + kSettleSeconds &&
          t >= static_cast<int64_t>(info.mtime) + kSettleSeconds)
             ? 0
             : 1;
}

// Only the times of the files inside count, not those of the directories, so an empty tree is
// settled. Links are skipped, and the walk stops at the first unsettled entry.
int DirIsSettled(const std::string& path, uint32_t now) {
  KTDir dir;
  if (dir.Open(path) != 0) return 1;
  std::string name;
  int sum = 0;
  int more;
  while (sum == 0 && (more = dir.Next(&name)) == 1) {
    std::string child;
    if (JoinPath(path, name, child) < 0) return 1;
    KTStatInfo info;
    if (KTLstat(child, &info) != 0) return 1;
    if (info.isLink) continue;
    sum += info.isDir ? DirIsSettled(child, now) : FileIsSettled(child, now);
  }
  // With sum still 0 the loop was ended by Next, so a negative value means the listing broke off
  // and unseen files could still be changing.
  if (sum == 0 && more < 0) return 1;
  return sum;
}

// Returns 0 when the caller may delete the source, -1 when it must stay. InitJob runs before the
// first return, so callers can call FreeJob after either result.
int BuildSyncJob(const FolderMap* map, const std::string& itemPath, int kind, Job* job) {
  InitJob(job);
  NewAttachmentList(job);
  int64_t size = kind == kSyncKindFile ? KTFileSize(itemPath) : GetDirSize(itemPath, 1);
  // This check must precede the cast below, which stores the size in 32 bits.
  if (size < 0 || size >= kSyncItemLimit) return -1;
  job->attachments->names[0] = itemPath;
  job->attachments->sizes[0] = static_cast<int32_t>(size);
  job->attachments->count = 1;
  job->subject = kSyncText;
  job->body = kSyncText;
  std::string tempId = MakeTempId();
  job->uIndex = -1;
  job->encalg = 1;
  SetJobText(job->senderAcct, map->ownerAccount, kJobTextCap);
  SetJobText(job->senderEmail, map->ownerEmail, kJobTextCap);

  // The owner among the receivers: a whole address, case ignored (as senders are matched).
  if (MapNamesSender(*map, map->ownerEmail)) {
    // Nothing is queued here, yet the result is 0, so the caller deletes the item as the box
    // announces.
    EngineMessageBox(map->ownerEmail + " can not be a recepient. The mail is removed.", "Information", 0);
    return 0;
  }
  SplitMapReceivers(map->accounts, job);
  if (job->nReceivers == 0) {
    Log(40, "no receiver in map [%s]\n", map->folder.c_str());
    return -1;
  }
  // The owner's address becomes a directory name in the job path, so it is checked before any path
  // is built from it.
  if (!IsStoreComponent(map->ownerEmail)) {
    Log(40, "map [%s] has no usable owner [%s]\n", map->folder.c_str(), map->ownerEmail.c_str());
    return -1;
  }

  std::string jobDir;
  if (MakeJobPath(KTRootDir, map->ownerEmail, kFolderOutgoing, tempId, jobDir) < 0) return -1;
  // Two items queued within one millisecond may draw the same id: never build into another
  // item's directory.
  for (int tries = 0; tries < 10 && KTAccess(jobDir, 0) == 0; ++tries) {
    tempId = MakeTempId();
    if (MakeJobPath(KTRootDir, map->ownerEmail, kFolderOutgoing, tempId, jobDir) < 0) return -1;
  }
  Log(30, "the job dir path is [%s]\n", jobDir.c_str());
  JobBuildLock building;  // until the rename below hands the job over
  if (building.Begin(jobDir) != 0) return -1;
  SetJobText(job->jobDir, jobDir, kJobDirCap);

  std::string letterPath, dataPath, infoPath;
  if (JoinPath(jobDir, kJobLetterFile, letterPath) < 0 || JoinPath(jobDir, kJobDataFile, dataPath) < 0 ||
      JoinPath(jobDir, kJobInfoFile, infoPath) < 0 || WriteLetter(job->subject, job->body, letterPath) != 0) {
    RemoveTree(jobDir);
    return -1;
  }
  Log(10, "the letter file path is [%s]\n", letterPath.c_str());
  // The letter joins the attachment list only for packing; PopAttachment takes it off again before
  // the job info is written.
  PushAttachment(letterPath, &*job->attachments);
  const std::atomic<int32_t> cancel{0};
  // The package is summed while it is written: no pass of its own over the file.
  PackageChecksumBuilder sum;
  int length = PackFiles(dataPath, job->attachments->count, job->attachments->names.data(),
                         job->attachments->sizes.data(), nullptr, nullptr, &cancel, PackageChecksumBuilder::OnWrite,
                         &sum);
  if (length < 0) {
    Log(40, "packfiles failed\n");
    RemoveTree(jobDir);
    return -1;
  }
  PopAttachment(&*job->attachments);
  job->fileSize = length;
  std::string checksum;
  // If the running sum can't supply the text, the finished file is read instead. The checksum is
  // required and an empty one discards the job, whereas an unrecognised digest is merely stored as
  // empty.
  if (!sum.Text(length, checksum)) GetFileChecksum(dataPath, checksum);
  SetJobText(job->checksum, checksum, kJobTextCap);
  // The package digest from the same writes (codec/package_digest.h), as a message sent by hand.
  std::string digest;
  if (!sum.Digest(length, digest)) FilePackageDigest(dataPath, digest);
  job->packageDigest = IsKnownPackageDigest(digest) ? digest : std::string();
  if (checksum.empty() || WriteJobInfo(job, infoPath) != 0) {
    RemoveTree(jobDir);
    return -1;
  }

  // Searching from the end finds the id in the last path component even if the same text occurs in
  // a parent directory.
  size_t at = jobDir.rfind(tempId);
  if (at == std::string::npos) {
    Log(40, "findQ failed\n");
    RemoveTree(jobDir);
    return -1;
  }
  std::string queued = jobDir;
  queued[at] = 'Q';
  // The rename comes after letter, package and job info are all written, so a Q directory made
  // here is complete. An existing directory of that name makes it fail instead of being replaced.
  if (KTRenameNoReplace(jobDir, queued) != 0) {
    Log(40, "rename %s to %s failed\n", jobDir.c_str(), queued.c_str());
    RemoveTree(jobDir);
    return -1;
  }
  SetJobText(job->jobDir, queued, kJobDirCap);
  // Passes that see this flag raised scan their maps without waiting for the interval.
  SetNeedSync();
  return 0;
}

// Handles each entry of one drop box. A folder measuring 500 bytes, then 800, then 800 is
// recorded, updated, and only on the third scan tested for settled times and sent.
void ScanOutgoingFolder(FolderMap* map, uint32_t now) {
  const std::string& folder = map->folder;
  if (KTAccess(folder, 0) != 0) {
    Log(40, "error access dir [%s]\n", folder.c_str());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
  std::set<std::string> seen;
  const int walked =
      VisitSyncEntries(folder, [&](const std::string&, const std::string& path, const KTStatInfo& info) {
        if (info.isLink) {
          Log(30, "skip link [%s] in mapped folder\n", path.c_str());
          return;
        }
        if (info.isDir) {
          // Recorded before any early return, so a folder that is too big or still changing counts
          // as present in the clean-up below.
          seen.insert(path);
          int64_t size = GetDirSize(path, 1);
          if (size >= kSyncItemLimit) {
            EngineMessageBox("Sorry, folder size is too big, please remove it.", "Message", 0);
            return;
          }
          PendingFolder* pending = FindPending(path);
          if (pending == nullptr) {
            gPendingFolders.push_back({path, size});
            return;
          }
          if (pending->size != size) {
            pending->size = size;
            Log(30, "dir [%s] total size still varies\n", path.c_str());
            return;
          }
          if (DirIsSettled(path, now) != 0) {
            Log(30, "dir [%s] modi time still varies\n", path.c_str());
            return;
          }
          SendFolder(map, path);
          return;
        }
        if (KTFileSize(path) >= kSyncItemLimit) {
          EngineMessageBox("Sorry, file size is too big, please remove it.", "Message", 0);
          return;
        }
        if (FileIsSettled(path, now) != 0) {
          Log(30, "file [%s] modi time still varies\n", path.c_str());
          return;
        }
        SendFile(map, path);
      });
  // After a failed walk, seen may be incomplete, and the clean-up would forget folders that still
  // exist.
  if (walked != 0) return;
  // A pending folder of this drop box that has gone away is forgotten.
  std::string prefix;
  if (JoinPath(folder, "", prefix) < 0) return;
  gPendingFolders.erase(std::remove_if(gPendingFolders.begin(), gPendingFolders.end(),
                                       [&](const PendingFolder& p) {
                                         // Without the prefix test, pending folders of other maps
                                         // would be dropped, as they are never in this scan's seen
                                         // set.
                                         return p.path.compare(0, prefix.size(), prefix) == 0 &&
                                                seen.count(p.path) == 0;
                                       }),
                        gPendingFolders.end());
}

int OutgoingSyncPassAt(uint32_t now) {
  // The pass works on a copy: packing and boxes run with no map lock held.
  FolderMapListPtr maps = CopyEngineFolderMaps(true);
  if (!maps) return 0;
  // Read once per pass, so a flag raised by a job queued during this pass affects the next one.
  bool needSync = GetNeedSync() != 0;
  int scanned = 0;
  for (int i = 0; i < maps->count; ++i) {
    FolderMap* map = maps->maps[i].get();
    if (map == nullptr) continue;
    // The difference is unsigned: with lastScan 100, a pass at 110 skips the map and one at 111
    // scans it. If the clock steps back, the difference wraps to a large number and the map is
    // scanned.
    if (now - map->lastScan > kScanInterval || needSync) {
      ScanOutgoingFolder(map, now);
      // map belongs to the pass's copy, so the scan time has to be passed back for later passes to
      // see it.
      NoteFolderMapScanned(true, *map, now);
      ++scanned;
    }
  }
  return scanned;
}

void OutgoingFolderSyncThreadFunc() {
  Log(20, "enter OutgoingFolderSyncThreadFunc\n");
  for (;;) {
    OutgoingSyncPassAt(EngineNow());
    KTSleep(kPassSleep);
  }
}
