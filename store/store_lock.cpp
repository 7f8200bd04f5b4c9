/*
 * Lets one process at a time own a mail root, through an exclusive flock on a file in it. The
 * kernel's lock alone decides ownership; the line in the file only names the holder, and it stays
 * behind after release. Acquire retries briefly, then writes its line and keeps the descriptor
 * open until Release, since closing it would drop the lock. ProbeStoreLock asks the same question
 * with a short shared lock and changes nothing in the file.
 */
#include "store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "model/codes.h"
#include "platform/file_layer.h"
#include "store/paths.h"

namespace {

// A probe holds the lock for a moment only: a start that meets a lock tries again this often,
// this many milliseconds apart, before it names the holder.
constexpr int kLockTries = 20;
// 20 tries at 10 ms make a start wait about 200 ms before it gives up.
constexpr unsigned kLockRetryMs = 10;
// The holder writes its line just after it took the lock: a reader waits this long for it.
constexpr int kHolderReadTries = 20;
constexpr size_t kHolderLineMax = 512;

// Reads "PID PROGRAM" from the open lock file; pid 0 when it holds no such line.
void ReadHolder(int fd, StoreLockHolder* holder) {
  holder->pid = 0;
  holder->program.clear();
  char line[kHolderLineMax];
  // One byte is kept for the terminator that strtoll and the string below need.
  ssize_t n = pread(fd, line, sizeof line - 1, 0);
  if (n <= 0) return;
  line[n] = '\0';
  char* end = nullptr;
  long long pid = std::strtoll(line, &end, 10);
  // An empty or unfinished file leaves pid at 0, which ReadHolderWaiting takes as a reason to read
  // again.
  if (end == line || pid <= 0) return;
  holder->pid = pid;
  while (*end == ' ') ++end;
  std::string program(end);
  while (!program.empty() && (program.back() == '\n' || program.back() == '\r')) program.pop_back();
  // The text comes from a file and goes into log lines, so control characters become '?'.
  for (char& c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  holder->program = std::move(program);
}

void ReadHolderWaiting(int fd, StoreLockHolder* holder) {
  for (int i = 0; i < kHolderReadTries; ++i) {
    ReadHolder(fd, holder);
    if (holder->pid != 0) return;
    KTSleepMs(kLockRetryMs);
  }
}

int OpenLockFile(const std::string& root, int flags) {
  // O_CLOEXEC keeps a program started by the holder from inheriting the descriptor, and the lock
  // with it.
  return open(StoreLockPath(root).c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

StoreLock gStoreLock;

std::string StoreLockPath(const std::string& root) {
  std::string path;
  if (JoinPath(root, kStoreLockFile, path) != 0) return std::string();
  return path;
}

StoreLock::~StoreLock() {
  Release();
}

void StoreLock::Release() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
  root_.clear();
}

int StoreLock::Acquire(const std::string& root, const std::string& program, StoreLockHolder* holder) {
  // Repeated calls for the same root are not counted: a single Release gives the lock up.
  if (fd_ >= 0 && root_ == root) return 0;
  // Another root drops the old lock first, so a failure below leaves this object holding none.
  Release();
  const std::string path = StoreLockPath(root);
  if (path.empty()) return -1;
  int fd = OpenLockFile(root, O_RDWR | O_CREAT);
  if (fd < 0) {
    Log(40, "can't open lock file [%s]\n", path.c_str());
    LogSysError("open");
    return -1;
  }
  int locked = -1;
  for (int i = 0; i < kLockTries; ++i) {
    locked = flock(fd, LOCK_EX | LOCK_NB);
    if (locked == 0 || errno != EWOULDBLOCK) break;
    KTSleepMs(kLockRetryMs);
  }
  if (locked != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      StoreLockHolder found;
      ReadHolderWaiting(fd, &found);
      close(fd);
      Log(30, "mail store [%s] is in use by %s\n", root.c_str(), StoreLockHolderText(found).c_str());
      if (holder) *holder = found;
      return KT_ERROR_STORE_LOCKED;
    }
    close(fd);
    errno = err;
    Log(40, "can't lock [%s]\n", path.c_str());
    LogSysError("flock");
    return -1;
  }
  const std::string line = std::to_string(static_cast<long long>(getpid())) + " " + program + "\n";
  // Written only under the lock, so a losing start cannot overwrite the holder's line.
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    // The lock holds without its line; a second start then names "another process".
    Log(40, "can't write lock file [%s]\n", path.c_str());
  }
  fd_ = fd;
  root_ = root;
  Log(30, "mail store [%s] locked by %s\n", root.c_str(), line.substr(0, line.size() - 1).c_str());
  return 0;
}

int ProbeStoreLock(const std::string& root, StoreLockHolder* holder) {
  int fd = OpenLockFile(root, O_RDONLY);
  // Without O_CREAT, a root that was never locked has no file and counts as free.
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  int result = 0;
  // Shared, so that probes running at once do not report each other as holders; it still fails
  // against the owner's exclusive lock.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    result = 1;
    if (holder) ReadHolderWaiting(fd, holder);
  } else {
    result = -1;
  }
  close(fd);
  return result;
}

std::string StoreLockHolderText(const StoreLockHolder& holder) {
  // A pid of 0 means the line could not be read, not that the store is free.
  if (holder.pid == 0) return "another process";
  std::string text = "process " + std::to_string(static_cast<long long>(holder.pid));
  if (!holder.program.empty()) text += " (" + holder.program + ")";
  return text;
}
