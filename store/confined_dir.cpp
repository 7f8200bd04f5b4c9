#include "store/confined_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <string>

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens (creating it when missing) the directory name below dirFd without following a link.
int OpenOrMakeDir(int dirFd, const std::string& name, bool* made = nullptr) {
  int fd = openat(dirFd, name.c_str(), kDirFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  if (made != nullptr) *made = true;
  return openat(dirFd, name.c_str(), kDirFlags);
}

}  // namespace

ConfinedDir::~ConfinedDir() {
  DropCache();
  if (rootFd_ >= 0) close(rootFd_);
}

int ConfinedDir::Open(const std::string& targetDir, bool create) {
  DropCache();
  if (rootFd_ >= 0) close(rootFd_);
  rootFd_ = -1;
  // The result is ignored because the open below decides: an existing directory is fine, and a
  // real failure shows there.
  if (create) mkdir(targetDir.c_str(), 0755);
  rootFd_ = open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return rootFd_ >= 0 ? 0 : -1;
}

void ConfinedDir::DropCache() {
  if (cachedFd_ >= 0 && cachedDirty_ && fsync(cachedFd_) != 0 && firstError_ == 0) firstError_ = errno;
  cachedDirty_ = false;
  if (cachedFd_ >= 0) close(cachedFd_);
  cachedFd_ = -1;
  cachedParts_.clear();
}

int ConfinedDir::OpenDir(const std::vector<std::string_view>& parts, size_t n) {
  if (rootFd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (n == 0) return rootFd_;
  if (cachedFd_ >= 0 && cachedParts_.size() == n) {
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = cachedParts_[i] == parts[i];
    if (same) return cachedFd_;
  }
  DropCache();
  int fd = rootFd_;
  std::vector<std::string> opened;
  opened.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    opened.emplace_back(parts[i]);
    bool made = false;
    int next = OpenOrMakeDir(fd, opened.back(), &made);
    int saved = errno;
    // A folder made here is an entry of its parent: forced to the disk with it.
    if (next >= 0 && made && durable_ && fsync(fd) != 0 && firstError_ == 0) firstError_ = errno;
    if (fd != rootFd_) close(fd);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    fd = next;
  }
  cachedFd_ = fd;
  cachedParts_ = std::move(opened);
  return cachedFd_;
}

int ConfinedDir::MakeDirs(const std::vector<std::string_view>& parts) {
  return OpenDir(parts, parts.size()) >= 0 ? 0 : -1;
}

KTFile ConfinedDir::CreateFile(const std::vector<std::string_view>& parts) {
  if (parts.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  int dirFd = OpenDir(parts, parts.size() - 1);
  if (dirFd < 0) return nullptr;
  std::string name(parts.back());
  int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  setvbuf(stream, nullptr, _IONBF, 0);
  return KTFile(stream);
}

bool IsLinkRefusal(int err) {
  return err == ELOOP || err == ENOTDIR || err == EISDIR;
}

namespace {

// Shared by all objects in the process, so threads draw different names; the process id in the
// name separates processes.
std::atomic<uint32_t> gTempCounter{0};

}  // namespace

KTFile ConfinedDir::CreateTempFile(const std::vector<std::string_view>& parts, std::string* tempName) {
  if (parts.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  int dirFd = OpenDir(parts, parts.size() - 1);
  if (dirFd < 0) return nullptr;
  const std::string name(parts.back());
  struct stat st {};
  // Refusing here spares the caller writing a whole file that CommitFile could not put in place. A
  // missing entry is the normal case and passes.
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return nullptr;
    }
  }
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    *tempName = std::string(kTempPrefix) + std::to_string(getpid()) + "-" + std::to_string(gTempCounter.fetch_add(1));
    fd = openat(dirFd, tempName->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return nullptr;
  }
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    int saved = errno;
    close(fd);
    unlinkat(dirFd, tempName->c_str(), 0);
    errno = saved;
    return nullptr;
  }
  setvbuf(stream, nullptr, _IONBF, 0);
  return KTFile(stream);
}

int ConfinedDir::CommitFile(const std::vector<std::string_view>& parts, const std::string& tempName) {
  if (parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  int dirFd = OpenDir(parts, parts.size() - 1);
  if (dirFd < 0) return -1;
  const std::string name(parts.back());
  struct stat st {};
  // A link made at the name meanwhile would only be replaced, never followed; it is refused all
  // the same, as CreateTempFile would have refused it.
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  const int rc = renameat(dirFd, tempName.c_str(), dirFd, name.c_str());
  if (rc == 0 && durable_) {
    if (dirFd == cachedFd_) {
      cachedDirty_ = true;
    } else if (fsync(dirFd) != 0 && firstError_ == 0) {
      firstError_ = errno;  // the target itself: forced here at once
    }
  }
  return rc;
}

void ConfinedDir::DiscardFile(const std::vector<std::string_view>& parts, const std::string& tempName) {
  const int saved = errno;
  if (!parts.empty()) {
    int dirFd = OpenDir(parts, parts.size() - 1);
    if (dirFd >= 0) unlinkat(dirFd, tempName.c_str(), 0);
  }
  errno = saved;
}

int ConfinedDir::Sync() {
  if (rootFd_ < 0) {
    errno = EBADF;
    return -1;
  }
  DropCache();
  if (fsync(rootFd_) != 0 && firstError_ == 0) firstError_ = errno;
  if (firstError_ != 0) {
    errno = firstError_;
    firstError_ = 0;
    return -1;
  }
  return 0;
}
