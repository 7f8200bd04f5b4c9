/*
 * Stores each job's package as one file in a directory and shares checksums of file pieces in
 * memory. PackageStore checks a job id, maps it to a path and opens it into a PackageFile, which
 * owns the descriptor and moves bytes at explicit offsets, completing a request or failing it.
 * PieceSumsRegistry hands out one PieceSums per file identity, so users of the same unchanged file
 * share what any of them noted. Written bytes are forced to disk by Sync; StartWriteBack only gets
 * that work going early.
 */
#include "server/router/package_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include "codec/packet.h"

#include "log/log.h"

PackageFile::~PackageFile() {
  Close();
}

// Resetting to -1 makes a repeated call harmless, which matters because Open closes the file
// before reusing it and the destructor closes again.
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
    // Zero counts as failure too, since retrying without progress could loop forever. Bytes from
    // earlier passes stay written when -1 is returned.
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

int PackageFile::WriteVAt(int64_t offset, const iovec* iov, int count) {
  // A local copy of the pieces, moved on past what each write took.
  std::vector<iovec> rest(iov, iov + count);
  size_t first = 0;
  while (first < rest.size()) {
    // One pwritev takes at most IOV_MAX pieces, so longer runs go out in several calls.
    const int n = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
    ssize_t w = ::pwritev(fd_, rest.data() + first, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      LogSysError("pwritev");
      return -1;
    }
    offset += w;
    size_t left = static_cast<size_t>(w);
    // With pieces of 100, 50 and 200 bytes and 120 written, the first is dropped, left becomes 20,
    // and the second resumes 20 bytes in with 30 to go.
    while (first < rest.size() && left >= rest[first].iov_len) {
      left -= rest[first].iov_len;
      ++first;
    }
    if (left > 0) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  return 0;
}

// The change time is included, so a rewritten file, or a new one that reuses the inode number,
// gets another identity and does not pick up old sums. Empty when no file is open or fstat fails.
std::string PackageFile::Identity() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::string();
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The count rounds up, so a short last piece has its own entry: two full pieces plus one byte make
// three.
PieceSums::PieceSums(int64_t fileSize)
    : fileSize_(fileSize), count_(fileSize > 0 ? (fileSize + kDownloadPieceMax - 1) / kDownloadPieceMax : 0) {
  entries_ = std::make_unique<std::atomic<uint64_t>[]>(static_cast<size_t>(count_));
  for (int64_t i = 0; i < count_; ++i) entries_[i].store(0, std::memory_order_relaxed);
}

// Accepts only a span that is exactly one piece: aligned, and full length unless it is the last,
// which must match the remainder. Other spans give -1, so a sum is never stored or found for
// different bytes.
int64_t PieceSums::Index(int64_t offset, size_t n) const {
  if (offset < 0 || offset >= fileSize_ || offset % kDownloadPieceMax != 0) return -1;
  if (static_cast<int64_t>(n) != std::min<int64_t>(kDownloadPieceMax, fileSize_ - offset)) return -1;
  return offset / kDownloadPieceMax;
}

bool PieceSums::Find(int64_t offset, size_t n, uint32_t& sum) const {
  const int64_t i = Index(offset, n);
  if (i < 0) return false;
  const uint64_t e = entries_[i].load(std::memory_order_acquire);
  // Bit 32 marks an entry as filled, which tells a real sum of 0 from an unset one. Flag and sum
  // share one atomic word, so a reader can't see one without the other.
  if ((e >> 32) == 0) return false;
  sum = static_cast<uint32_t>(e);
  return true;
}

void PieceSums::Note(int64_t offset, size_t n, uint32_t sum) {
  const int64_t i = Index(offset, n);
  if (i >= 0) entries_[i].store((uint64_t{1} << 32) | sum, std::memory_order_release);
}

std::shared_ptr<PieceSums> PieceSumsRegistry::For(const std::string& identity, int64_t fileSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Packages nobody serves any more leave the table here.
  for (auto it = sums_.begin(); it != sums_.end();) {
    it = it->second.expired() ? sums_.erase(it) : std::next(it);
  }
  // The map holds weak references, so a table lives only while a caller or kept_ holds it. A new
  // key starts with an empty reference, and lock then returns null.
  std::shared_ptr<PieceSums> sums = sums_[identity].lock();
  if (sums) return sums;
  sums = std::make_shared<PieceSums>(fileSize);
  sums_[identity] = sums;
  // Once kept_ is full, each new table takes the slot at next_, which moves round in a ring.
  // Finding an existing table does not renew its place.
  if (kept_.size() < kKeptPackages) {
    kept_.push_back(sums);
  } else {
    kept_[next_] = sums;
    next_ = (next_ + 1) % kKeptPackages;
  }
  return sums;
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
    // End of file before n bytes is an error, so 0 always means the buffer was filled completely.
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
  // A length of 0 would mean "to the end of the file" to sync_file_range, hence the n > 0 test.
  // The call does not write file metadata, so it can't replace Sync.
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

// Digits only, so an id joined to dir_ can't hold a slash or dots that lead to another place.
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
  // Closed before anything can fail, so a failed open never leaves the previous job's file behind.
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
      // The package already exists; it is opened without truncation, so bytes held from an earlier
      // upload remain.
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    // A missing file is logged only when writing; a reader just gets -1.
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
  // A file that is already gone counts as removed, so a repeated removal succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Log(40, "can't remove package [%s]\n", path.c_str());
    LogSysError("unlink");
    return -1;
  }
  return 0;
}
