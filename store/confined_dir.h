// Writing below one target directory without ever leaving it.
//
// Every directory and file is reached from an open descriptor of the target, one component at a
// time, and no symbolic link below the target is ever followed: a link where a directory or a
// file is to be written makes the operation fail with errno ELOOP (or ENOTDIR), whatever the link
// points to. Missing directories are created here (mode 0755 less the umask). The target itself
// is the caller's choice and may be reached through a link.
//
// Components must already be checked (package_names.h); they are used as they are. One object
// belongs to one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_layer.h"

// Temporary files of CreateTempFile begin with this.
inline constexpr char kTempPrefix[] = ".cargolane-part-";

// True for errno values that mean "a link or a non-directory stands on the way": the entry was
// refused, not failed.
bool IsLinkRefusal(int err);

class ConfinedDir {
 public:
  ConfinedDir() = default;
  ~ConfinedDir();
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;

  // Opens targetDir; with create, makes it first when it is missing (one level). 0, or -1 with
  // errno kept.
  int Open(const std::string& targetDir, bool create);
  bool IsOpen() const { return rootFd_ >= 0; }

  // Makes sure parts name a real directory below the target, creating what is missing. 0, or -1
  // with errno kept.
  int MakeDirs(const std::vector<std::string_view>& parts);

  // Creates the file named by parts for binary writing, or truncates an existing regular file;
  // missing parent directories are created. The stream is unbuffered: every write goes straight
  // to the file, so write in large chunks. A null result keeps errno.
  KTFile CreateFile(const std::vector<std::string_view>& parts);

  // Creates a fresh temporary file, for binary writing, in the directory of parts (created where
  // missing), to be renamed to the name parts give once it is whole (CommitFile). Its name, kept
  // in *tempName, begins with kTempPrefix and is made with O_EXCL, so it never replaces anything.
  // Refused (null, errno ELOOP) when a symbolic link stands at the final name, EISDIR when a
  // directory does; a link on the way there fails with ELOOP or ENOTDIR too. The stream is
  // unbuffered, as CreateFile's. A null result keeps errno.
  KTFile CreateTempFile(const std::vector<std::string_view>& parts, std::string* tempName);
  // Renames the temporary file tempName to the final name of parts; a regular file of that name
  // is replaced, a link never followed. 0, or -1 with errno kept (the temporary file then stays:
  // DiscardFile it).
  int CommitFile(const std::vector<std::string_view>& parts, const std::string& tempName);
  // Deletes the temporary file tempName of the directory of parts. Keeps errno.
  void DiscardFile(const std::vector<std::string_view>& parts, const std::string& tempName);
  // Durable mode: every directory entry made from now on (a folder created, a file renamed into
  // place) is forced to the disk, the folders it lies in at the latest by Sync. The files' own
  // bytes are their writer's to force (fdatasync).
  void SetDurable(bool durable) { durable_ = durable; }
  // Forces the directories this object changed, and the target itself, to the disk (only what was
  // written here, not the whole file system). 0, or -1 with errno kept.
  int Sync();

 private:
  // The descriptor of the directory named by the first n parts (the target for n = 0), created
  // where missing; owned by this object. -1 with errno kept.
  int OpenDir(const std::vector<std::string_view>& parts, size_t n);
  void DropCache();

  int rootFd_ = -1;
  bool durable_ = false;
  bool cachedDirty_ = false;  // a file was renamed into the cached directory since it was opened
  int firstError_ = 0;        // errno of the first directory sync that failed
  // The directory that was opened last, for the runs of files that share a folder.
  std::vector<std::string> cachedParts_;
  int cachedFd_ = -1;
};
