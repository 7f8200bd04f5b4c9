#include "store/build_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"
#include "platform/file_layer.h"

namespace {

// A remover holds the lock only while it deletes one directory: a builder that finds its
// directory gone after the wait makes it again, this many times at most.
constexpr int kBeginTries = 3;

int OpenDir(const std::string& dir) {
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// True when path still names the directory open on fd.
bool SameDir(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

JobBuildLock::~JobBuildLock() { Release(); }

void JobBuildLock::Release() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
}

int JobBuildLock::Begin(const std::string& dir) {
  Release();
  for (int attempt = 0; attempt < kBeginTries; ++attempt) {
    KTStatInfo st;
    if (KTLstat(dir, &st) != 0 && KTMkDir(dir, 0755) != 0 && errno != EEXIST) {
      LogSysError("mkdir");
      return -1;
    }
    int fd = OpenDir(dir);
    if (fd < 0) {
      LogSysError("open");
      return -1;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      LogSysError("flock");
      close(fd);
      return -1;
    }
    if (SameDir(fd, dir)) {
      fd_ = fd;
      return 0;
    }
    // Removed (and perhaps made again by someone else) while this waited: start over.
    flock(fd, LOCK_UN);
    close(fd);
  }
  Log(40, "[%s] kept disappearing while it was being made\n", dir.c_str());
  return -1;
}

int JobBuildLock::TryTake(const std::string& dir) {
  Release();
  int fd = OpenDir(dir);
  if (fd < 0) {
    LogSysError("open");
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return 1;
    errno = err;
    LogSysError("flock");
    return -1;
  }
  fd_ = fd;
  return 0;
}
