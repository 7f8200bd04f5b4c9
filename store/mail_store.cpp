/*
 * Builds, moves and deletes the directories of the mail store on a POSIX file system. Names that
 * come from callers are tested as single path components before a path is built from them, and the
 * path then goes to the tree deletion or to the step-by-step job move. Deletion works through
 * directory descriptors, so a link met on the way down is unlinked and not entered. A job move
 * creates the target first, transfers the files one by one and removes the source directory last.
 * Two small queries report free space and the number of directory entries.
 */
#include "store/mail_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "model/codes.h"
#include "model/job.h"
#include "platform/file_layer.h"
#include "store/copy.h"
#include "store/paths.h"

namespace {

constexpr const char* kAccountFolders[] = {kFolderInbox, kFolderSent, kFolderIncoming, kFolderOutgoing,
                                           kFolderTemp};

// Closes a directory listing when the owner goes out of scope.
struct DirCloser {
  void operator()(DIR* d) const {
    if (d) closedir(d);
  }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Deletes the contents of the directory open at dirFd (which this function owns and closes),
// depth first, never following a symbolic link: every entry that is not a directory is unlinked
// (failures ignored; the final rmdir reports them). Returns 0 when every sub-directory could be
// emptied and removed, else -1.
int DeleteContents(int dirFd) {
  DirHandle dir(fdopendir(dirFd));
  if (!dir) {
    // After a successful fdopendir the listing owns dirFd and closedir closes it. Only on this
    // failure path must it be closed by hand.
    close(dirFd);
    return -1;
  }
  // Names are collected first: deleting while the listing is read may skip entries.
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir.get())) {
    // Without this test the recursion would open "." again and again, and ".." would lead it up
    // into the parent directory.
    if (!IsDotName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  // This descriptor still belongs to dir and must not be closed here. It stays open during the
  // recursion, so each nesting level holds one.
  int fd = dirfd(dir.get());
  int result = 0;
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      unlinkat(fd, name.c_str(), 0);
      continue;
    }
    // O_NOFOLLOW makes the open fail if the entry was replaced by a link after fstatat saw a
    // directory.
    int childFd = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A failure marks the result but does not stop the loop, so the remaining entries are still
    // deleted.
    if (childFd < 0 || DeleteContents(childFd) != 0 || unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
      result = -1;
    }
  }
  return result;
}

// Deletes the directory tree at path: its entries, then path itself. -1 when path cannot be
// listed (nothing is deleted) or cannot be removed at the end.
int DeleteTree(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // The result can be ignored: whatever could not be deleted keeps the directory non-empty, and
  // KTRmDir then fails. DeleteContents has closed fd by the time it returns.
  DeleteContents(fd);
  return KTRmDir(path) == 0 ? 0 : -1;
}

void LogRenameFailure(const std::string& from, const std::string& to) {
  Log(40, "error rename [%s] to [%s]\n", from.c_str(), to.c_str());
  LogSysError("rename");
}

}  // namespace

int SetAsideNonFolder(const std::string& path) {
  KTStatInfo st;
  // A link to a directory is also moved aside, because isDir alone is not enough here.
  if (KTLstat(path, &st) != 0 || (st.isDir && !st.isLink)) return 0;
  for (int n = 1; n <= 100; ++n) {
    // For path "x" the names tried are "x.aside", "x.aside2" and so on up to "x.aside100". A
    // failed rename, whatever its cause, leads to the next name.
    const std::string aside = path + ".aside" + (n == 1 ? std::string() : std::to_string(n));
    if (aside.size() > kMaxPath) break;
    if (KTRenameNoReplace(path, aside) == 0) {
      Log(40, "moved [%s] aside to [%s]: it is not a folder\n", path.c_str(), aside.c_str());
      return 0;
    }
  }
  LogSysError("rename");
  return -1;
}

bool IsStoreComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find(kPathSep) == std::string::npos;
}

int MakeAccountStore(const std::string& root, const std::string& email) {
  KTStatInfo info;
  if (KTStat(root, &info) != 0) KTMkDirPrivate(root);
  if (KTChDir(root) != 0) {
    Log(40, "chdir [%s] failed\n", root.c_str());
    // quick_exit runs neither static destructors nor atexit handlers, so the log is closed
    // explicitly first.
    LogClose();
    std::quick_exit(1);
  }
  if (!IsStoreComponent(email)) {
    Log(40, "bad account name [%s]\n", email.c_str());
    return -1;
  }
  std::string store;
  if (JoinPath(root, email, store) != 0) return -1;
  if (KTStat(store, &info) != 0) KTMkDir(store, 0755);
  for (const char* folder : kAccountFolders) {
    std::string path;
    if (MakeFolderPath(root, email, folder, path) != 0) continue;
    if (KTStat(path, &info) != 0) KTMkDir(path, 0755);
  }
  return 0;
}

int RemoveTree(const std::string& path) {
  KTStatInfo info;
  // The entry itself is examined, so a link whose target is gone still counts as existing and gets
  // deleted.
  if (KTLstat(path, &info) != 0) return -1;
  if (!info.isDir) return KTUnlink(path) == 0 ? 0 : -1;
  std::string doomed = path + ".rm";
  if (doomed.size() <= kMaxPath && KTRenameNoReplace(path, doomed) == 0) return DeleteTree(doomed);
  return DeleteTree(path);
}

int RemoveAccountStore(const std::string& root, const std::string& email) {
  if (!IsStoreComponent(email)) {
    Log(40, "bad account name [%s]\n", email.c_str());
    return -1;
  }
  std::string store;
  if (JoinPath(root, email, store) != 0) return -1;
  return RemoveTree(store);
}

int RemoveJobDir(const std::string& root, const std::string& email, const std::string& folder,
                 const std::string& job) {
  if ((!email.empty() && !IsStoreComponent(email)) || !IsStoreComponent(folder) || !IsStoreComponent(job)) {
    Log(40, "bad job dir [%s] [%s] [%s]\n", email.c_str(), folder.c_str(), job.c_str());
    return -1;
  }
  std::string path;
  if (MakeJobPath(root, email, folder, job, path) != 0) return -1;
  return RemoveTree(path);
}

int MoveJob(const std::string& jobName, const std::string& srcJobDir, const std::string& dstFolder,
            int dropData) {
  std::string target;
  // The target is reached from the source: ".../Incoming/7" with dstFolder "Temp" gives
  // ".../Incoming/7/../../Temp/7". The file system resolves the "..", so srcJobDir must exist for
  // the target to be created.
  if (!IsStoreComponent(jobName) || !IsStoreComponent(dstFolder) ||
      MakeJobFilePath(srcJobDir, "..", "..", dstFolder, jobName, target) != 0) {
    Log(40, "error MkDir dir [%s/../../%s/%s]\n", srcJobDir.c_str(), dstFolder.c_str(), jobName.c_str());
    return KT_ERROR_MKDIR;
  }
  if (SetAsideNonFolder(target) != 0) {
    Log(40, "error MkDir dir [%s]\n", target.c_str());
    return KT_ERROR_MKDIR;
  }
  // The result is not tested because the target may already exist; the KTLstat below decides
  // whether there is a directory to move into.
  KTMkDir(target, 0755);
  KTStatInfo made;
  if (KTLstat(target, &made) != 0 || !made.isDir) {
    Log(40, "error MkDir dir [%s]\n", target.c_str());
    return KT_ERROR_MKDIR;
  }
  // A move onto itself would delete "info" after copying it over itself.
  KTStatInfo srcInfo;
  KTStatInfo dstInfo;
  // Device and inode are compared because the target's text contains ".." and differs from
  // srcJobDir even when both name the same directory.
  if (KTStat(srcJobDir, &srcInfo) == 0 && KTStat(target, &dstInfo) == 0 && srcInfo.device == dstInfo.device &&
      srcInfo.inode == dstInfo.inode) {
    Log(40, "error MkDir dir [%s]: it is the source\n", target.c_str());
    return KT_ERROR_MKDIR;
  }

  std::string from;
  std::string to;
  // "info" is copied, then deleted, so that the source is no longer loadable once the copy exists.
  JoinPath(srcJobDir, kJobInfoFile, from);
  JoinPath(target, kJobInfoFile, to);
  if (CopySmallFile(from, to) == 0) {
    KTUnlink(from);
  } else {
    Log(40, "CopySmallFile [%s] to [%s] failed\n", from.c_str(), to.c_str());
  }

  JoinPath(srcJobDir, kJobStateFile, from);
  JoinPath(target, kJobStateFile, to);
  // The state file is optional, so its absence is not logged as a failed rename.
  if (KTAccess(from, 0) == 0 && KTRenameNoReplace(from, to) != 0) LogRenameFailure(from, to);

  JoinPath(srcJobDir, kJobLetterFile, from);
  JoinPath(target, kJobLetterFile, to);
  if (KTRenameNoReplace(from, to) != 0) {
    // A job just downloaded into "Incoming" has no letter yet when it goes to "Temp".
    bool freshDownload = srcJobDir.find(kFolderIncoming) != std::string::npos && dstFolder == kFolderTemp;
    if (!freshDownload) LogRenameFailure(from, to);
  }

  JoinPath(srcJobDir, kJobDataFile, from);
  JoinPath(target, kJobDataFile, to);
  // Only the value 1 deletes the package; any other value moves it.
  if (dropData == 1) {
    KTUnlink(from);
  } else if (KTRenameNoReplace(from, to) != 0) {
    LogRenameFailure(from, to);
  }

  // This succeeds only on an empty directory, so a file left behind by a failed step above also
  // ends in KT_ERROR_RMDIR, with the files already moved staying in the target.
  if (KTRmDir(srcJobDir) != 0) {
    Log(40, "error RmDir dir [%s]\n", srcJobDir.c_str());
    return KT_ERROR_RMDIR;
  }
  return 0;
}

int MoveJob(const Job* job, const std::string& srcJobDir, const std::string& dstFolder, int dropData) {
  if (job == nullptr) {
    Log(40, "error MkDir dir [%s/../../%s]\n", srcJobDir.c_str(), dstFolder.c_str());
    return KT_ERROR_MKDIR;
  }
  return MoveJob(job->jobId, srcJobDir, dstFolder, dropData);
}

int64_t GetFreeDiskKB(const std::string& path, uint32_t* out) {
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) != 0) return -1;
  uint64_t bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  // Shifting by 10 divides by 1024: 1000 free blocks of 4096 bytes are 4096000 bytes, which gives
  // 4000. The value is unsigned, so the returned number can't be confused with -1.
  uint32_t kb = static_cast<uint32_t>(bytes >> 10);
  if (out) *out = kb;
  return kb;
}

int CountDirEntries(const std::string& dir) {
  KTDir listing;
  if (listing.Open(dir) != 0) {
    Log(40, "no dir [%s] found\n", dir.c_str());
    return 0;
  }
  int count = 0;
  int more;
  while ((more = listing.Next(nullptr)) == 1) ++count;
  // A listing that breaks off with an error still returns the entries counted so far.
  if (more < 0) Log(40, "last error is %d\n", errno);
  return count;
}
