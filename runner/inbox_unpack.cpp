#include "runner/inbox_unpack.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "engine/message_box.h"
#include "log/log.h"
#include "model/codes.h"
#include "model/globals.h"
#include "package/inbox_unpack.h"
#include "package/package_reader.h"
#include "platform/file_layer.h"
#include "store/mail_store.h"
#include "store/paths.h"

namespace {

constexpr char kClientCaption[] = "Client Message";

std::atomic<int32_t> gUnpackPending{0};
std::atomic<uint32_t> gLastUnpackPass{0};

// The job directories being unpacked right now, by any thread, and the last failure of each
// directory whose unpacking failed in this run.
std::mutex gUnpackingMutex;
std::set<std::string> gUnpacking;
std::map<std::string, int> gLastFailure;

// A failure that more room on the disk (or the disk's coming back) can cure; any other (a damaged
// or incomplete package) is not tried again in this run.
bool IsCurable(int code) {
  return code == KT_ERROR_DISK_FULL || code == KT_PKG_WRITE || code == KT_PKG_CANT_CREATE ||
         code == KT_PKG_MKDIR || code == KT_ERROR_MKDIR;
}

void RecordResult(const std::string& dir, int code) {
  std::lock_guard<std::mutex> lock(gUnpackingMutex);
  if (code == 0) {
    gLastFailure.erase(dir);
  } else {
    gLastFailure[dir] = code;
  }
}

// True when dir failed in this run in a way a retry cannot cure.
bool GaveUp(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gUnpackingMutex);
  auto it = gLastFailure.find(dir);
  return it != gLastFailure.end() && !IsCurable(it->second);
}

// Holds dir in gUnpacking for its lifetime; Taken() is false when another thread holds it.
class UnpackClaim {
 public:
  explicit UnpackClaim(std::string dir) : dir_(std::move(dir)) {
    std::lock_guard<std::mutex> lock(gUnpackingMutex);
    taken_ = gUnpacking.insert(dir_).second;
  }
  ~UnpackClaim() {
    if (!taken_) return;
    std::lock_guard<std::mutex> lock(gUnpackingMutex);
    gUnpacking.erase(dir_);
  }
  UnpackClaim(const UnpackClaim&) = delete;
  UnpackClaim& operator=(const UnpackClaim&) = delete;
  bool Taken() const { return taken_; }

 private:
  std::string dir_;
  bool taken_ = false;
};

// Tries the Inbox messages of one account store folder that wait for their unpacking. Returns
// how many were unpacked; *waiting counts those that still wait.
int RetryFolder(const std::string& inboxFolder, int* waiting) {
  KTDir listing;
  if (listing.Open(inboxFolder) != 0) return 0;
  int unpacked = 0;
  std::string name;
  while (listing.Next(&name) == 1) {
    std::string dir;
    std::string dataPath;
    KTStatInfo st;
    if (JoinPath(inboxFolder, name, dir) != 0 || KTLstat(dir, &st) != 0 || !st.isDir) continue;
    if (!IsNotUnpacked(dir) || GaveUp(dir)) continue;
    UnpackClaim claim(dir);
    if (!claim.Taken()) {
      ++*waiting;
      continue;
    }
    if (JoinPath(dir, kJobDataFile, dataPath) != 0) continue;
    uint32_t freeKB = 0;
    if (GetFreeDiskKB(dir, &freeKB) >= 0 && static_cast<int64_t>(freeKB) * 1024 < KTFileSize(dataPath)) {
      ++*waiting;
      continue;
    }
    const int rc = UnpackInboxJob(dir, nullptr);
    RecordResult(dir, rc == KT_PKG_NAME_REFUSED ? 0 : rc);
    if (rc == 0 || rc == KT_PKG_NAME_REFUSED) {
      Log(30, "unpacked the attachments of [%s] at last\n", dir.c_str());
      ++unpacked;
    } else {
      Log(30, "unpacking [%s] failed again: %s\n", dir.c_str(), UnpackFailureText(rc));
      if (IsCurable(rc)) ++*waiting;
    }
  }
  return unpacked;
}

}  // namespace

void NoteUnpackPending() {
  gUnpackPending.store(1);
}

int UnpackReceivedJob(const std::string& inboxDir, const std::string& jobId, bool tell) {
  UnpackClaim claim(inboxDir);
  if (!claim.Taken()) return 0;  // the retry pass has it
  ExtractReport report;
  const int rc = UnpackInboxJob(inboxDir, &report);
  if (rc == KT_PKG_NAME_REFUSED) {
    RecordResult(inboxDir, 0);
    std::string names;
    for (const std::string& name : report.badNames) names += (names.empty() ? "" : ", ") + name;
    const std::string text = "The attachments of job " + jobId +
                             " were unpacked, except entries whose names may not be written: " + names;
    Log(40, "%s\n", text.c_str());
    if (tell) EngineMessageBox(text, kClientCaption, KT_MB_OK);
    return 0;
  }
  RecordResult(inboxDir, rc);
  if (rc == 0) return 0;
  if (IsCurable(rc)) NoteUnpackPending();
  if (!tell) {
    Log(30, "the attachments of job %s are not unpacked: %s\n", jobId.c_str(), UnpackFailureText(rc));
    return rc;
  }
  const std::string text =
      "The attachments of job " + jobId + " could not be unpacked: " + UnpackFailureText(rc);
  Log(40, "%s\n", text.c_str());
  EngineMessageBox(text, kClientCaption, KT_MB_OK);
  return rc;
}

int RetryPendingUnpacks(uint32_t now) {
  if (gUnpackPending.load() == 0) return 0;
  if (now - gLastUnpackPass.load() < kUnpackRetrySeconds) return 0;
  gLastUnpackPass.store(now);
  gUnpackPending.store(0);
  int unpacked = 0;
  int waiting = 0;
  const int count = gUserCount.load();
  for (int i = 0; i < count && i < kMaxUsers; ++i) {
    std::string inboxFolder;
    if (MakeFolderPath(KTRootDir, gUsers[i].email, kFolderInbox, inboxFolder) != 0) continue;
    unpacked += RetryFolder(inboxFolder, &waiting);
  }
  if (waiting > 0) NoteUnpackPending();
  if (unpacked > 0) gMsgNumChanged.fetch_add(unpacked);
  return unpacked;
}
