/*
 * Holds an exclusive flock on a file in the data directory for as long as fd_ stays open, which is
 * until the object is destroyed.
 */
#include "server/base/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) close(fd_);
}

int DataDirLock::Acquire(const std::string& dir, std::string& why) {
  const std::string path = dir + "/lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  // LOCK_NB makes a held lock fail at once instead of blocking the start.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char buf[32] = {0};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    why = "the data directory " + dir + " is in use by another cargolane-server" +
          (pid.empty() ? std::string() : " (process " + pid + ")");
    close(fd);
    return 1;
  }
  std::string text = std::to_string(getpid()) + "\n";
  // Written only under the lock, so a refused start leaves the holder's id intact; truncating
  // first removes the tail of a longer old id.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    why = "cannot write " + path;
    close(fd);
    return -1;
  }
  fd_ = fd;
  return 0;
}
