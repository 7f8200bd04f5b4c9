// Writing packages (layout in package/package_format.h).
//
// Packing runs on the calling thread and keeps no state between calls. The package is written
// in one forward pass with the header last; nothing larger than one chunk is held in memory.
// Symbolic links are never followed: a link given as an attachment is refused like a path that
// cannot be examined, a link (or any other entry that is neither a file nor a folder) inside a
// folder is skipped and logged. On every failure and on cancellation every file opened is closed
// again; a partly written package stays on disk for the caller to remove.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "package/package_format.h"

// Sees every byte written to the package with its position, on the packing thread: the body in
// order first, then the header from position 0. Lets a caller sum the package while it is made.
using PackageWriteFn = void (*)(void* ctx, int64_t at, const void* data, size_t n);

// Packs count paths (full paths of files or folders, entry 0 being the letter) into the package
// at packagePath. sizes holds the count sizes the caller computed beforehand (the file's size or
// GetDirSize of a folder) and receives the bytes each entry really took. progress (optional) is
// called after every chunk; cancel (optional) stops the packing at the end of the current chunk
// when it holds -1. Returns the package length (header plus body), or:
//   -1    more than 51 entries
//   -220  the package cannot be created, an attachment cannot be opened or read, a folder cannot
//         be listed, or an entry failed to be written
//   -250  the header written differs from the header computed
//   -300  cancelled through the cancel word
//   -460  a path cannot be examined, is a symbolic link or special file, or has no usable name
//   -470  a seek in the package failed
//   -610  the sizes (the caller's, or the larger 64-bit sizes found on disk) reach 0x7FFFFFFF,
//         or the files grew past it while they were packed
//   KT_PKG_NAME_UNSENDABLE  an attachment, or a file or folder inside one, has a name that is
//         not one plain package name (IsPlainWireName): a backslash, the package's separator and
//         a legal character here, would split it into other components at the receiver, and a
//         drive at its start is refused there. Such a message is refused, not packed with the
//         name changed: badName (optional) receives the entry's full path, for the person to
//         rename.
// onWrite (optional) is handed every byte written, with writeCtx.
int PackFiles(const std::string& packagePath, int count, const std::string* paths, int32_t* sizes,
              PackageProgressFn progress, void* ctx, const std::atomic<int32_t>* cancel,
              PackageWriteFn onWrite = nullptr, void* writeCtx = nullptr, std::string* badName = nullptr);

// Writes the folder stream of the folder parent/relPath (relPath in native form) at the current
// position of stream; depth 0 writes the opening fields and the end byte. total is the figure the
// progress percentage is taken of. Returns the number of bytes written, or -1 (a file cannot be
// opened), -2 (a path is too long), -4 / -5 (a read / write failed), -5 (an entry cannot be
// examined), -7 (a folder cannot be listed), -300 (cancelled) or -610 (the package would reach
// 0x7FFFFFFF bytes, or a file is 4 GiB or more).
int64_t PackDir(FILE* stream, const std::string& parent, const std::string& relPath, int depth,
                PackageProgressFn progress, void* ctx, int64_t total, const std::atomic<int32_t>* cancel);

// The total size in bytes of the regular files in folder; sub-folders count only when recursive
// is non-zero. Symbolic links are not followed and count nothing; a folder that cannot be listed
// adds nothing.
int64_t GetDirSize(const std::string& folder, int recursive);
