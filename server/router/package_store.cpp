#include "server/router/package_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "log/log.h"

PackageFile::~PackageFile() {
  Close();
}

void PackageFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t PackageFile::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int PackageFile::WriteAt(int64_t offset, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      LogSysError("pwrite");
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return 0;
}

int PackageFile::ReadAt(int64_t offset, void* out, size_t n) const {
  char* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      LogSysError("pread");
      return -1;
    }
    if (r == 0) {
      Log(40, "package shorter than expected at offset [%lld]\n", static_cast<long long>(offset));
      return -1;
    }
    p += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
  return 0;
}

int PackageFile::Sync() {
  if (fd_ < 0 || ::fsync(fd_) != 0) {
    LogSysError("fsync");
    return -1;
  }
  return 0;
}

void PackageFile::StartWriteBack(int64_t offset, int64_t n) {
  if (fd_ >= 0 && n > 0) ::sync_file_range(fd_, offset, n, SYNC_FILE_RANGE_WRITE);
}

int PackageStore::Prepare() const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) {
    Log(40, "can't create package directory [%s]: [%s]\n", dir_.c_str(), ec.message().c_str());
    return -1;
  }
  ::chmod(dir_.c_str(), 0700);
  return 0;
}

bool PackageStore::ValidJobId(const std::string& jobId) {
  if (jobId.empty() || jobId.size() > 40) return false;
  for (char c : jobId) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string PackageStore::PathOf(const std::string& jobId) const {
  if (!ValidJobId(jobId)) return std::string();
  return dir_ + "/" + jobId;
}

int PackageStore::Open(const std::string& jobId, bool forWrite, PackageFile& file) const {
  file.Close();
  std::string path = PathOf(jobId);
  if (path.empty()) return -1;
  int fd = -1;
  if (forWrite) {
    // A new file's directory entry is forced to disk too, so that a flushed package is found
    // again after a crash.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    if (forWrite || errno != ENOENT) {
      Log(40, "can't open package [%s]\n", path.c_str());
      LogSysError("open");
    }
    return -1;
  }
  file.fd_ = fd;
  return 0;
}

int PackageStore::Remove(const std::string& jobId) const {
  std::string path = PathOf(jobId);
  if (path.empty()) return -1;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Log(40, "can't remove package [%s]\n", path.c_str());
    LogSysError("unlink");
    return -1;
  }
  return 0;
}
