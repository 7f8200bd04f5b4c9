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

 private:
  // The descriptor of the directory named by the first n parts (the target for n = 0), created
  // where missing; owned by this object. -1 with errno kept.
  int OpenDir(const std::vector<std::string_view>& parts, size_t n);
  void DropCache();

  int rootFd_ = -1;
  // The directory that was opened last, for the runs of files that share a folder.
  std::vector<std::string> cachedParts_;
  int cachedFd_ = -1;
};
