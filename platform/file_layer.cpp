/*
 * Carries out the portable file calls with POSIX and C library functions, most of them by a single
 * call whose result is handed straight back. Errors stay in errno for the caller, so it must be
 * read before another call is made. The two stat functions share a pair of helpers, the first
 * copying the stat fields and the second then replacing the creation time. Apart from the handle
 * in an open KTDir, nothing is kept between calls.
 */
#include "platform/file_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Sets ctime to the inode change time for now, so it must run before FillBirthTime, whose value it
// would otherwise overwrite.
void FillInfo(const struct stat& st, KTStatInfo* info) {
  info->size = static_cast<int64_t>(st.st_size);
  info->mtime = st.st_mtime;
  info->ctime = st.st_ctime;
  info->mode = st.st_mode;
  info->isDir = S_ISDIR(st.st_mode);
  info->isLink = S_ISLNK(st.st_mode);
  info->isRegular = S_ISREG(st.st_mode);
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
}

// Replaces ctime by the birth time where the file system records one.
void FillBirthTime(const std::string& path, bool follow, KTStatInfo* info) {
#ifdef STATX_BTIME
  struct statx sx {};
  // Must match the stat or lstat that filled info, or a link's entry would carry the birth time of
  // its target.
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  // The call can succeed without a birth time being recorded, hence the test of the mask;
  // otherwise st_ctime stays in place.
  if (statx(AT_FDCWD, path.c_str(), flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    info->ctime = static_cast<time_t>(sx.stx_btime.tv_sec);
  }
#else
  (void)path;
  (void)follow;
  (void)info;
#endif
}

}  // namespace

KTDir::~KTDir() {
  Close();
}

int KTDir::Open(const std::string& path) {
  // Releases an earlier listing, so one object can be opened again without leaking its handle.
  Close();
  dir_ = opendir(path.c_str());
  return dir_ ? 0 : -1;
}

int KTDir::Next(std::string* name) {
  if (dir_ == nullptr) return -1;
  for (;;) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // only a zeroed errno tells them apart.
    errno = 0;
    struct dirent* entry = readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) return errno == 0 ? 0 : -1;
    const char* n = entry->d_name;
    // Skips exactly "." and ".."; hidden names such as ".a" or "..a" are returned.
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    if (name) *name = n;
    return 1;
  }
}

void KTDir::Close() {
  if (dir_) closedir(static_cast<DIR*>(dir_));
  // Cleared so that a second Close, or the destructor after one, does not close the handle twice.
  dir_ = nullptr;
}

FILE* KTFopen(const std::string& path, const char* mode) {
  return fopen(path.c_str(), mode);
}

int KTSeek(FILE* stream, int64_t offset, int whence) {
  return fseeko(stream, static_cast<off_t>(offset), whence);
}

int64_t KTFtell(FILE* stream) {
  return static_cast<int64_t>(ftello(stream));
}

int KTFileno(FILE* stream) {
  return fileno(stream);
}

size_t KTFread(void* buffer, size_t size, size_t count, FILE* stream) {
  return fread(buffer, size, count, stream);
}

size_t KTFwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  return fwrite(buffer, size, count, stream);
}

int KTFclose(FILE* stream) {
  return fclose(stream);
}

int KTFsync(int fd) {
  return fsync(fd);
}

int KTAdviseSequential(int fd) {
  // Offset 0 with length 0 covers the whole file. The error number is the return value, not errno.
  return posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

int KTUnlink(const std::string& path) {
  return unlink(path.c_str());
}

int KTRename(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str());
}

int KTRenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only a missing flag or system call leads to the fallback; other errors, EEXIST among them, are
  // final.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system cannot rename without replacing: test first (a race may still replace).
  struct stat st {};
  // lstat makes a dangling link at the target count as existing too.
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from.c_str(), to.c_str());
}

int KTMkDir(const std::string& path, int mode) {
  (void)mode;  // accepted and ignored: directories get 0755 less the umask
  return mkdir(path.c_str(), 0755);
}

int KTMkDirPrivate(const std::string& path) {
  return mkdir(path.c_str(), 0700);
}

int KTRmDir(const std::string& path) {
  return rmdir(path.c_str());
}

int KTChDir(const std::string& path) {
  return chdir(path.c_str());
}

int KTStat(const std::string& path, KTStatInfo* info) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  if (info) {
    FillInfo(st, info);
    FillBirthTime(path, true, info);
  }
  return 0;
}

int KTLstat(const std::string& path, KTStatInfo* info) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  if (info) {
    FillInfo(st, info);
    FillBirthTime(path, false, info);
  }
  return 0;
}

int KTAccess(const std::string& path, int mode) {
  // Any owner, group or other bit counts: 0x180 asks for reading and writing, 0 only for
  // existence. Execute bits are ignored.
  bool read = (mode & (0x100 | 0x20 | 0x4)) != 0;
  bool write = (mode & (0x80 | 0x10 | 0x2)) != 0;
  int how = F_OK;
  if (read) how |= R_OK;
  if (write) how |= W_OK;
  return access(path.c_str(), how);
}

int64_t KTFileSize(const std::string& path) {
  KTStatInfo info;
  // A failed stat gives 0, the same as an empty file.
  if (KTStat(path, &info) != 0) return 0;
  return info.size;
}

std::string KTBaseName(const std::string& path) {
  size_t pos = path.find_last_of(kPathSep);
  // "/a/b" gives "b"; a path ending in the separator gives an empty name.
  if (pos == std::string::npos) return path;
  return path.substr(pos + 1);
}

void KTSleep(unsigned seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void KTSleepMs(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int KTGetTime(time_t* out) {
  if (out) *out = time(nullptr);
  return 0;
}
