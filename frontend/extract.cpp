#include "frontend/extract.h"

#include "log/log.h"
#include "model/codes.h"
#include "model/job.h"
#include "package/inbox_unpack.h"
#include "package/package_reader.h"
#include "platform/file_layer.h"
#include "store/copy.h"
#include "store/job_info.h"
#include "store/mail_store.h"
#include "store/paths.h"

int ExtractAttachments(const std::string& root, const std::string& email, const std::string& folder,
                       const std::string& dirName, const std::string& targetDir, ExtractProgressFn progress,
                       void* ctx, ExtractReport* report, const std::atomic<int32_t>* cancel) {
  std::string dir;
  std::string dataPath;
  std::string filesPath;
  if (!IsStoreComponent(dirName) || MakeJobPath(root, email, folder, dirName, dir) != 0 ||
      JoinPath(dir, kJobDataFile, dataPath) != 0 || JoinPath(dir, kJobFilesDir, filesPath) != 0) {
    Log(40, "can't extract [%s] of [%s]\n", dirName.c_str(), folder.c_str());
    return -1;
  }
  if (IsDamaged(dir)) {
    Log(40, "[%s] arrived damaged: nothing to extract\n", dir.c_str());
    return JOB_CHECKSUM_FAILED;
  }
  KTStatInfo st;
  const bool hasData = KTStat(dataPath, &st) == 0 && st.isRegular;
  const bool hasFiles = !hasData && KTStat(filesPath, &st) == 0 && st.isDir;
  if (!hasData && !hasFiles) {
    Log(40, "no package and no files in [%s]\n", dir.c_str());
    return KT_ERROR_OPEN;
  }
  KTMkDir(targetDir, 0755);
  if (KTStat(targetDir, &st) != 0 || !st.isDir) {
    Log(40, "error access dir [%s]\n", targetDir.c_str());
    return KT_ERROR_MKDIR;
  }
  if (hasData) {
    const int rc = UnpackFilesEx(targetDir, dataPath, progress, ctx, report, false, cancel);
    return rc < 0 ? rc : 0;
  }
  // The copy's progress runs against the package size, as the unpacking's would.
  std::string infoPath;
  int64_t total = 0;
  if (JoinPath(dir, kJobInfoFile, infoPath) == 0) {
    Job job;
    InitJob(&job);
    if (getJobFromFile(infoPath, &job) == 0) total = job.fileSize;
    FreeJob(&job);
  }
  const int64_t copied = CopyDir(filesPath, targetDir, total, 0, progress, ctx, report, cancel);
  return copied < 0 ? static_cast<int>(copied) : 0;
}
