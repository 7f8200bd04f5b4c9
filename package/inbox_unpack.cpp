#include "package/inbox_unpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "model/codes.h"
#include "package/package_reader.h"
#include "platform/file_layer.h"
#include "store/confined_dir.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {

// Forces the folder at path (its entries) to the disk. 0, or -1.
int SyncFolder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = fsync(fd);
  close(fd);
  return rc;
}

// Deletes the temporary files an unpacking cut short (a crash) left below dir; links are not
// followed.
void RemoveTempLeftovers(const std::string& dir) {
  KTDir listing;
  if (listing.Open(dir) != 0) return;
  std::string name;
  while (listing.Next(&name) == 1) {
    std::string path;
    KTStatInfo st;
    if (JoinPath(dir, name, path) != 0 || KTLstat(path, &st) != 0) continue;
    if (st.isDir) {
      RemoveTempLeftovers(path);
    } else if (st.isRegular && name.rfind(kTempPrefix, 0) == 0) {
      KTUnlink(path);
    }
  }
}

}  // namespace

uint32_t ReadJobStateFlags(const std::string& jobDir) {
  std::string statePath;
  if (JoinPath(jobDir, kJobStateFile, statePath) != 0) return 0;
  KTFile state(KTFopen(statePath, "r"));
  if (!state) return 0;
  int flags = 0;
  if (std::fscanf(state.get(), "%d", &flags) != 1) return 0;
  return static_cast<uint32_t>(flags);
}

bool IsNotUnpacked(const std::string& jobDir) {
  if ((ReadJobStateFlags(jobDir) & kJobStateNotUnpacked) == 0) return false;
  std::string dataPath;
  KTStatInfo st;
  return JoinPath(jobDir, kJobDataFile, dataPath) == 0 && KTLstat(dataPath, &st) == 0 && st.isRegular;
}

bool IsDamaged(const std::string& jobDir) {
  return (ReadJobStateFlags(jobDir) & kJobStateDamaged) != 0;
}

int DropDamagedPackage(const std::string& jobDir) {
  std::string dataPath;
  KTStatInfo st;
  if (JoinPath(jobDir, kJobDataFile, dataPath) != 0) return -1;
  if (KTLstat(dataPath, &st) != 0) return 0;
  if (KTUnlink(dataPath) != 0) {
    LogSysError("unlink");
    return -1;
  }
  if (SyncFolder(jobDir) != 0) LogSysError("fsync");
  Log(30, "deleted the damaged package [%s]\n", dataPath.c_str());
  return 0;
}

int MarkNotUnpacked(const std::string& jobDir, bool notUnpacked) {
  const uint32_t before = ReadJobStateFlags(jobDir);
  const uint32_t after = notUnpacked ? (before | kJobStateNotUnpacked) : (before & ~kJobStateNotUnpacked);
  std::string infoPath;
  if (JoinPath(jobDir, kJobInfoFile, infoPath) != 0) return -1;
  if (after == before) return 0;
  WriteJobState(after, infoPath);
  return ReadJobStateFlags(jobDir) == after ? 0 : -1;
}

int UnpackInboxJob(const std::string& jobDir, ExtractReport* report) {
  std::string dataPath;
  std::string filesPath;
  if (JoinPath(jobDir, kJobDataFile, dataPath) != 0 || JoinPath(jobDir, kJobFilesDir, filesPath) != 0) {
    return KT_ERROR_MKDIR;
  }
  if (IsDamaged(jobDir)) {
    Log(40, "[%s] failed its check: not unpacked\n", dataPath.c_str());
    return JOB_CHECKSUM_FAILED;
  }
  KTStatInfo st;
  if (KTLstat(dataPath, &st) != 0) {
    MarkNotUnpacked(jobDir, false);
    return 0;
  }
  MarkNotUnpacked(jobDir, true);
  // A link standing at "files" is never unpacked through: the attachments go to a fresh folder.
  SetAsideNonFolder(filesPath);
  KTMkDir(filesPath, 0755);
  if (KTLstat(filesPath, &st) != 0 || !st.isDir) {
    Log(40, "error access dir [%s]\n", filesPath.c_str());
    return KT_ERROR_MKDIR;
  }
  RemoveTempLeftovers(filesPath);
  // Durable: each file and each folder it lands in is on the disk when this returns 0.
  const int rc = UnpackFilesEx(filesPath, dataPath, nullptr, nullptr, report, true);
  // Entries passed over for their names can never be written: the rest is the whole message.
  if (rc != 0 && rc != KT_PKG_NAME_REFUSED) {
    Log(40, "unpacking [%s] returns %d (%s)\n", dataPath.c_str(), rc, KtCodeName(rc));
    return rc;
  }
  // The files must be on the disk before the package that could make them again is deleted: they
  // are (the unpacking forced them and their folders); so must "files" be in the job's folder.
  if (SyncFolder(jobDir) != 0) LogSysError("fsync");
  if (KTUnlink(dataPath) != 0) LogSysError("unlink");
  MarkNotUnpacked(jobDir, false);
  return rc;
}
