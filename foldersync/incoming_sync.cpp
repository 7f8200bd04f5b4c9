#include "foldersync/incoming_sync.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "engine/engine_ops.h"
#include "foldersync/sync_entries.h"
#include "log/log.h"
#include "model/engine_lock.h"
#include "model/globals.h"
#include "model/job.h"
#include "package/package_reader.h"
#include "platform/file_layer.h"
#include "store/folder_maps.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {

constexpr uint32_t kScanInterval = 10;
constexpr unsigned kPassSleep = 5;

uint32_t gLastUnclaimedSweep = 0;  // this thread's own; the sweep of jobs no map names

bool AnyMapNames(const std::string& sender) {
  return IncomingMapsNameSender(sender.c_str()) != 0;
}

// Moves one complete job of "Temp" to "Inbox": with map, after unpacking its attachments into
// map's folder; without, as the clean-up files an unmapped job. Returns 1 when it moved.
int HandleTempJob(const FolderMap* map, const std::string& name, const std::string& path) {
  std::string infoPath, dataPath, letterPath;
  if (JoinPath(path, kJobInfoFile, infoPath) < 0 || JoinPath(path, kJobDataFile, dataPath) < 0 ||
      JoinPath(path, kJobLetterFile, letterPath) < 0)
    return 0;
  Job job;
  InitJob(&job);
  if (getJobFromFile(infoPath, &job) != 0) {
    FreeJob(&job);
    return 0;  // stays in "Temp"; tried again on the next scan
  }
  // With a map, only senders it names pass. Without one, only senders that no map names pass, so
  // the sweep cannot take a job that a map still has to unpack.
  if (map != nullptr ? !MapNamesSender(*map, job.senderEmail) : AnyMapNames(job.senderEmail)) {
    FreeJob(&job);
    return 0;
  }
  if (map != nullptr) Log(30, "found a job, ready to unpack it\n");
  ExtractLetter(dataPath, letterPath);  // a package without a letter still moves on
  // The job info is rewritten only when the list could be read; a failed read leaves the file as
  // it was.
  if (LoadAttachmentList(dataPath, &job) == 0) WriteJobInfo(&job, infoPath);
  FreeJob(&job);
  if (map != nullptr) {
    if (KTAccess(map->folder, 0) != 0) {
      Log(40, "error access dir [%s]\n", map->folder.c_str());
      std::error_code ec;
      std::filesystem::create_directories(map->folder, ec);
    }
    if (UnpackFiles(map->folder, dataPath, nullptr, nullptr) < 0)
      Log(40, "error extract to mapped folder [%s]\n", map->folder.c_str());
  }
  // The move comes after the unpacking because dataPath lies in the directory being moved. A
  // failed unpack is only logged: the job still moves on, with its package.
  MoveJob(name, path, kFolderInbox, 0);
  gMsgNumChanged.fetch_add(1);
  return 1;
}

// Visits the slot's "Temp" folder: junk files are deleted; each listed job directory goes to
// HandleTempJob (map null: the unclaimed sweep).
void VisitTemp(const FolderMap* map, int slot, const TempJobSet& jobs) {
  std::string folder;
  if (MakeFolderPath(KTRootDir, gUsers[slot].email, kFolderTemp, folder) < 0) return;
  VisitSyncEntries(folder, [&](const std::string& name, const std::string& path, const KTStatInfo& info) {
    if (!info.isDir) {
      Log(40, "Junk file [%s] detected. It will be removed\n", path.c_str());
      KTUnlink(path);
      return;
    }
    if (!IsServerJobId(name)) return;
    if (jobs.count({slot, name}) == 0) return;  // arrived after the listing: next pass
    HandleTempJob(map, name, path);
  });
}

}  // namespace

TempJobSet ListTempJobs() {
  TempJobSet jobs;
  EngineLock lock(gJobMutex);
  int count = gUserCount.load();
  for (int slot = 0; slot < count; ++slot) {
    std::string folder;
    if (MakeFolderPath(KTRootDir, gUsers[slot].email, kFolderTemp, folder) < 0) continue;
    KTDir dir;
    if (dir.Open(folder) != 0) continue;
    std::string name;
    while (dir.Next(&name) == 1) jobs.insert({slot, name});
  }
  return jobs;
}

void ScanTempFolder(FolderMap* map, int slot, const TempJobSet& jobs) {
  VisitTemp(map, slot, jobs);
}

void SyncIncomingMap(FolderMap* map, const TempJobSet& jobs) {
  int count = gUserCount.load();
  for (int slot = 0; slot < count; ++slot) ScanTempFolder(map, slot, jobs);
}

int IncomingSyncPassAt(uint32_t now) {
  const TempJobSet jobs = ListTempJobs();
  // The pass works on a copy: unpacking runs with no map lock held.
  FolderMapListPtr maps = CopyEngineFolderMaps(false);
  int scanned = 0;
  bool needSync = GetNeedSync() != 0;
  if (maps) {
    for (int i = 0; i < maps->count; ++i) {
      FolderMap* map = maps->maps[i].get();
      if (map == nullptr) continue;
      if (now - map->lastScan > kScanInterval || needSync) {
        SyncIncomingMap(map, jobs);
        NoteFolderMapScanned(false, *map, now);
        ++scanned;
      }
    }
  }
  if (!jobs.empty() && (scanned > 0 || now - gLastUnclaimedSweep > kScanInterval || needSync)) {
    int count = gUserCount.load();
    for (int slot = 0; slot < count; ++slot) VisitTemp(nullptr, slot, jobs);
    gLastUnclaimedSweep = now;
  }
  return scanned;
}

void IncomingFolderSyncThreadFunc() {
  for (;;) {
    IncomingSyncPassAt(EngineNow());
    KTSleep(kPassSleep);
  }
}
