// The portable file layer: thin pass-throughs with POSIX names, flags and permission bits.
//
// Each returns what the underlying call returns: 0 or a count on success, -1 or null on failure.
// The engine reaches the file system only through this layer, so platform calls stay here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

// The native path separator; paths are joined only by the path builders of store/paths.h.
constexpr char kPathSep = '/';
// Every path the engine builds fits a 2048-byte buffer: at most 2047 bytes.
constexpr size_t kMaxPath = 2047;

// Closes a stream when the owner goes out of scope.
struct KTFileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using KTFile = std::unique_ptr<FILE, KTFileCloser>;

struct KTStatInfo {
  int64_t size = 0;
  time_t mtime = 0;   // last write
  time_t ctime = 0;   // creation: birth time where the file system records it, else ctime
  uint32_t mode = 0;  // st_mode
  bool isDir = false;
  bool isLink = false;  // only from KTLstat
  bool isRegular = false;
  uint64_t device = 0;  // st_dev and st_ino: equal pairs name the same file
  uint64_t inode = 0;
};

// A directory listing, closed when the owner goes out of scope. Entries come in the platform's
// order; "." and ".." are never returned. Entry types are not reported: use KTLstat on the joined
// path (a symbolic link is then seen as a link, never as what it points to).
class KTDir {
 public:
  KTDir() = default;
  ~KTDir();
  KTDir(const KTDir&) = delete;
  KTDir& operator=(const KTDir&) = delete;

  // Starts listing path. 0, or -1 when it cannot be listed (errno kept).
  int Open(const std::string& path);
  // 1 with the next entry's name in *name; 0 at the normal end of the listing ("no more files");
  // -1 on any other listing failure (errno kept) or when the listing is not open.
  int Next(std::string* name);
  void Close();

 private:
  void* dir_ = nullptr;  // DIR*
};

FILE* KTFopen(const std::string& path, const char* mode);
int KTSeek(FILE* stream, int64_t offset, int whence);
int64_t KTFtell(FILE* stream);
int KTFileno(FILE* stream);
size_t KTFread(void* buffer, size_t size, size_t count, FILE* stream);
size_t KTFwrite(const void* buffer, size_t size, size_t count, FILE* stream);
int KTFclose(FILE* stream);
int KTFsync(int fd);
// Tells the kernel that fd is read from start to end once (a larger read-ahead). 0, or an error
// number; only a hint, so callers may pass over its failure.
int KTAdviseSequential(int fd);
int KTUnlink(const std::string& path);
int KTRename(const std::string& from, const std::string& to);
// Like KTRename, but fails (-1, errno EEXIST) instead of replacing an existing to.
int KTRenameNoReplace(const std::string& from, const std::string& to);
int KTMkDir(const std::string& path, int mode);
// Creates one directory that only its owner may enter (0700): the mail root and private settings.
int KTMkDirPrivate(const std::string& path);
int KTRmDir(const std::string& path);
int KTChDir(const std::string& path);
int KTStat(const std::string& path, KTStatInfo* info);   // follows a final symbolic link
int KTLstat(const std::string& path, KTStatInfo* info);  // never follows symbolic links
int KTAccess(const std::string& path, int mode);
int64_t KTFileSize(const std::string& path);
std::string KTBaseName(const std::string& path);
void KTSleep(unsigned seconds);
void KTSleepMs(unsigned milliseconds);
int KTGetTime(time_t* out);
